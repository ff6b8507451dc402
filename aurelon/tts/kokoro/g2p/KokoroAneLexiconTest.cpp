/*
 * Checks the lexicon loader against small files written to a temporary directory. The first test
 * compares whole maps after a successful load, including empty and null parts; the second feeds
 * malformed files and a missing one, and checks the error kind, the prefix with the file name and
 * part of the reason.
 */
#include "aurelon/tts/kokoro/g2p/KokoroAneLexicon.h"

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

// Builds balanced arrays, so nested(3) is "[[[]]]" and can fail only for its depth, not its
// syntax.
std::string nested(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

TEST(KokoroAneLexiconTest, PronunciationsAreTheirTokensJoinedAndKeysStayAsSpelled) {
    testing::TemporaryDirectory dir("kokoro-lexicon");
    // Covers an empty token list, a key with an apostrophe, a repeated h-aspire word and two keys
    // the loader doesn't use.
    const auto file = dir.write("fr_lexicon_cache.json", R"({
        "lower": {"bc": ["b", "c"], "vide": [], "l'homme": ["l", "ˈɔ", "m"]},
        "caseSensitive": {"Paris": ["p", "a", "ʁ", "i"]},
        "hAspire": ["haricot", "haricot", "hibou"],
        "comment": "ignored", "version": 3})");
    const KokoroAneLexicon lexicon = KokoroAneLexicon::load(file);
    EXPECT_EQ(lexicon.lower, (std::unordered_map<std::string, std::string>{
                                 {"bc", "bc"}, {"vide", ""}, {"l'homme", "lˈɔm"}}));
    EXPECT_EQ(lexicon.caseSensitive, (std::unordered_map<std::string, std::string>{{"Paris", "paʁi"}}));
    EXPECT_EQ(lexicon.hAspireWords, (std::set<std::string>{"haricot", "hibou"}));

    // Empty sections must compare equal to empty(), which rests on the member-wise operator== of
    // the struct.
    EXPECT_EQ(KokoroAneLexicon::load(dir.write("a.json", R"({"lower": {}})")), KokoroAneLexicon::empty());
    // null is absent for the optional keys.
    EXPECT_EQ(KokoroAneLexicon::load(
                  dir.write("b.json", R"({"lower": {}, "caseSensitive": null, "hAspire": null})")),
              KokoroAneLexicon::empty());
    EXPECT_TRUE(KokoroAneLexicon::empty().lower.empty());
    EXPECT_TRUE(KokoroAneLexicon::empty().caseSensitive.empty());
    EXPECT_TRUE(KokoroAneLexicon::empty().hAspireWords.empty());
}

TEST(KokoroAneLexiconTest, AFileOfAnotherShapeFailsNamingTheFile) {
    testing::TemporaryDirectory dir("kokoro-lexicon");
    struct Case {
        std::string name;
        std::string contents;
        // An empty string is found in any text, so such cases check only the kind and the prefix.
        std::string why;  // a part of the description
    };
    // The deep case puts its 300 levels under a key the decoder never looks at, so the failure has
    // to come from the parser and not from a shape check.
    const Case cases[] = {
        {"no_lower.json", R"({"caseSensitive": {}, "hAspire": []})", "\"lower\""},
        {"null_lower.json", R"({"lower": null})", "\"lower\""},
        {"bare.json", R"({"lower": {"bob": "bɔb"}})", "bob"},
        {"number.json", R"({"lower": {"bob": [1]}})", "bob"},
        {"case.json", R"({"lower": {}, "caseSensitive": {"A": "a"}})", "\"A\""},
        {"aspire.json", R"({"lower": {}, "hAspire": "haricot"})", "hAspire"},
        {"array.json", R"([])", "object"},
        {"text.json", "not json", ""},
        {"deep.json", R"({"lower": {}, "x": )" + nested(300) + "}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            KokoroAneLexicon::load(dir.write(c.name, c.contents));
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "loaded";
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(error.text().rfind("Failed to load lexicon cache " + c.name + ": ", 0), 0u)
                << error.text();
            EXPECT_NE(error.text().find(c.why), std::string::npos) << error.text();
        }
    }
    try {
        // This file is never written, so the read itself fails; the size check below then demands
        // some reason after the prefix.
        KokoroAneLexicon::load(dir / "es_lexicon_cache.json");
        ADD_FAILURE() << "loaded";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.text().rfind("Failed to load lexicon cache es_lexicon_cache.json: ", 0), 0u);
        EXPECT_GT(error.text().size(),
                  std::string("Failed to load lexicon cache es_lexicon_cache.json: ").size());
    }
}

}  // namespace
}  // namespace aurelon
