#include "aurelon/itn/TextNormalizer.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

class TextNormalizerTest : public ::testing::Test {
protected:
    void SetUp() override { normalizer.clearRules(); }
    void TearDown() override { normalizer.clearRules(); }

    TextNormalizer normalizer;
};

TEST_F(TextNormalizerTest, MasksOnlyWordsUsedAsOrdinaryWords) {
    // A single word is never masked, and a text without any of the words is passed on untouched.
    auto single = TextNormalizer::maskAmbiguousWords("period");
    EXPECT_EQ(single.masked, "period");
    EXPECT_TRUE(single.restore.empty());
    auto plain = TextNormalizer::maskAmbiguousWords("no  such   words ");
    EXPECT_EQ(plain.masked, "no  such   words ");

    // Once one of the words is present the text is re-joined with single spaces, masked or not.
    auto dictated = TextNormalizer::maskAmbiguousWords("see you  soon period");
    EXPECT_EQ(dictated.masked, "see you soon period");
    EXPECT_TRUE(dictated.restore.empty());

    // Two masked words take consecutive placeholders even when they are the same word; the tag of a
    // repeated word is read where its text first occurs.
    auto twice = TextNormalizer::maskAmbiguousWords("add a dash then Dash again dash");
    EXPECT_EQ(twice.masked, "add a \uE000 then Dash again \uE001");
    ASSERT_EQ(twice.restore.size(), 2u);
    EXPECT_EQ(twice.restore[0], std::make_pair(char32_t(0xE000), std::string("dash")));
    EXPECT_EQ(twice.restore[1], std::make_pair(char32_t(0xE001), std::string("dash")));

    // The first occurrence may lie inside a longer word: "dot" is read inside "dotted".
    auto inside = TextNormalizer::maskAmbiguousWords("the dotted line ends in a dot");
    EXPECT_EQ(inside.masked, "the dotted line ends in a \uE000");
}

TEST_F(TextNormalizerTest, PlaceholdersNeverCollideWithTheInput) {
    const std::string text = "keep \uE000 and \uE001 but the dash goes";
    auto mask = TextNormalizer::maskAmbiguousWords(text);
    EXPECT_EQ(mask.masked, "keep \uE000 and \uE001 but the \uE002 goes");
    EXPECT_EQ(TextNormalizer::restore(mask.masked, mask), text);
    EXPECT_EQ(normalizer.normalizeSentence(text), text);
}

TEST_F(TextNormalizerTest, MaskedWordsAreHiddenFromTheTaggers) {
    normalizer.addRule("dash", "-");
    // Dictated as a mark: the rule sees it. Used as a noun: it is masked and comes back as written.
    EXPECT_EQ(normalizer.normalizeSentence("alpha dash beta"), "alpha - beta");
    EXPECT_EQ(normalizer.normalizeSentence("add a dash of salt"), "add a dash of salt");
    EXPECT_EQ(normalizer.normalizeSentence("add a dash of salt", 4), "add a dash of salt");
    EXPECT_EQ(normalizer.normalizeSentence("add a dash of salt", 4, true), "add a dash of salt");
    // "period" alone is passed unmasked.
    normalizer.addRule("period", ".");
    EXPECT_EQ(normalizer.normalizeSentence("period"), ".");
}

TEST_F(TextNormalizerTest, SpokenPunctuationStaysAWordWhereTheSentenceUsesItAsOne) {
    // The mark keeps the spacing the spoken word had.
    EXPECT_EQ(normalizer.normalizeSentence("see you soon period"), "see you soon .");
    EXPECT_EQ(normalizer.normalizeSentence("during the period of growth"), "during the period of growth");
    // Without masking the library itself would take the word for the mark.
    EXPECT_EQ(normalizer.normalize("period"), ".");
}

struct FakeResult {
    std::string text;
    float confidence = 0;
    std::optional<int> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
};

TEST_F(TextNormalizerTest, RewritesARecognitionResult) {
    normalizer.addRule("open ai", "OpenAI");
    const FakeResult changed{"I like open ai", 0.9f, 42, std::vector<std::string>{"x"}};
    const FakeResult rewritten = normalizer.normalize(changed);
    EXPECT_EQ(rewritten.text, "I like OpenAI");
    EXPECT_EQ(rewritten.performanceMetrics, std::nullopt);
    EXPECT_EQ(rewritten.confidence, 0.9f);
    EXPECT_EQ(rewritten.ctcDetectedTerms, changed.ctcDetectedTerms);

    const FakeResult same{"nothing here", 0.5f, 7, std::nullopt};
    const FakeResult kept = normalizer.normalize(same);
    EXPECT_EQ(kept.text, "nothing here");
    EXPECT_EQ(kept.performanceMetrics, 7);
}

TEST_F(TextNormalizerTest, ATextHoldingANulComesBackWholeAndMakesNoRule) {
    // The library reads each argument up to its first NUL, so what follows would be lost.
    const std::string text("one two\0three four", 18);
    EXPECT_EQ(normalizer.normalize(text), text);
    EXPECT_EQ(normalizer.normalizeSentence(text), text);
    EXPECT_EQ(normalizer.normalizeSentence(text, 4), text);
    EXPECT_EQ(normalizer.normalizeSentence(text, 4, true), text);
    EXPECT_EQ(normalizer.tnNormalize(text), text);
    EXPECT_EQ(normalizer.tnNormalizeSentence(text), text);
    EXPECT_EQ(normalizer.normalize(FakeResult{text, 0.5f, 7, std::nullopt}).text, text);

    // A rule would be made for, or removed from, the text before the NUL.
    normalizer.addRule(std::string("open\0ai", 7), "OpenAI");
    normalizer.addRule("open", std::string("Open\0AI", 7));
    EXPECT_EQ(normalizer.ruleCount(), 0);
    normalizer.addRule("open", "Open");
    EXPECT_FALSE(normalizer.removeRule(std::string("open\0ai", 7)));
    EXPECT_EQ(normalizer.ruleCount(), 1);
}

TEST_F(TextNormalizerTest, FallsBackToTheInputAndForwardsTheRules) {
    const std::string invalid = "bad \xC3";
    EXPECT_EQ(normalizer.normalize(invalid), invalid);
    EXPECT_EQ(normalizer.normalizeSentence(invalid), invalid);
    EXPECT_EQ(normalizer.tnNormalize(invalid), invalid);
    EXPECT_EQ(normalizer.tnNormalizeSentence(invalid), invalid);
    EXPECT_EQ(normalizer.tnNormalize("  words  "), "words");

    EXPECT_FALSE(normalizer.removeRule("absent"));
    normalizer.addRule("a", "b");
    EXPECT_EQ(normalizer.ruleCount(), 1);
    EXPECT_TRUE(normalizer.removeRule("A"));
    EXPECT_EQ(normalizer.ruleCount(), 0);
    EXPECT_EQ(normalizer.version(), "0.3.4");
    EXPECT_TRUE(TextNormalizer::shared().isNativeAvailable());
    EXPECT_TRUE(TextNormalizer::shared().isTnAvailable());
}

}  // namespace
}  // namespace aurelon
