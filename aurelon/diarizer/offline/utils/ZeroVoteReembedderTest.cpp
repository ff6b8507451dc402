#include "aurelon/diarizer/offline/utils/ZeroVoteReembedder.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using Range = ZeroVoteReembedder::FrameRange;
using Ranges = std::vector<Range>;

std::vector<std::vector<double>> zeroSums(std::size_t frames, std::size_t clusters = 2) {
    return std::vector<std::vector<double>>(frames, std::vector<double>(clusters, 0.0));
}

TEST(ZeroVoteReembedderTest, RunsOfSingleSpeakerFramesNoClusterClaims) {
    const std::vector<std::int64_t> counts{1, 1, 1, 0, 1, 1};
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts, zeroSums(6), 0.5, 0.0), (Ranges{{0, 3}, {4, 6}}));
    // 1.5 s survives a 1.2 s minimum, 1.0 s does not.
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts, zeroSums(6), 0.5, 1.2), (Ranges{{0, 3}}));
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts, zeroSums(6), 0.5, 1.0), (Ranges{{0, 3}, {4, 6}}));

    // Two speakers, or one cluster claiming the frame (a NaN claims it too), break a run; an empty
    // row of sums counts as all zero.
    auto sums = zeroSums(7);
    sums[3] = {0.0, 0.2};
    sums[5] = {std::nan(""), 0.0};
    sums[6] = {};
    EXPECT_EQ(ZeroVoteReembedder::detectRuns({1, 2, 1, 1, 1, 1, 1}, sums, 0.1, 0.0),
              (Ranges{{0, 1}, {2, 3}, {4, 5}, {6, 7}}));

    // Only the frames both arrays cover count, and a run reaching the last of them closes there.
    EXPECT_EQ(ZeroVoteReembedder::detectRuns({0, 1, 1, 1, 1}, zeroSums(3), 1.0, 0.0), (Ranges{{1, 3}}));

    // A frame duration that is not positive gives nothing; so does an empty input.
    EXPECT_TRUE(ZeroVoteReembedder::detectRuns(counts, zeroSums(6), 0.0, 0.0).empty());
    EXPECT_TRUE(ZeroVoteReembedder::detectRuns(counts, zeroSums(6), std::nan(""), 0.0).empty());
    EXPECT_TRUE(ZeroVoteReembedder::detectRuns({}, zeroSums(6), 0.5, 0.0).empty());
}

TEST(ZeroVoteReembedderTest, TheRunGoesToTheCentroidOfHighestCosine) {
    const std::vector<std::vector<double>> axes{{1, 0}, {0, 1}};
    const auto chosen = ZeroVoteReembedder::assignment({0.6, 0.8}, axes);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->clusterIndex, 1);
    ASSERT_EQ(chosen->cosines.size(), 2u);
    EXPECT_DOUBLE_EQ(chosen->cosines[0], 0.6);
    EXPECT_DOUBLE_EQ(chosen->cosines[1], 0.8);

    // Scale does not matter; equal cosines go to the lower index; negative cosines still assign.
    const auto tie = ZeroVoteReembedder::assignment({3, 3}, {{2, 0}, {0, 2}});
    ASSERT_TRUE(tie.has_value());
    EXPECT_EQ(tie->clusterIndex, 0);
    const auto opposite = ZeroVoteReembedder::assignment({-1, 0}, {{1, 0.1}, {1, 0}});
    ASSERT_TRUE(opposite.has_value());
    EXPECT_EQ(opposite->clusterIndex, 0);
    EXPECT_LT(opposite->cosines[0], 0);
}

TEST(ZeroVoteReembedderTest, AnyUnusableCentroidOrEmbeddingGivesNoAssignment) {
    const double inf = std::numeric_limits<double>::infinity();
    // A zero centroid (cosine NaN) or a centroid of another length spoils the whole answer, even
    // next to a valid one.
    EXPECT_FALSE(ZeroVoteReembedder::assignment({0.6, 0.8}, {{1, 0}, {0, 0}}).has_value());
    EXPECT_FALSE(ZeroVoteReembedder::assignment({0.6, 0.8}, {{1, 0}, {1, 0, 0}}).has_value());
    EXPECT_FALSE(ZeroVoteReembedder::assignment({0.6, 0.8}, {{1, 0}, {inf, 1}}).has_value());
    EXPECT_FALSE(ZeroVoteReembedder::assignment({0, 0}, {{1, 0}}).has_value());
    EXPECT_FALSE(ZeroVoteReembedder::assignment({std::nan(""), 1}, {{1, 0}}).has_value());
    EXPECT_FALSE(ZeroVoteReembedder::assignment({inf, 1}, {{1, 0}}).has_value());
    EXPECT_FALSE(ZeroVoteReembedder::assignment({}, {{1, 0}}).has_value());
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 0}, {}).has_value());
}

}  // namespace
}  // namespace aurelon
