/*
 * Checks how a converter is built from its lexicon and aux data: which rows and tables come out,
 * how the two resources are found, and which errors broken ones raise. Most tests put their data
 * into a G2pResourceFolder, build a VeskTtsG2p from it and read the tables back through the
 * accessors. Error tests run the construction inside `failure`, which turns a VeskTtsError into
 * its message for comparison. The folder object has to live until the constructor has finished,
 * but not longer.
 */
#include "aurelon/tts/vesktts/g2p/VeskTtsG2p.h"

#include <gtest/gtest.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "aurelon/tts/vesktts/VeskTtsError.h"
#include "aurelon/tts/vesktts/g2p/VeskTtsG2pResources.h"
#include "testing/vesktts/G2pResourceFiles.h"

namespace aurelon {
namespace {

using testing::vesktts::AuxTables;
using testing::vesktts::deflateRaw;
using testing::vesktts::G2pResourceFolder;
using Row = VeskTtsG2p::Row;

// The folder object is destroyed on return while the converter lives on, so everything it needs
// has to be read during construction.
VeskTtsG2p fromText(const std::string& lexicon, const AuxTables& aux = {}) {
    const G2pResourceFolder folder(deflateRaw(lexicon), aux.json());
    return VeskTtsG2p(folder.lexiconFile(), folder.auxFile());
}

// The message of the VeskTtsError that `build` throws ("" when it throws none).
template <class Build>
std::string failure(Build build) {
    // Only VeskTtsError is caught; another exception type escapes and fails the test. The kind is
    // checked here, so callers need to compare only the text.
    try {
        build();
    } catch (const VeskTtsError& error) {
        EXPECT_EQ(error.kind(), VeskTtsError::Kind::tokenizerFailed);
        return error.what();
    }
    return "";
}

TEST(VeskTtsG2pTest, LexiconLinesBecomeRows) {
    const VeskTtsG2p g2p = fromText(
        "cat\tkˈæt\n"
        "the\tðə\t\t\tði\n"  // five fields, the third and fourth empty
        "no tab here\n"      // skipped
        "\n"                 // empty lines too
        "read\tɹˈiːd\tɹˈiːd.\tɹiːd\tɹiːdv\tɹiːdp\tɹiːds\tɹiːdr\textra\tmore\n"  // past the eighth: ignored
        "Reading\tɹˈɛdɪŋ\n"
        "dup\tfirst\n"
        "dup\tsecond\tsecondfinal\n"  // the later line wins
        "empty\t\n"                   // an empty mid stays
        "\tnokey\n"                   // an empty key
        "last\tlˈæst\n");             // the trailing line feed makes no row
    // Eleven lines give eight rows: the two without a tab are dropped, and the two "dup" lines
    // share one key.
    EXPECT_EQ(g2p.entryCount(), 8u);
    EXPECT_EQ(g2p.entry("cat"), (Row{"kˈæt"}));
    // Fields are told apart by position, so the empty third and fourth still count and the fifth
    // lands in the vowel form. An empty optional field reads as absent, unlike an empty mid, which
    // stays an empty string.
    EXPECT_EQ(g2p.entry("the"), (Row{"ðə", std::nullopt, std::nullopt, "ði"}));
    EXPECT_EQ(g2p.entry("read"), (Row{"ɹˈiːd", "ɹˈiːd.", "ɹiːd", "ɹiːdv", "ɹiːdp", "ɹiːds", "ɹiːdr"}));
    EXPECT_EQ(g2p.entry("Reading"), (Row{"ɹˈɛdɪŋ"}));
    // `entry` compares keys exactly, case included. The fallback to lower case belongs to
    // `lookup`, and even that would not lead from "reading" to "Reading".
    EXPECT_EQ(g2p.entry("reading"), std::nullopt);
    EXPECT_EQ(g2p.entry("dup"), (Row{"second", "secondfinal"}));
    EXPECT_EQ(g2p.entry("empty"), (Row{""}));
    EXPECT_EQ(g2p.entry(""), (Row{"nokey"}));
    EXPECT_EQ(g2p.entry("no tab here"), std::nullopt);
    EXPECT_EQ(g2p.entry("last"), (Row{"lˈæst"}));
}

TEST(VeskTtsG2pTest, AuxTablesAreReadAsGiven) {
    AuxTables aux;
    aux.phrases["of course"].forms = {{"final", "əv kˈɔːɹs"}};
    aux.phrases["as well as"].forms = {{"mid", "æz wˈɛl æz"}, {"r", "æz wˈɛl æzɹ"}, {"midcap", "ˈæz wɛl æz"}};
    aux.phrases["at last"].forms = {{"start", "æt lˈæst"}};
    aux.phrases["at last"].flags = {"$atend", "other"};
    aux.homographs["read"] = {{"past", "ɹˈɛd"}, {"verb", "ɹˈiːd"}};
    aux.flagSets = {{"verbf", {"to"}},           {"verbsf", {"he"}},      {"nounf", {"the"}},
                    {"pastf", {"have"}},         {"verbextend", {"not"}}, {"pause", {"and"}},
                    {"allcaps", {"nasa", "usa"}}};
    const VeskTtsG2p g2p = fromText("x\tx\n", aux);
    // Counted in words, not characters: "as well as" is the longest key with three.
    EXPECT_EQ(g2p.maxPhraseLength(), 3);
    ASSERT_EQ(g2p.phrases().size(), 3u);
    const VeskTtsG2p::PhraseEntry& asWellAs = g2p.phrases().at("as well as");
    EXPECT_EQ(asWellAs.mid, "æz wˈɛl æz");
    // The JSON key "r" fills the field `rvar`; the other forms keep their JSON names.
    EXPECT_EQ(asWellAs.rvar, "æz wˈɛl æzɹ");
    EXPECT_EQ(asWellAs.midcap, "ˈæz wɛl æz");
    EXPECT_EQ(asWellAs.final, std::nullopt);
    EXPECT_FALSE(asWellAs.atEndOnly);
    EXPECT_EQ(asWellAs.flagWords, (std::vector<std::string>{"as", "well", "as"}));
    // "$atend" sets the flag even when other flags stand beside it.
    EXPECT_TRUE(g2p.phrases().at("at last").atEndOnly);
    EXPECT_EQ(g2p.homographs().at("read").at("past"), "ɹˈɛd");
    EXPECT_EQ(g2p.verbf(), VeskTtsG2p::StringSet{"to"});
    EXPECT_EQ(g2p.verbsf(), VeskTtsG2p::StringSet{"he"});
    EXPECT_EQ(g2p.nounf(), VeskTtsG2p::StringSet{"the"});
    EXPECT_EQ(g2p.pastf(), VeskTtsG2p::StringSet{"have"});
    EXPECT_EQ(g2p.verbextend(), VeskTtsG2p::StringSet{"not"});
    // Without "brk" and "abbrev" the sets are "pause" and "allcaps" as they are.
    EXPECT_EQ(g2p.pauseWords(), VeskTtsG2p::StringSet{"and"});
    EXPECT_EQ(g2p.allcapsWords(), (VeskTtsG2p::StringSet{"nasa", "usa"}));
    EXPECT_EQ(g2p.letters().at("w"), "dˈʌbəljuː");

    // With these two sets present, pause words are the union of "pause" and "brk", while all-caps
    // words are "allcaps" minus "abbrev": {nasa, usa} without {usa, bbc} leaves {nasa}. "bbc" is
    // only in the set taken away, so it has no effect.
    aux.flagSets["brk"] = {"but"};
    aux.flagSets["abbrev"] = {"usa", "bbc"};
    const VeskTtsG2p withBoth = fromText("x\tx\n", aux);
    EXPECT_EQ(withBoth.pauseWords(), (VeskTtsG2p::StringSet{"and", "but"}));
    EXPECT_EQ(withBoth.allcapsWords(), VeskTtsG2p::StringSet{"nasa"});
}

TEST(VeskTtsG2pTest, PhraseValuesOfOtherTypesCountAsAbsent) {
    // Inside a phrase a value of the wrong type is ignored and the rest of the entry is kept. This
    // is more lenient than the other tables, where one wrong value refuses the whole text. "x"
    // gives its flag as a bare string instead of an array, so it counts as having no flags.
    const std::string aux = R"({"phrases": {"a  b": {"mid": 7, "final": "f", "flags": ["$atend", 3]},
                                              "x": {"flags": "$atend"}},
                                "homographs": {}, "flag_sets": {}, "letters": {}, "other": [1, 2]})";
    const G2pResourceFolder folder(deflateRaw("x\tx\n"), aux);
    const VeskTtsG2p g2p(folder.lexiconFile(), folder.auxFile());
    // The key keeps both spaces, but splitting it yields no empty word between them. It therefore
    // counts as two words, which is also the maximum phrase length below.
    const VeskTtsG2p::PhraseEntry& entry = g2p.phrases().at("a  b");
    EXPECT_EQ(entry.mid, std::nullopt);
    EXPECT_EQ(entry.final, "f");
    EXPECT_FALSE(entry.atEndOnly);  // flags with a non-string element count as none
    EXPECT_EQ(entry.flagWords, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(g2p.phrases().at("x").atEndOnly);
    EXPECT_EQ(g2p.maxPhraseLength(), 2);
}

