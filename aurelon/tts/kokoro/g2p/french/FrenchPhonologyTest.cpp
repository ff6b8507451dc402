/*
 * Checks the French rules stage by stage, calling the functions directly and not through
 * phonemize, so a failure points at one stage. Most tests loop over a table of inputs and expected
 * strings. Where a stage needs a dictionary, the Words helper stands in for the lexicon and the
 * fallback, and supplies both callbacks from its two maps. It also logs what it was asked, which
 * lets a test check the order of queries as well as the result.
 */
#include "aurelon/tts/kokoro/g2p/french/FrenchPhonology.h"

#include <map>

#include <gtest/gtest.h>

#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace fp = FrenchPhonology;
using fp::Pronunciation;
using fp::Stress;

// A lookup over a few lexicon entries (h-aspire when the word is "haricot") and unmapped answers.
struct Words {
    std::map<std::string, std::string> lexicon;
    std::map<std::string, std::string> unmapped;
    // Queries in the order they came, with misses and repeats kept; a test that checks it has to
    // clear it first.
    std::vector<std::string> asked;

    // The returned function holds a pointer to this object, so the object must outlive it and stay
    // where it is. `lexicon` is searched before `unmapped`, and a word found in neither gives
    // nullopt, the sign for wordPhonemes to try its pieces.
    fp::Lookup lookup() {
        return [this](const std::string& word) -> std::optional<Pronunciation> {
            asked.push_back(word);
            if (auto found = lexicon.find(word); found != lexicon.end())
                return Pronunciation::lexicon(found->second, word == "haricot");
            if (auto found = unmapped.find(word); found != unmapped.end())
                return Pronunciation::unmapped(found->second);
            return std::nullopt;
        };
    }
    // Looks at `lexicon` alone, so a word held only in `unmapped` does not count as an entry, and
    // these tests leave no trace in `asked`.
    fp::EntryTest entries() const {
        return [this](const std::string& word) { return lexicon.contains(word); };
    }
};

TEST(FrenchPhonologyTest, StressGoesBeforeTheLastFullVowel) {
    struct Case {
        std::u32string scalars;
        int index;
    };
    // Indices count scalars, not bytes. In "fənɛtʁə" the last vowel is the schwa at 6, but it is
    // final, so the stress falls back to ɛ at 3. In "lə" the schwa is the only vowel and keeps the
    // stress.
    const Case cases[] = {{U"pəti", 3}, {U"lə", 1}, {U"pst", -1}, {U"kə", 1}, {U"fənɛtʁə", 3}, {U"", -1}};
    for (const Case& c : cases) EXPECT_EQ(fp::lastVowelIndex(c.scalars), c.index);

    EXPECT_EQ(fp::addStress("pst", Stress::primary), "pst");
    // The mark goes before the ɔ, not between it and its combining tilde, so the nasal vowel stays
    // in one piece.
    EXPECT_EQ(fp::addStress("tulmɔ̃d", Stress::primary), "tulmˈɔ̃d");
    EXPECT_EQ(fp::addStress("kə", Stress::secondary), "kˌə");
    EXPECT_EQ(fp::addStress("kə", Stress::none), "kə");
    EXPECT_EQ(fp::stripStress("ˌapʁˈɛ"), "apʁɛ");
    EXPECT_TRUE(fp::startsWithVowel("ˈami"));
    // The glides w and j count as vowel starts here, which lets liaison happen before them.
    EXPECT_TRUE(fp::startsWithVowel("wi"));
    EXPECT_TRUE(fp::startsWithVowel("jɛʁ"));
    EXPECT_FALSE(fp::startsWithVowel("ˈ"));
    EXPECT_FALSE(fp::startsWithVowel("ʃa"));
}

TEST(FrenchPhonologyTest, LexiconEntriesAreOnlyRestressedAndOthersAreMappedFirst) {
    Words words{{{"après", "ˌapʁˈɛ"}, {"chat", "ʃa"}, {"haricot", "aʁiko"}},
                {{"ange", "ʼɑ̃ʒ"}, {"gare", "gaʁ"}}};
    const auto lookup = words.lookup();
    struct Case {
        std::string word;
        Stress stress;
        std::string phonemes;
        bool hAspire;
    };
    // The "après" rows show that stored marks survive only under primary stress; the other two
    // classes strip them first, so the secondary form has one mark, not two. "inconnu" has no "-"
    // or "'" to split at, so it ends up empty. In "chat-chat" only the last piece is stressed.
    const Case cases[] = {
        {"après", Stress::primary, "ˌapʁˈɛ", false},  // pre-stressed: kept whole
        {"après", Stress::none, "apʁɛ", false},
        {"après", Stress::secondary, "apʁˌɛ", false},
        {"chat", Stress::primary, "ʃˈa", false},
        {"haricot", Stress::primary, "aʁikˈo", true},
        {"gare", Stress::primary, "ɡˈaʁ", false},  // g is written ɡ
        {"ange", Stress::primary, "ˈɑ̃ʒ", true},    // the modifier apostrophe marks h aspiré
        {"inconnu", Stress::primary, "", false},
        {"chat-chat", Stress::primary, "ʃaʃˈa", false},  // built from its pieces when unknown whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(fp::wordPhonemes(c.word, c.stress, lookup), std::pair(c.phonemes, c.hAspire));
    }
}

