/*
 * Exercises the text half of the vocabulary rescorer: scoring, normalising, deriving term forms,
 * copying capitals, and mapping words to byte ranges. Nearly every check calls a static function
 * on literals and compares exact values, so the expected results double as a specification of the
 * edge cases. One test builds a rescorer with null first and last arguments, because it looks only
 * at the forms prepared from the vocabulary.
 */
#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"

namespace aurelon {
namespace {

using R = VocabularyRescorer;
using Forms = std::vector<R::NormalizedForm>;
using Ranges = std::vector<std::optional<IndexRange>>;

TEST(VocabularyRescorerTextTest, StringSimilarity) {
    // Case is folded before comparing, so an exact 1 is reached despite the capital.
    EXPECT_EQ(R::stringSimilarity("kestrel", "Kestrel"), 1.0f);
    // Two empty texts count as equal; the longer length is 0 here and cannot serve as a divisor.
    EXPECT_EQ(R::stringSimilarity("", ""), 1.0f);
    EXPECT_EQ(R::stringSimilarity("", "abc"), 0.0f);
    // One substitution in four characters: 1 - 1/4 = 0.75, which a float holds exactly.
    EXPECT_EQ(R::stringSimilarity("card", "cart"), 0.75f);
    EXPECT_EQ(R::stringSimilarity("caf\u00E9", "CAFE\u0301"), 1.0f);  // one character each way
    // One deletion against a longer length of 3. The expected value is written as the same float
    // expression because two thirds has no exact float and EXPECT_EQ allows no tolerance.
    EXPECT_EQ(R::stringSimilarity("a b", "ab"), 1.0f - 1.0f / 3.0f);  // blanks count
}

TEST(VocabularyRescorerTextTest, NormalizeForSimilarity) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Full stops vanish without leaving a gap, while a straight apostrophe and a hyphen survive.
    // Tabs and line breaks act as blanks and runs of them shrink to one, but a no-break space is
    // dropped, which joins its neighbours.
    const Case cases[] = {
        {"  Hello,  World\t", "hello world"},
        {"o.k.", "ok"},
        {"Kestrel\u2019s", "kestrels"},  // the typographic apostrophe is dropped
        {"Kestrel's e-mail", "kestrel's e-mail"},
        {"a\r\nb", "a b"},
        {"x\u00A0y", "xy"},
        {"", ""},
        {"\u00C9COLE 42", "\u00E9cole 42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(R::normalizeForSimilarity(c.in), c.out);
    }
}

TEST(VocabularyRescorerTextTest, WordBoundaryPieces) {
    EXPECT_TRUE(isWordBoundary("\u2581the"));
    EXPECT_TRUE(isWordBoundary(" the"));
    EXPECT_FALSE(isWordBoundary("the"));
    EXPECT_FALSE(isWordBoundary(""));
    EXPECT_EQ(stripWordBoundaryPrefix("\u2581the"), "the");
    EXPECT_EQ(stripWordBoundaryPrefix(" the"), "the");
    EXPECT_EQ(stripWordBoundaryPrefix("the"), "the");
}

TEST(VocabularyRescorerTextTest, NormalizedFormsKeepTheFirstOfEachNormalisedText) {
    // Each form holds the normalised text, its word count and the alias as written, with no alias
    // for the term's own text. "new york" repeats the term and "N.Y.C." repeats "nyc", so both are
    // dropped, and "!!" has nothing left after normalising.
    EXPECT_EQ(R::normalizedForms("New York", {"new york", "NYC", "N.Y.C.", "!!", "Big Apple"}),
              (Forms{{"new york", 2, std::nullopt}, {"nyc", 1, "NYC"}, {"big apple", 2, "Big Apple"}}));
}

TEST(VocabularyRescorerTextTest, TermsDifferingInCaseShareAliases) {
    const CustomVocabularyContext vocabulary{
        {CustomVocabularyTerm("Kestrel", {}, std::vector<std::string>{"kestral"}),
         CustomVocabularyTerm("kestrel", {}, std::vector<std::string>{"kessel"}),
         CustomVocabularyTerm("Osprey")}};
    const auto forms = R::prepareNormalizedForms(vocabulary);
    // The two spellings of the term share one key, so their aliases are pooled in vocabulary order
    // behind the single form "kestrel".
    EXPECT_EQ(forms.at(R::termFormKey(vocabulary.terms[0])),
              (Forms{{"kestrel", 1, std::nullopt}, {"kestral", 1, "kestral"}, {"kessel", 1, "kessel"}}));
    EXPECT_EQ(forms.at(R::termFormKey(vocabulary.terms[2])), (Forms{{"osprey", 1, std::nullopt}}));

    const R rescorer(nullptr, vocabulary, R::Config{}, nullptr);
    EXPECT_EQ(rescorer.buildNormalizedForms(vocabulary.terms[1]),
              forms.at(R::termFormKey(vocabulary.terms[1])));
    // A term outside the vocabulary still picks up the aliases of its case variants.
    EXPECT_EQ(rescorer.buildNormalizedForms(CustomVocabularyTerm("KESTREL")),
              (Forms{{"kestrel", 1, std::nullopt}, {"kestral", 1, "kestral"}, {"kessel", 1, "kessel"}}));
    EXPECT_TRUE(rescorer.vocabularyNormalizedSet().count("kessel"));
    // Four distinct texts: kestrel, kestral, kessel and osprey.
    EXPECT_EQ(rescorer.vocabularyNormalizedSet().size(), 4u);
}

TEST(VocabularyRescorerTextTest, PreserveCapitalization) {
    EXPECT_EQ(R::preserveCapitalization("Castrol", "kestrel"), "Kestrel");
    // Only the first letter is raised; an original in full capitals does not capitalise the whole
    // replacement.
    EXPECT_EQ(R::preserveCapitalization("CASTROL", "kestrel bay"), "Kestrel bay");
    EXPECT_EQ(R::preserveCapitalization("castrol", "kestrel"), "kestrel");
    // A leading digit has no upper case, so the text stays as it is.
    EXPECT_EQ(R::preserveCapitalization("Castrol", "3com"), "3com");
    EXPECT_EQ(R::preserveCapitalization("Castrol", "iPhone"), "IPhone");
    EXPECT_EQ(R::preserveCapitalization("\u00C9cole", "\u00E9cole"), "\u00C9cole");
    EXPECT_EQ(R::preserveCapitalization("", "kestrel"), "kestrel");
}

TEST(VocabularyRescorerTextTest, SubstringByUtf8Range) {
    const std::string text = "caf\u00E9 ok";  // é takes bytes 3 and 4
    EXPECT_EQ(R::substring(text, {0, 5}), "caf\u00E9");
    EXPECT_EQ(R::substring(text, {6, 8}), "ok");
    EXPECT_FALSE(R::substring(text, {0, 4}));  // inside é
    // Negative, reversed and overlong ranges give nothing. The text is 8 bytes long, so the empty
    // range at 8 is still valid and gives an empty text, not a missing one.
    EXPECT_FALSE(R::substring(text, {-1, 2}));
    EXPECT_FALSE(R::substring(text, {3, 2}));
    EXPECT_FALSE(R::substring(text, {0, 9}));
    EXPECT_EQ(R::substring(text, {8, 8}), "");
}

TEST(VocabularyRescorerTextTest, AlignsWordsToTheirLexicalByteRanges) {
    // Ranges are half-open and leave out edge punctuation: the comma at byte 5 belongs to no word,
    // so the first range ends at 5 and the next starts at 7.
    EXPECT_EQ(R::alignBaseWordsToUTF8Ranges("Hello, world", {"Hello,", "world"}),
              (Ranges{IndexRange{0, 5}, IndexRange{7, 12}}));
    EXPECT_EQ(R::alignBaseWordsToUTF8Ranges("\"Quoted,\" text", {"\"Quoted,\"", "text"}),
              (Ranges{IndexRange{1, 7}, IndexRange{10, 14}}));
    // A question mark is not a safe edge, so that word gets no range.
    EXPECT_EQ(R::alignBaseWordsToUTF8Ranges("Why? Because", {"Why?", "Because"}),
              (Ranges{std::nullopt, IndexRange{5, 12}}));
    // A lone hyphen fits either hyphen: ambiguous.
    EXPECT_EQ(R::alignBaseWordsToUTF8Ranges("--", {"-"}), (Ranges{std::nullopt}));
    // A word left over at the end of the text: no alignment.
    EXPECT_EQ(R::alignBaseWordsToUTF8Ranges("one two three", {"one", "two"}),
              (Ranges{std::nullopt, std::nullopt}));
    // An empty word voids the ranges of all words, including "one", which could have been placed.
    EXPECT_EQ(R::alignBaseWordsToUTF8Ranges("one  two", {"one", ""}), (Ranges{std::nullopt, std::nullopt}));
    EXPECT_TRUE(R::alignBaseWordsToUTF8Ranges("text", {}).empty());
    // Words separated by several blanks and surrounded by punctuation.
    EXPECT_EQ(R::alignBaseWordsToUTF8Ranges("  (one)   $5 ", {"(one)", "$5"}),
              (Ranges{std::nullopt, IndexRange{10, 12}}));
}

}  // namespace
}  // namespace aurelon
