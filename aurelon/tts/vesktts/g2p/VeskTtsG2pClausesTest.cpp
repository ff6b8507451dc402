#include <gtest/gtest.h>

#include "aurelon/tts/vesktts/g2p/VeskTtsG2p.h"
#include "testing/vesktts/G2pResourceFiles.h"

namespace aurelon {
namespace {

using testing::vesktts::AuxTables;
using testing::vesktts::LexiconRow;
using RawToken = VeskTtsG2p::RawToken;

// One converter for the whole suite, built on first use.
const VeskTtsG2p& g2p() {
    static const VeskTtsG2p instance = [] {
        const std::vector<LexiconRow> rows{
            {"hello", "həlˈoʊ"},
            {"world", "wˈɜːld"},
            {"hi", "hˈaɪ"},
            {"bye", "bˈaɪ"},
            {"a", "ɐ"},
            {"wow", "wˈaʊ"},
            {"x", "ˈɛks"},
            {"y", "wˈaɪ"},
            {"wait", "wˈeɪt"},
            {"what", "wˈʌt"},
            {"new", "nˈuː"},
            {"york", "jˈɔːɹk"},
            {"based", "bˈeɪst"},
            {"3", "θɹˈiː"},
            {"he", "hiː"},
            {"now", "nˈaʊ"},
            {"it's", "ɪts"},
            {"three", "θɹˈiː"},
            {"point", "pˈɔɪnt"},
            {"one", "wˈʌn"},
            {"four", "fˈɔːɹ"},
            {"doctor", "dˈɑːktɚ"},
            {"smith", "smˈɪθ"},
            {"said", "sˈɛd", std::nullopt, std::nullopt, std::nullopt, "sˈɛdp"},
            {"stop", "stˈɑːp", std::nullopt, std::nullopt, std::nullopt, "stˈɑːpp"},
        };
        const testing::vesktts::G2pResourceFolder folder(rows, AuxTables{});
        return VeskTtsG2p(folder.lexiconFile(), folder.auxFile());
    }();
    return instance;
}

TEST(VeskTtsG2pClausesTest, ClausesAndTheirMarksMakeOneString) {
    const std::pair<const char*, const char*> cases[] = {
        {"Hello, world.", "həlˈoʊ, wˈɜːld."},
        {"Hi. Bye.", "hˈaɪ.bˈaɪ."},
        {"hello world", "həlˈoʊ wˈɜːld"},
        // Marks between two tokens with no space: read out, dropped, or a silent clause end.
        {"a.b", "ɐ dˈɑːt bˈiː"},
        {"wow!wow", "wˈaʊ ˈɛkskləmˌeɪʃən wˈaʊ"},
        {"x?y", "ˈɛks wˈaɪ"},
        {"x, y", "ˈɛks, wˈaɪ"},
        {"x,y", "ˈɛks wˈaɪ"},
        {"x ; y : x", "ˈɛks; wˈaɪ: ˈɛks"},
        // Beside another mark a mark is punctuation, not a word: doubled marks, and a sentence's end
        // before a closing quotation mark or bracket, are written, never read out or dropped.
        {"Wow!!", "wˈaʊ!!"},
        {"What!?", "wˈʌt!?"},
        {"wait..", "wˈeɪt.."},
        {"he said \"stop.\"", "hiː sˈɛdp stˈɑːp."},
        {"he said (stop!)", "hiː sˈɛdp stˈɑːp!"},
        {"he said \"what?\" now", "hiː sˈɛdp wˈʌt?nˈaʊ"},
        {"x,\"y\"", "ˈɛks, wˈaɪ"},
        // An ellipsis ends the clause with no mark; a dash ends it with a semicolon.
        {"wait… what", "wˈeɪt wˈʌt"},
        {"wait... what", "wˈeɪt wˈʌt"},
        {"wait—what", "wˈeɪt; wˈʌt"},
        {"wait – what", "wˈeɪt; wˈʌt"},
        // Compounds of letter-initial parts; the hyphen after a digit is dropped.
        {"New York-based", "nˈuː jˈɔːɹkbˈeɪst"},
        {"New York - based", "nˈuː jˈɔːɹk bˈeɪst"},
        // Normalised first: abbreviations, numbers, typographic apostrophes.
        {"It’s 3.14!", "ɪts θɹˈiː pˈɔɪnt wˈʌn fˈɔːɹ!"},
        {"Dr. Smith", "dˈɑːktɚ.smˈɪθ"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(g2p().phonemize(text), expected) << text;
    EXPECT_EQ(g2p().phonemizeNormalized("3-D"), "θɹˈiː dˈiː");
}

TEST(VeskTtsG2pClausesTest, QuotationMarksAndBracketsBreakTheClause) {
    EXPECT_EQ(g2p().phonemize("he said stop now"), "hiː sˈɛd stˈɑːp nˈaʊ");
    // The words before an opening and a closing mark take their pause forms.
    EXPECT_EQ(g2p().phonemize("he said \"stop\" now"), "hiː sˈɛdp stˈɑːpp nˈaʊ");
    EXPECT_EQ(g2p().phonemize("he said “stop” now"), "hiː sˈɛdp stˈɑːpp nˈaʊ");
    EXPECT_EQ(g2p().phonemize("he said (stop) now"), "hiː sˈɛdp stˈɑːpp nˈaʊ");
    // A mark before the first word of a clause sets nothing.
    EXPECT_EQ(g2p().phonemize("\"stop now"), "stˈɑːp nˈaʊ");
    EXPECT_EQ(g2p().phonemize("x, \"stop now"), "ˈɛks, stˈɑːp nˈaʊ");
}

TEST(VeskTtsG2pClausesTest, TextWithoutWordsGivesMarksAlone) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},        {"   \n\t ", ""}, {"...", ""},    {"…", ""},  {"?!", "?!"},
        {"- / & #", ""}, {"\xFF\xFE", ""}, {"\"()\"", ""}, {".", "."},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(g2p().phonemize(text), expected) << text;
    // Bad bytes are replaced, and the words around them still read.
    EXPECT_EQ(g2p().phonemize("hello\xC3 world"), "həlˈoʊ wˈɜːld");
}

TEST(VeskTtsG2pClausesTest, RawTokensCountUnicodeScalars) {
    const std::vector<RawToken> expected{
        {"Don't", 0, 5}, {"stop", 6, 10}, {"-", 10, 11}, {"3", 11, 12}, {".", 12, 13}, {"5", 13, 14},
        {"٣٤", 15, 17},  {"x", 17, 18},   {"é", 19, 20}, {"b", 20, 21}, {"…", 21, 22},
    };
    EXPECT_EQ(VeskTtsG2p::rawTokens("Don't stop-3.5 ٣٤x éb…\n"), expected);
    EXPECT_TRUE(VeskTtsG2p::rawTokens(" \u2003\n").empty());
}

}  // namespace
}  // namespace aurelon