TEST(FrenchPhonologyTest, PlainIpaIsBroughtToTheLexiconConventions) {
    struct Case {
        std::string phonemes, word, mapped;
    };
    // The same phonemes can map differently by spelling: "vsɛʁ" is unchanged for "verre" but
    // becomes "vəsɛʁ" for "verse". With an empty word only the sounds can decide, as in the last
    // row, where ɥ becomes y.
    const Case cases[] = {
        {"ʁtaʁ", "retard", "ʁətaʁ"},    // schwa of the first syllable
        {"desɛʁ", "dessert", "dɛsɛʁ"},  // e before a doubled consonant
        {"vɛʁ", "verre", "vɛʁ"},
        {"vsɛʁ", "verre", "vsɛʁ"},  // equal third and fourth letters: no schwa
        {"vsɛʁ", "verse", "vəsɛʁ"},
        {"sɔsjete", "société", "sosjete"},   // sj does not close the syllable
        {"pɔmje", "pommier", "pɔmje"},       // omm keeps ɔ
        {"ɔpsɛʁve", "observer", "ɔbsɛʁve"},  // spelled b; bs closes the syllable
        {"mɔ̃taɲ", "montagne", "mɔ̃tanj"},
        {"kɔɲ", "cogne", "kɔɲ"},           // final ɲ after ɔ stays
        {"ɑ̃sɛɲe", "enseigner", "ɑ̃sɛnje"},  // inner ɲ
        {"tʁijɔ̃f", "triomphe", "tʁiɔ̃f"},
        {"kot", "côte", "koːt"},
        {"samədi", "samedi", "samdi"},  // schwa between single consonants
        {"ʒœnɛs", "jeunesse", "ʒønɛs"},
        {"nœf", "neuf", "nœf"},
        {"nɥi", "nuit", "nyi"},
        {"ʼaʃ‿e", "hache", "aʃe"},
        {"pɥisk", "", "pyisk"},
    };
    for (const Case& c : cases) {
        // The trace needs the phonemes too, because "verre" appears twice in the table.
        SCOPED_TRACE(c.word + " " + c.phonemes);
        EXPECT_EQ(fp::mapToEspeak(c.phonemes, c.word), c.mapped);
    }
}

TEST(FrenchPhonologyTest, EveryPatternCompiles) {
    const auto patterns = fp::patterns();
    // A pattern that does not compile is skipped at run time without an error, so this test is
    // what makes it visible. The fixed count also catches a rule that was dropped; change it
    // together with the rules.
    EXPECT_EQ(patterns.size(), 10u);
    for (const auto& [pattern, compiled] : patterns) EXPECT_TRUE(compiled) << pattern;
}