TEST(VeskTtsG2pTest, FindsItsFilesThroughTheResourceFolder) {
    const G2pResourceFolder folder(std::vector<testing::vesktts::LexiconRow>{{"cat", "kˈæt"}}, AuxTables{});
    // The test folder must be the one found, or the checks below would read some other installed
    // bundle. Hence ASSERT, which ends the test here.
    ASSERT_EQ(VeskTtsG2pResources::bundle(), folder.bundle());
    EXPECT_EQ(VeskTtsG2pResources::searchLocations().front(), folder.bundle());
    // The last location is the one under the install prefix. Only the name of its parent folder is
    // compared, so the check holds for whatever prefix the build sets.
    EXPECT_EQ(VeskTtsG2pResources::searchLocations().back().parent_path().filename(), "aurelon");
    EXPECT_EQ(VeskTtsG2pResources::url("vesktts_en_us_lexicon.tsv", "zz"), folder.lexiconFile());
    EXPECT_EQ(VeskTtsG2pResources::url("vesktts_en_us_g2p_aux", "json"), folder.auxFile());
    EXPECT_EQ(VeskTtsG2pResources::url("missing", "json"), std::nullopt);
    const VeskTtsG2p g2p;
    EXPECT_EQ(g2p.entry("cat"), (Row{"kˈæt"}));
    // Copies share the tables, so rows stay valid while any copy lives.
    const VeskTtsG2p copy = g2p;
    // Compares addresses, not text: a row's strings are views into the lexicon text, and equal
    // pointers show that the copy did not duplicate it.
    EXPECT_EQ(copy.entry("cat")->mid.data(), g2p.entry("cat")->mid.data());
}

