/*
 * Pins down how tokens become timed words and how the rescoring settings behave. The token cases
 * compare whole WordTiming values, so text, times, token range and confidence are checked
 * together. The settings cases cover the scaling of the boost by token count, the text names of
 * two enums, and a default configuration that stays as first read while the getter behind one of
 * its values follows the environment.
 */
#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using R = VocabularyRescorer;
const std::string mark = "\u2581";

TokenTiming token(std::string text, double start, double end, float confidence = 0.9f) {
    return TokenTiming(std::move(text), 0, start, end, confidence);
}

// "Hello" takes its start from its first token, its end from its last, and the half-open token
// range {0, 2}.
TEST(VocabularyRescorerWordTimingsTest, GroupsTokensIntoWords) {
    const auto words = R::buildWordTimings(
        {token(mark + "Hel", 0.0, 0.2), token("lo", 0.2, 0.4), token(mark + "world", 0.5, 0.9)});
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], (R::WordTiming{"Hello", 0.0, 0.4, IndexRange{0, 2}, 0.9f}));
    EXPECT_EQ(words[1], (R::WordTiming{"world", 0.5, 0.9, IndexRange{2, 3}, 0.9f}));
}

TEST(VocabularyRescorerWordTimingsTest, SkippedTokensAndBareMarks) {
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<R::WordTiming> words;
    };
    // A token range must be an unbroken run: with a blank at index 1, "Hello" still spans 0 to 3 s
    // but has no range. Confidence is the minimum over the word's tokens, leaving out punctuation,
    // and a NaN gives way to 0.7.
    const Case cases[] = {
        {"blank inside a word breaks its token range",
         {token(mark + "Hel", 0, 1), token("<blank>", 1, 2), token("lo", 2, 3)},
         {{"Hello", 0, 3, std::nullopt, 0.9f}}},
        {"a bare mark opens an empty word the next piece replaces",
         {token(mark, 0, 1), token("Hi", 1, 2)},
         {{"Hi", 1, 2, IndexRange{1, 2}, 0.9f}}},
        {"pad between words",
         {token(mark + "Hi", 0, 1), token("<pad>", 1, 2), token(mark + "there", 2, 3)},
         {{"Hi", 0, 1, IndexRange{0, 1}, 0.9f}, {"there", 2, 3, IndexRange{2, 3}, 0.9f}}},
        {"first token without a mark starts the first word; a space marks a word too",
         {token("Hi", 0, 1), token(" you", 1, 2)},
         {{"Hi", 0, 1, IndexRange{0, 1}, 0.9f}, {"you", 1, 2, IndexRange{1, 2}, 0.9f}}},
        {"punctuation alone has no confidence",
         {token(mark, 0, 1, 0.5f), token(",", 1, 2, 0.2f)},
         {{",", 1, 2, IndexRange{1, 2}, std::nullopt}}},
        {"punctuation does not lower the word's confidence",
         {token(mark + "A", 0, 1, 0.9f), token(",", 1, 2, 0.2f)},
         {{"A,", 0, 2, IndexRange{0, 2}, 0.9f}}},
        {"NaN confidences never become the minimum",
         {token(mark + "A", 0, 1, std::numeric_limits<float>::quiet_NaN()), token("b", 1, 2, 0.7f)},
         {{"Ab", 0, 2, IndexRange{0, 2}, 0.7f}}},
        {"blank-only words are dropped", {token(mark + " ", 0, 1), token("<blank>", 1, 2)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(R::buildWordTimings(c.tokens), c.words);
    }
    EXPECT_TRUE(R::buildWordTimings({}).empty());
}

TEST(VocabularyRescorerConfigTest, AdaptiveBoostScalesWithTokenCount) {
    R::Config config;  // pivot 1, reference 3
    EXPECT_FLOAT_EQ(config.adaptiveCbw(4.5f, 1), 4.5f);
    EXPECT_FLOAT_EQ(config.adaptiveCbw(4.5f, 3), 4.5f);
    // Six tokens are one doubling of the reference 3 and twelve are two: 4.5 * 1.3 = 5.85 and 4.5
    // * 1.6 = 7.2.
    EXPECT_FLOAT_EQ(config.adaptiveCbw(4.5f, 6), 5.85f);
    EXPECT_FLOAT_EQ(config.adaptiveCbw(4.5f, 12), 7.2f);

    config.shortTermCbwTaperPivot = 3;
    // Below the pivot the boost shrinks with the square of n / 3, so 2 tokens give 4.5 * 4/9 =
    // 2.0. A count of 0 gives the same as 1.
    EXPECT_FLOAT_EQ(config.adaptiveCbw(4.5f, 0), 0.5f);
    EXPECT_FLOAT_EQ(config.adaptiveCbw(4.5f, 1), 0.5f);
    EXPECT_FLOAT_EQ(config.adaptiveCbw(4.5f, 2), 2.0f);
    EXPECT_FLOAT_EQ(config.adaptiveCbw(4.5f, 3), 4.5f);

    config.useAdaptiveThresholds = false;
    // The pivot of 3 is still set but has no effect with scaling off, so the value comes back
    // exactly.
    for (std::int64_t n : {0, 1, 2, 6, 12}) EXPECT_EQ(config.adaptiveCbw(4.5f, n), 4.5f);
}

TEST(VocabularyRescorerConfigTest, RawValuesRoundTrip) {
    for (auto origin : {R::CandidateOrigin::wordCentric, R::CandidateOrigin::termCentricSingleWord,
                        R::CandidateOrigin::termCentricMultiWord, R::CandidateOrigin::spotterRescue}) {
        EXPECT_EQ(R::candidateOrigin(R::rawValue(origin)), origin);
    }
    EXPECT_EQ(R::rawValue(R::CandidateOrigin::spotterRescue), "spotterRescue");
    // Lookup is case-sensitive and gives no value for text it does not know.
    EXPECT_FALSE(R::candidateOrigin("WordCentric"));
    EXPECT_EQ(R::legacyApplicationOutcome("supersededByOverlap"),
              R::LegacyApplicationOutcome::supersededByOverlap);
    EXPECT_FALSE(R::legacyApplicationOutcome("applied "));
}

}  // namespace
}  // namespace aurelon

#include "aurelon/asr/parakeet/vocabulary/ContextBiasingConstants.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

TEST(VocabularyRescorerConfigTest, DefaultIsFrozenAtFirstUseWhileTheGetterFollowsTheEnvironment) {
    // Read before the variable changes, so the frozen default exists by then. The override picks 5
    // or 6, whichever differs from the frozen pivot, so the last check compares two different
    // numbers.
    const auto before = VocabularyRescorer::Config::defaultConfig();
    EXPECT_TRUE(before.useAdaptiveThresholds);
    EXPECT_EQ(before.referenceTokenCount, 3);
    EXPECT_TRUE(before.confidentWordBiasGate);
    ::testing::ScopedEnvironment pivot("AUREL_CBW_TAPER_PIVOT",
                                       before.shortTermCbwTaperPivot == 5 ? "6" : "5");
    EXPECT_EQ(VocabularyRescorer::Config::defaultConfig(), before);
    EXPECT_NE(ContextBiasingConstants::defaultShortTermCbwTaperPivot(), before.shortTermCbwTaperPivot);
}

}  // namespace
}  // namespace aurelon
