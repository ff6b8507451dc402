#include "vori/chains/ItnChains.h"

#include <gtest/gtest.h>

#include "vori/chains/CustomRules.h"

namespace vori {
namespace {

class ItnChainsTest : public ::testing::Test {
protected:
    void SetUp() override { custom_rules::clear_rules(); }
    void TearDown() override { custom_rules::clear_rules(); }
};

TEST_F(ItnChainsTest, CustomRulesComeFirstInTheSpanChainsAndNowhereElse) {
    custom_rules::add_rule("open ai", "OpenAI");
    const NormalizeOptions defaults;
    for (const char* code : {"en", "EN", "pt", "it", "", "de", "es", "fr"}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(normalize_sentence_lang_with_options("I like open ai a lot", code, defaults),
                  "I like OpenAI a lot");
    }
    for (const char* code : {"hi", "ja", "zh"}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(normalize_sentence_lang_with_options("  open ai ", code, defaults), "open ai");
    }
    EXPECT_EQ(itn_parse_span("Open AI", false, false, false), (ScoredRewrite{"OpenAI", 110}));
    EXPECT_EQ(try_de_taggers("open ai"), "OpenAI");
    EXPECT_EQ(try_es_taggers("open ai"), "OpenAI");
    EXPECT_EQ(try_fr_taggers("open ai"), "OpenAI");
    EXPECT_EQ(normalize_inner("  open ai  ", false), "OpenAI");
}

TEST_F(ItnChainsTest, BlankSpansAndUnchangedText) {
    EXPECT_EQ(itn_parse_span(" \t", false, false, false), std::nullopt);
    EXPECT_EQ(normalize_inner("  xyzzy plugh  ", false), "xyzzy plugh");
    EXPECT_EQ(normalize_sentence_inner("   ", 16, false, false, false), "");
}

TEST_F(ItnChainsTest, MaximumSpanComesFromTheOptions) {
    custom_rules::add_rule("a b c", "ABC");
    NormalizeOptions options;
    EXPECT_EQ(normalize_sentence_lang_with_options("x a b c", "en", options), "x ABC");
    options.max_span_tokens = 2;
    EXPECT_EQ(normalize_sentence_lang_with_options("x a b c", "en", options), "x a b c");
    EXPECT_EQ(normalize_sentence_lang_with_options("x a b c", "de", options), "x a b c");
    options.max_span_tokens = 3;
    EXPECT_EQ(normalize_sentence_lang_with_options("x a b c", "fr", options), "x ABC");
}

TEST_F(ItnChainsTest, HindiKeepsTheNuktaFormOfItsInput) {
    const std::string precomposed = "\u0958\u0930 \u095C";  // क़र ड़
    const std::string decomposed = "\u0915\u093C\u0930 \u0921\u093C";
    EXPECT_EQ(decompose_nukta(precomposed), decomposed);
    EXPECT_EQ(recompose_nukta(decomposed), precomposed);
    // Written with precomposed letters only: they come back precomposed.
    EXPECT_EQ(normalize_with_lang(" " + precomposed + " ", "hi"), precomposed);
    // With the combining sign anywhere in the text, the result keeps base letter and sign.
    const std::string mixed = precomposed + " \u091C\u093C";
    EXPECT_EQ(normalize_with_lang(mixed, "hi"), decomposed + " \u091C\u093C");
    // A base letter without the sign is left alone.
    EXPECT_EQ(recompose_nukta("\u0915\u0930"), "\u0915\u0930");
}

TEST_F(ItnChainsTest, EnglishOptionsSteerTheCardinalReadersAndOrdinals) {
    NormalizeOptions small;
    small.small_numbers_as_words = true;
    NormalizeOptions aviation;
    aviation.aviation_cardinals = true;
    NormalizeOptions second;
    second.second_never_ordinal = true;
    struct Case {
        const char* text;
        NormalizeOptions options;
        const char* expected;
    };
    const Case cases[] = {
        {"i have seven cats and thirteen dogs", {}, "i have 7 cats and 13 dogs"},
        // Zero to twelve stay words, thirteen does not; other taggers still read small numbers.
        {"i have seven cats and thirteen dogs", small, "i have seven cats and 13 dogs"},
        {"Twelve. and seven", small, "Twelve. and seven"},
        {"seven dollars", small, "$7"},
        // The aviation reader joins number groups.
        {"flight twenty one thirty", {}, "flight 21 30"},
        {"flight twenty one thirty", aviation, "flight 2130"},
        {"wait a second", {}, "wait a 2nd"},
        {"wait a second", second, "wait a second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize_sentence_lang_with_options(c.text, "en", c.options), c.expected);
    }
    // Every other code takes the English rules with the caller's options.
    EXPECT_EQ(normalize_sentence_lang_with_options("seven", "pt", small), "seven");
    EXPECT_EQ(normalize_sentence_lang_with_options("seven", "it", {}), "7");

    // Scores: the aviation reader (89) comes before the date tagger (88), the plain one last (70).
    EXPECT_EQ(itn_parse_span("twenty one thirty", true, false, false), (ScoredRewrite{"2130", 89}));
    EXPECT_EQ(itn_parse_span("thirteen", false, false, false), (ScoredRewrite{"13", 70}));
    EXPECT_EQ(itn_parse_span("twenty five dollars", false, false, false), (ScoredRewrite{"$25", 95}));
    EXPECT_EQ(itn_parse_span("second", false, true, false), std::nullopt);
    // The single-span chain never uses the options.
    EXPECT_EQ(normalize_inner("  twenty five dollars ", false), "$25");
}

TEST_F(ItnChainsTest, GermanSpanishAndFrenchWalkTheirOwnChains) {
    const NormalizeOptions defaults;
    EXPECT_EQ(normalize_sentence_lang_with_options("ich habe fünfundzwanzig euro bezahlt", "de", defaults),
              "ich habe €25 bezahlt");
    EXPECT_EQ(normalize_sentence_lang_with_options("pagué veinticinco dólares", "es", defaults), "pagué $25");
    EXPECT_EQ(normalize_sentence_lang_with_options("j'ai payé vingt-cinq euros", "fr", defaults),
              "j'ai payé 25 €");
    // The codes are exact: an upper-case code takes the English rules, which leave German alone.
    EXPECT_EQ(normalize_sentence_lang_with_options("fünfundzwanzig euro", "DE", defaults),
              "fünfundzwanzig euro");

    // A custom rule comes before every tagger of the language.
    custom_rules::add_rule("fünfundzwanzig euro", "XXV");
    EXPECT_EQ(normalize_sentence_lang_with_options("ich habe fünfundzwanzig euro bezahlt", "de", defaults),
              "ich habe XXV bezahlt");
}

// Spoken French numbers arrive without hyphens from speech recognition: an unhyphenated compound is
// one number wherever the hyphenated form is, and separate numbers stay separate.
TEST_F(ItnChainsTest, FrenchCompoundNumbersWithoutHyphensAreOneNumber) {
    const NormalizeOptions defaults;
    const std::pair<const char*, const char*> cases[] = {
        // tens with units
        {"trente deux", "32"},
        {"quarante deux personnes", "42 personnes"},
        {"il y a cinquante neuf minutes", "il y a 59 min"},
        {"vingt deux", "22"},
        // "et un", "et onze"
        {"trente et un jours", "31 jours"},
        {"soixante et onze ans", "71 ans"},
        // soixante-dix to quatre-vingt-dix-neuf
        {"soixante dix", "70"},
        {"soixante dix sept", "77"},
        {"soixante seize invités", "76 invités"},
        {"quatre vingt", "80"},
        {"quatre vingts", "80"},
        {"quatre vingt un", "81"},
        {"quatre vingt douze pages", "92 pages"},
        {"quatre vingt dix neuf", "99"},
        {"dix sept", "17"},
        // hundreds
        {"cent trente deux", "132"},
        {"deux cent quarante deux euros", "242 €"},
        {"neuf cent quatre vingt dix neuf", "999"},
        // the hyphenated forms read the same
        {"quarante-deux personnes", "42 personnes"},
        {"soixante-dix-sept", "77"},
        // separate numbers stay apart
        {"deux trois", "deux trois"},
        {"cinq six personnes", "cinq six personnes"},
    };
    for (const auto& [spoken, written] : cases) {
        SCOPED_TRACE(spoken);
        EXPECT_EQ(normalize_sentence_lang_with_options(spoken, "fr", defaults), written);
    }
}

// In a sentence, a spoken number in an address is read whole and the mark after an address stays
// after it.
TEST_F(ItnChainsTest, AnAddressInASentenceTakesOnlyItsOwnWords) {
    const NormalizeOptions defaults;
    const struct {
        const char* language;
        const char* text;
        const char* expected;
    } cases[] = {
        {"en", "nineteen ninety five dot com", "1995.com"},
        {"en", "go to twenty five dot com.", "go to 25.com."},
        {"en", "go to example dot com, then call", "go to example.com, then call"},
        {"de", "info zwei und zwanzig at firma punkt de, danke", "info22@firma.de, danke"},
        {"fr", "vingt cinq at exemple point fr", "25@exemple.fr"},
        {"fr", "info arobase exemple point fr, merci", "info@exemple.fr, merci"},
        {"es", "juan treinta y cinco arroba ejemplo punto com, gracias", "juan35@ejemplo.com, gracias"},
        // The words of the sentence around the address stay words.
        {"de", "schreib an info at firma punkt de das ist ein ganz normaler satz",
         "schreib an info@firma.de das ist ein ganz normaler satz"},
        {"de", "info at firma punkt de. Danke", "info@firma.de. Danke"},
        {"es", "escribe a juan arroba ejemplo punto com y luego llama",
         "escribe a juan@ejemplo.com y luego llama"},
        {"fr", "écris à contact arobase exemple point fr merci", "écris à contact@exemple.fr merci"},
        {"en", "visit example dot com today", "visit example.com today"},
        {"en", "mail john at example dot com", "mail john@example.com"},
        {"en", "See Twenty Five Dot Com.", "See 25.Com."},
        // A number said before the name is the sentence's, not the start of the name.
        {"de", "drei info at firma punkt de", "drei info@firma.de"},
        {"es", "dos juan arroba ejemplo punto com", "dos juan@ejemplo.com"},
        {"fr", "deux contact arobase exemple point fr", "deux contact@exemple.fr"},
        {"en", "three info at example dot com", "3 info@example.com"},
        {"es", "visita veinte y dos doble ve doble ve doble ve punto sitio punto es",
         "visita 22 www.sitio.es"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize_sentence_lang_with_options(c.text, c.language, defaults), c.expected);
    }
}

// Digits said one by one after a century are numbers of their own, not the second half of a year.
TEST_F(ItnChainsTest, DigitsAfterACenturyMakeNoYear) {
    const NormalizeOptions defaults;
    const std::pair<const char*, const char*> cases[] = {
        {"twenty five six", "25 6"},
        {"in twenty one two we met", "in 21 2 we met"},
        {"nineteen oh five six", "1905 6"},
        {"in twenty twenty five we met", "in 2025 we met"},
    };
    for (const auto& [spoken, written] : cases) {
        SCOPED_TRACE(spoken);
        EXPECT_EQ(normalize_sentence_lang_with_options(spoken, "en", defaults), written);
    }
}

// A decimal before a scale word keeps the word, however large the scale and whether or not an
// integer comes before the point; the scale's value never joins the digits after the point.
TEST_F(ItnChainsTest, ADecimalBeforeAScaleWordKeepsTheWord) {
    const NormalizeOptions defaults;
    const std::pair<const char*, const char*> cases[] = {
        {"he paid two point five quintillion dollars", "he paid 2.5 quintillion dollars"},
        {"about two point five quadrillion stars", "about 2.5 quadrillion stars"},
        {"about point five million people", "about .5 million people"},
        {"two point five million dollars", "$2.5 million"},
    };
    for (const auto& [spoken, written] : cases) {
        SCOPED_TRACE(spoken);
        EXPECT_EQ(normalize_sentence_lang_with_options(spoken, "en", defaults), written);
    }
}

// A plural scale said without a count ("millions of people") stays a word.
TEST_F(ItnChainsTest, APluralScaleWithoutACountStaysAWord) {
    const NormalizeOptions defaults;
    const struct {
        const char* language;
        const char* text;
        const char* expected;
    } cases[] = {
        {"es", "millones de personas", "millones de personas"},
        {"es", "dos millones de personas", "2 millones de personas"},
        {"fr", "des millions de personnes", "des millions de personnes"},
        {"fr", "des milliards", "des milliards"},
        {"fr", "deux cents personnes", "200 personnes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize_sentence_lang_with_options(c.text, c.language, defaults), c.expected);
    }
}

// A French amount with a scale and "de" ("trois millions d'euros") takes the word it counts and no
// more: the words after it keep their case and go to their own readers.
TEST_F(ItnChainsTest, AFrenchScaleAmountLeavesTheWordsAfterIt) {
    const NormalizeOptions defaults;
    const std::pair<const char*, const char*> cases[] = {
        {"Il a gagné trois millions d'euros Hier à Paris", "Il a gagné 3 millions d'euros Hier à Paris"},
        {"deux millions de personnes et vingt chats", "2 millions de personnes et 20 chats"},
        {"trois millions d'euros et cinq euros", "3 millions d'euros et 5 €"},
    };
    for (const auto& [spoken, written] : cases) {
        SCOPED_TRACE(spoken);
        EXPECT_EQ(normalize_sentence_lang_with_options(spoken, "fr", defaults), written);
    }
}

// The single-span chain of vori_normalize: a lone "i" that is the pronoun is not glued to a number
// as a spelled letter would be.
TEST_F(ItnChainsTest, TheSingleSpanChainKeepsThePronounIApart) {
    const std::pair<const char*, const char*> cases[] = {
        {"i paid twenty five dollars", "i paid twenty five dollars"},
        {"I think model one a", "I think model1a"},
        {"model one a", "model1a"},
        {"i seven", "i7"},
        {"b two", "b2"},
    };
    for (const auto& [spoken, written] : cases) {
        SCOPED_TRACE(spoken);
        EXPECT_EQ(normalize_inner(spoken, false), written);
    }
}

// When the span walk rewrites nothing, French reads the whole text as one span: the chain on the
// whole text, on the text without its closing punctuation, then the two-word form. Spanish and
// German have no such fallback.
TEST_F(ItnChainsTest, FrenchFallsBackOnTheWholeTextWhenTheWalkRewritesNothing) {
    NormalizeOptions oneToken;
    oneToken.max_span_tokens = 1;
    struct Case {
        const char* text;
        const char* language;
        NormalizeOptions options;
        const char* expected;
    };
    const Case cases[] = {
        // Spans of one token cannot hold the time; the whole text does.
        {"deux heures", "fr", oneToken, "2 h"},
        {"  deux heures. ", "fr", oneToken, "2 h."},
        {"dos horas", "es", oneToken, "dos horas"},
        {"zwei uhr", "de", oneToken, "zwei uhr"},
        // Nothing to rewrite anywhere: the walk's own tidy output stands.
        {" bonjour   le  monde ", "fr", {}, "bonjour le monde"},
        // The number and word pair: above nine only.
        {"trente chats", "fr", {}, "30 chats"},
        {"cinq chats", "fr", {}, "cinq chats"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + ": " + c.text);
        EXPECT_EQ(normalize_sentence_lang_with_options(c.text, c.language, c.options), c.expected);
    }
    // A custom rule for the whole text counts as a rewrite of the whole text.
    custom_rules::add_rule("a b c", "ABC");
    NormalizeOptions twoTokens;
    twoTokens.max_span_tokens = 2;
    EXPECT_EQ(normalize_sentence_lang_with_options("a b c", "fr", twoTokens), "ABC");
    EXPECT_EQ(normalize_sentence_lang_with_options("a b c", "es", twoTokens), "a b c");
}

TEST_F(ItnChainsTest, WholeTextLanguagesRunTheirRewriters) {
    const NormalizeOptions defaults;
    EXPECT_EQ(normalize_sentence_lang_with_options("  二十五  ", "ja", defaults), "25");
    EXPECT_EQ(normalize_sentence_lang_with_options("二十五", "zh", defaults), "25");
    // Hindi numbers come out in Devanagari digits, and precomposed nukta letters stay precomposed
    // around the rewrite.
    EXPECT_EQ(normalize_sentence_lang_with_options("\u095E\u094B\u0928 पच्चीस", "hi", defaults),
              "\u095E\u094B\u0928 २५");
}

}  // namespace
}  // namespace vori