TEST(VeskTtsG2pTest, RefusesBrokenResourcesWithItsMessages) {
    const std::string aux = AuxTables().json();
    const std::string lexicon = deflateRaw("cat\tkˈæt\n");
    // Through the resource folder, with one file or both left out.
    const auto fromBundle = [](std::optional<std::string> lexiconBytes, std::optional<std::string> auxText) {
        // Has to stay alive during the call below, because the default constructor is given no
        // paths and must find this folder by searching.
        const G2pResourceFolder folder(lexiconBytes, auxText);
        return failure([] { VeskTtsG2p g2p; });
    };
    const std::string missing = "VeskTTS tokenizer failure: bundled G2P resources missing";
    EXPECT_EQ(fromBundle(std::nullopt, std::nullopt), missing);
    EXPECT_EQ(fromBundle(lexicon, std::nullopt), missing);
    EXPECT_EQ(fromBundle(std::nullopt, aux), missing);

    // Here the paths are passed directly, so the search is skipped and the faults reported are
    // those of the contents.
    const auto load = [](std::optional<std::string> lexiconBytes, std::optional<std::string> auxText) {
        return failure([&] {
            const G2pResourceFolder folder(lexiconBytes, auxText);
            VeskTtsG2p g2p(folder.lexiconFile(), folder.auxFile());
        });
    };
    std::string flipped = lexicon;
    // In a raw deflate stream, bit 0 of the first byte marks the last block and bits 1 and 2 hold
    // the block type. Setting just those two leaves the rest of the stream as it was.
    flipped[0] = static_cast<char>(flipped[0] | 0x06);  // block type 3, which does not exist
    EXPECT_EQ(load(flipped, aux), "VeskTTS tokenizer failure: cannot decompress lexicon: invalid block type");
    EXPECT_EQ(load(lexicon.substr(0, lexicon.size() / 2), aux),
              "VeskTTS tokenizer failure: cannot decompress lexicon: unexpected end of stream");
    // An empty file is not an empty lexicon: even a deflate stream of no text holds at least one
    // block.
    EXPECT_EQ(load("", aux),
              "VeskTTS tokenizer failure: cannot decompress lexicon: unexpected end of stream");
    // 0xC3 opens a two-byte character, but a line feed follows instead of a continuation byte.
    EXPECT_EQ(load(deflateRaw("cat\tk\xC3\n"), aux), "VeskTTS tokenizer failure: lexicon is not UTF-8");
    // These three bytes would encode the surrogate U+D800, which UTF-8 does not allow although the
    // bit pattern is well formed.
    EXPECT_EQ(load(deflateRaw("\xED\xA0\x80\tx\n"), aux), "VeskTTS tokenizer failure: lexicon is not UTF-8");
    // The lexicon is read first, so its fault is the one reported.
    EXPECT_EQ(load(deflateRaw("\xFF\n"), "[]"), "VeskTTS tokenizer failure: lexicon is not UTF-8");

    const std::string malformed = "VeskTTS tokenizer failure: malformed G2P aux JSON";
    // Each text is valid JSON of the wrong shape: a top level that is no object, one of the four
    // required tables left out, or a table or value of the wrong type. All of them share one
    // message.
    const char* const badAux[] = {
        "[]",
        "\"text\"",
        R"({"phrases": {}, "homographs": {}, "flag_sets": {}})",
        R"({"phrases": {}, "homographs": {}, "letters": {}})",
        R"({"phrases": {}, "flag_sets": {}, "letters": {}})",
        R"({"homographs": {}, "flag_sets": {}, "letters": {}})",
        R"({"phrases": [], "homographs": {}, "flag_sets": {}, "letters": {}})",
        R"({"phrases": {"a b": "ab"}, "homographs": {}, "flag_sets": {}, "letters": {}})",
        R"({"phrases": {}, "homographs": {"read": {"past": 1}}, "flag_sets": {}, "letters": {}})",
        R"({"phrases": {}, "homographs": {"read": "rɛd"}, "flag_sets": {}, "letters": {}})",
        R"({"phrases": {}, "homographs": {}, "flag_sets": {"verbf": "to"}, "letters": {}})",
        R"({"phrases": {}, "homographs": {}, "flag_sets": {"verbf": ["to", 2]}, "letters": {}})",
        R"({"phrases": {}, "homographs": {}, "flag_sets": {}, "letters": {"a": null}})",
        R"({"phrases": {}, "homographs": {}, "flag_sets": {}, "letters": []})",
    };
    for (const char* text : badAux) EXPECT_EQ(load(lexicon, std::string(text)), malformed) << text;
    // The 200 nested brackets are balanced, so this is a shape error as well and not a parse
    // error.
    EXPECT_EQ(load(lexicon, std::string(200, '[') + std::string(200, ']')), malformed);

    // Read and syntax errors are passed on as they are.
    EXPECT_THROW(VeskTtsG2p("/nonexistent/lexicon.tsv.zz", "/nonexistent/aux.json"), std::system_error);
    // The text stops before the value of "phrases", so the parser itself fails and its own
    // exception type comes through.
    const G2pResourceFolder notJson(lexicon, std::string("{\"phrases\": "));
    EXPECT_THROW(VeskTtsG2p(notJson.lexiconFile(), notJson.auxFile()), nlohmann::json::parse_error);
    // A missing aux file named by path gives a system error, whereas the same gap found through
    // the resource folder gives the "resources missing" message.
    const G2pResourceFolder noAux(lexicon, std::nullopt);
    EXPECT_THROW(VeskTtsG2p(noAux.lexiconFile(), noAux.auxFile()), std::system_error);
}

TEST(VeskTtsG2pTest, InflationStopsPastItsLimit) {
    const std::string text(100'000, 'a');
    const std::string deflated = deflateRaw(text);
    // The limit is inclusive: exactly 100,000 bytes pass, and one byte less in the limit makes the
    // same data fail.
    EXPECT_EQ(VeskTtsG2p::inflateLexicon(deflated, text.size()), text);
    try {
        VeskTtsG2p::inflateLexicon(deflated, text.size() - 1);
        // Without this line the test would also pass if nothing were thrown.
        ADD_FAILURE() << "inflated past the limit";
    } catch (const VeskTtsError& error) {
        EXPECT_STREQ(error.what(),
                     "VeskTTS tokenizer failure: cannot decompress lexicon: inflated size exceeds "
                     "99999 bytes");
    }
    EXPECT_EQ(VeskTtsG2p::maxInflatedLexiconBytes, 512u * 1024 * 1024);
    EXPECT_EQ(VeskTtsG2p::inflateLexicon(deflateRaw("")), "");
}

}  // namespace
}  // namespace aurelon
