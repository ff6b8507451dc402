#include "aurelon/asr/parakeet/ctc/CtcDPAlgorithm.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

constexpr float NEG = CtcDPAlgorithm::negativeInfinityScore;
using Hit = CtcDPAlgorithm::Hit;

TEST(CtcDPAlgorithmTest, TerminalStatesMatchAHandComputedAlignment) {
    // Ids 0 and 1, blank 2; keyword [0, 1].
    const CtcLogProbMatrix frames{{-1, -5, -0.5f}, {-5, -1, -3}, {-4, -4, -0.2f}};
    const auto states = CtcDPAlgorithm::terminalStates(frames, {0, 1}, 2);
    // t = 1: nothing complete. t = 2: 0 at frame 0, 1 at frame 1 (skip over the blank): -1 + -1.
    // t = 3: that alignment plus a trailing blank (-2.2) beats 1 held for two frames (-6).
    EXPECT_EQ(states.scores, (std::vector<float>{NEG, NEG, -2.0f, -2.2f}));
    EXPECT_EQ(states.starts, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(states.ends, (std::vector<int>{0, 0, 2, 2}));

    // Normalised by the 2 real tokens: -1 at t = 2 is the local maximum.
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(frames, {0, 1}, -10, false, 2),
              (std::vector<Hit>{{-1.0f, 0, 2}}));
    // No position reaches -0.5; the best (-1) is below the threshold too.
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(frames, {0, 1}, -0.5f, false, 2).empty());
    // An empty keyword scores 0 everywhere and finds nothing; too few frames find nothing.
    EXPECT_EQ(CtcDPAlgorithm::terminalStates(frames, {}, 2).scores, (std::vector<float>{0, 0, 0, 0}));
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(frames, {}, -100, true, 2).empty());
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(frames, {0, 1, 0, 1}, -100, true, 2).empty());
}

TEST(CtcDPAlgorithmTest, EqualNeighboursNeedABlankBetweenThem) {
    const std::vector<float> row{-1, -1, -1, -1, -1, -1, -1, -1};  // blank 7
    const CtcLogProbMatrix two(2, row), three(3, row);
    EXPECT_LE(CtcDPAlgorithm::terminalStates(two, {5, 5}, 7).scores[2], NEG);
    EXPECT_EQ(CtcDPAlgorithm::terminalStates(three, {5, 5}, 7).scores[3], -3.0f);  // 5, blank, 5
    EXPECT_EQ(CtcDPAlgorithm::terminalStates(two, {5, 7 - 1}, 7).scores[2], -2.0f);
}

TEST(CtcDPAlgorithmTest, WildcardsMatchAnythingForFree) {
    const CtcLogProbMatrix frames(4, std::vector<float>{-3, -2, -1});
    const auto states = CtcDPAlgorithm::terminalStates(frames, {-1}, 2);
    EXPECT_EQ(states.scores, (std::vector<float>{NEG, 0, 0, 0, 0}));
    EXPECT_EQ(states.starts, (std::vector<int>{0, 0, 0, 0, 0}));
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(frames, {-1}, 0, true, 2), (std::vector<Hit>{{0, 0, 4}}));
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({3, -1, 4}), 2);
    // [0, wildcard, 1] over frames 0 / anything / 1, divided by 2 real tokens.
    const CtcLogProbMatrix spelled{{-0.5f, -9, -9}, {-9, -9, -9}, {-9, -0.5f, -9}};
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(spelled, {0, -1, 1}, -10, true, 2),
              (std::vector<Hit>{{-0.5f, 0, 3}}));
}

TEST(CtcDPAlgorithmTest, IdsOutsideTheRowAreImpossibleAndBlanksOutsideAreFree) {
    const CtcLogProbMatrix frames(3, std::vector<float>{-1, -2});
    for (float score : CtcDPAlgorithm::terminalStates(frames, {5}, 1).scores) EXPECT_LE(score, NEG / 2);
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(frames, {5}, -1e30f, true, 1).empty());
    // Blank 9 is beyond the rows: blank frames cost nothing, so [0, 0] scores -1 + 0 + -1.
    EXPECT_EQ(CtcDPAlgorithm::terminalStates(frames, {0, 0}, 9).scores[3], -2.0f);
}

TEST(CtcDPAlgorithmTest, LocalMaximaPickTheLastOfAPlateau) {
    // Keyword [0] (blank 1): the score of position t is frame t-1's log-probability of token 0 as
    // long as the blank is impossible, so the frames write the score curve directly.
    auto curve = [](std::vector<float> values) {
        CtcLogProbMatrix frames;
        for (float v : values) frames.push_back({v, NEG});
        return frames;
    };
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(curve({-12, -9, -8, -8, -10}), {0}, -100, false, 1),
              (std::vector<Hit>{{-8, 3, 4}}));
    // Position N (= 1) qualifies when its right neighbour is lower; position T when the left is not higher.
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(curve({-5, -7, -6}), {0}, -100, false, 1),
              (std::vector<Hit>{{-5, 0, 1}, {-6, 2, 3}}));
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(curve({-5, -7, -6}), {0}, -5.5f, false, 1),
              (std::vector<Hit>{{-5, 0, 1}}));
    // A flat curve has no local maximum but its last position; a rising one only its end.
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(curve({-4, -4, -4}), {0}, -100, false, 1),
              (std::vector<Hit>{{-4, 2, 3}}));
}

TEST(CtcDPAlgorithmTest, OverlappingHitsMerge) {
    // Keyword [0, 1] (blank 2) said twice: frames 0-1 and 2-3 touch (end 2 = start 2), 6-7 is apart.
    const std::vector<float> zero{-0.1f, -9, -9}, one{-9, -0.1f, -9}, blank{-9, -9, -0.1f};
    const CtcLogProbMatrix frames{zero, one, zero, one, blank, blank, zero, one, blank};
    const auto apart = CtcDPAlgorithm::ctcWordSpotMultiple(frames, {0, 1}, -5, false, 2);
    ASSERT_EQ(apart.size(), 3u);
    EXPECT_EQ(apart[0].endFrame, 2);
    EXPECT_EQ(apart[1].startFrame, 2);
    const auto merged = CtcDPAlgorithm::ctcWordSpotMultiple(frames, {0, 1}, -5, true, 2);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].startFrame, 0);  // equal scores: the earlier start stays
    EXPECT_EQ(merged[0].endFrame, 4);
    EXPECT_EQ(merged[1], (Hit{apart[2]}));
}

}  // namespace
}  // namespace aurelon