TEST(FrenchPhonologyTest, LiaisonSoundsTheConsonantTheSpellingHolds) {
    struct Case {
        std::string word, phonemes, linked;
    };
    // Liaison may add a consonant ("les" gains z) or change the one already sounded ("six" s to z,
    // "neuf" f to v). Words such as "fois", "chacun" and "chat" stay as they are, and so does a
    // string that holds only a stress mark.
    const Case cases[] = {
        {"les", "le", "lez"},
        {"grand", "ɡʁɑ̃", "ɡʁɑ̃t"},
        {"six", "sis", "siz"},
        {"neuf", "nœf", "nœv"},
        {"parlent", "paʁl", "paʁlt"},
        {"fois", "fwa", "fwa"},
        {"", "le", "le"},
        {"les", "ˈ", "ˈ"},
        {"bon", "bɔ̃", "bɔ̃n"},
        {"chacun", "ʃakœ̃", "ʃakœ̃"},
        {"trop", "tʁo", "tʁop"},
        {"vous", "vu", "vuz"},
        {"ils", "il", "ilz"},
        {"mis", "mi", "mi"},
        {"est", "ɛ", "ɛt"},
        {"chat", "ʃa", "ʃa"},
        {"fait", "fɛ", "fɛt"},
        {"sept", "sɛt", "sɛt"},
        {"mettaient", "mɛtɛ", "mɛtɛt"},
        {"fils", "fis", "fis"},
        {"roses", "ʁoz", "ʁozz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(fp::applyLiaison(c.word, c.phonemes), c.linked);
    }
}

TEST(FrenchPhonologyTest, WordTokensElideStressAndJoinCompounds) {
    // "l'homme" is an entry of its own while "ami" exists only bare, so the cases below cover both
    // a whole entry and a prefix joined to its tail.
    Words words{{{"a", "a"},
                 {"il", "il"},
                 {"ils", "il"},
                 {"donne", "dɔn"},
                 {"moi", "mwa"},
                 {"vont", "vɔ̃"},
                 {"l'homme", "lɔm"},
                 {"homme", "ɔm"},
                 {"ami", "ami"},
                 {"avec", "avɛk"},
                 {"le", "lə"}},
                {}};
    const auto lookup = words.lookup();
    const auto entries = words.entries();
    struct Case {
        std::string word;
        bool apostrophe;
        std::string next;
        fp::WordResult result;
    };
    // In "vont-ils" the liaison t sounds inside the compound: vɔ̃, t, il. The second result field
    // is the whole compound for hyphenated words, the tail for "l'ami", and empty for a bare
    // prefix such as "jusqu". A word that nothing knows keeps its spelling but has empty phonemes.
    const Case cases[] = {
        {"a-t-il", false, "?", {"atil", "a-t-il", false}},
        {"donne-moi", false, ".", {"dˈɔnmwˌa", "donne-moi", false}},
        {"vont-ils", false, ".", {"vˈɔ̃til", "vont-ils", false}},
        {"l'homme", false, ".", {"lˈɔm", "homme", false}},  // an entry as a whole
        {"l'ami", false, ".", {"lamˈi", "ami", false}},
        {"jusqu", true, "il", {"ʒysk", "", false}},
        {"puisqu", true, "il", {"pyisk", "", false}},
        {"avec", false, "le", {"avˌɛk", "avec", false}},  // secondary inside a phrase
        {"avec", false, ",", {"avˈɛk", "avec", false}},   // primary before a pause
        {"le", false, "ami", {"lə", "le", false}},
        {"le", false, "\"", {"lˈə", "le", false}},
        {"aujourd'hui", false, ".", {"", "aujourd'hui", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(fp::wordToken(c.word, c.apostrophe, c.next, entries, lookup), c.result);
    }
    // An unknown elided word asks for its tail only; a non-elided apostrophe word for its pieces.
    words.asked.clear();
    fp::wordToken("qu'aujourd'hui", false, ".", entries, lookup);
    // Exact comparison: the whole tail is asked first, then its pieces, and the prefix "qu" is not
    // looked up at all.
    EXPECT_EQ(words.asked, (std::vector<std::string>{"aujourd'hui", "aujourd", "hui"}));
}

TEST(FrenchPhonologyTest, TokensAreLetterRunsWithInnerApostrophesAndHyphens) {
    using fp::Token;
    // "x_1y" splits in two, and y has no blank before it because the dropped characters are not
    // blanks. The final e with U+0301 is two code points but one character, so it stays one token.
    const std::vector<Token> expected{
        {"Aujourd'hui", true, false}, {",", false, false},   {"c'est-à-dire", true, true},
        {"l'", true, true},           {"qu'il", true, true}, {"-", false, true},
        {"'", false, true},           {"x", true, true},     {"y", true, false},
        {"e\u0301", true, true},
    };
    EXPECT_EQ(fp::tokenize("Aujourd'hui, c'est-à-dire l' qu'il - ' x_1y e\u0301"), expected);
    EXPECT_EQ(fp::tokenize(" 12 34 "), std::vector<Token>{});
}

TEST(FrenchPhonologyTest, CapitalsWithoutVowelsAreSpelled) {
    struct Case {
        std::string text;
        bool spelled;
    };
    // "BCDFGH" fails on length alone, being six characters. "Y'" counts as two characters and
    // fails because Y is in the vowel list. "É" fails because it has no letter name.
    const Case cases[] = {{"SNCF", true}, {"B", true},   {"ONU", false}, {"A", false},      {"Y", false},
                          {"Y'", false},  {"É", false},  {"PCF", true},  {"BCDFGH", false}, {"Sncf", false},
                          {"TGV", true},  {"ÇA", false}, {"HLM", true},  {"-", false}};
    for (const Case& c : cases) EXPECT_EQ(fp::isSpelledAcronym(c.text), c.spelled) << c.text;
    // Each letter before the last takes a secondary mark and the last a primary one: ɛs, ɛn, se,
    // ɛf.
    EXPECT_EQ(fp::spell("sncf"), "ˌɛsˌɛnsˌeˈɛf");
    EXPECT_EQ(fp::spell("b"), "bˈe");
    EXPECT_EQ(fp::spell("wc"), "dubləvˌesˈe");
    EXPECT_EQ(fp::spell("é"), "");
}

TEST(FrenchPhonologyTest, JoinSeparatesWordsAndKeepsTheSourcesBlanksBeforePunctuation) {
    using U = fp::JoinUnit;
    EXPECT_EQ(fp::join({U{true, "kwˈa", false}, U{false, "?", true}}), "kwˈa ?");
    EXPECT_EQ(fp::join({U{true, "kwˈa", false}, U{false, "?", false}}), "kwˈa?");
    // The empty word leaves no text, but its blank passes to the next unit, and the result has one
    // space, not two.
    EXPECT_EQ(fp::join({U{true, "a", false}, U{true, "", true}, U{true, "b", false}}), "a b");
    EXPECT_EQ(fp::join({U{false, "“", false}, U{true, "wˈi", false}, U{false, "”", false}}), "“wˈi”");
    // Blanks before the first output are dropped, and a word right after punctuation gets no blank
    // of its own.
    EXPECT_EQ(fp::join({U{true, "", true}, U{false, ",", true}, U{true, "a", false}}), ",a");
}

}  // namespace
}  // namespace aurelon
