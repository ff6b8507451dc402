/*
 * Checks how speaker bounds are resolved and how VBxClustering::applyConstraints then enforces
 * them. The first test runs resolve over a table and compares both the result and the log text.
 * The others build a VBxOutput by hand, pass it through applyConstraints with chosen bounds, and
 * check which of the two speaker counts triggered k-means, which count it was sent to, and which
 * fields survived. Log lines are compared literally, so rewording a message in the code breaks
 * these tests.
 */
#include "aurelon/diarizer/offline/clustering/SpeakerCountConstraints.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/diarizer/offline/clustering/KMeansClustering.h"
#include "aurelon/diarizer/offline/clustering/VBxClustering.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

using Constraints = SpeakerCountConstraints;
using Rows = std::vector<std::vector<double>>;

TEST(SpeakerCountConstraintsTest, ResolvesCountsIntoConsistentBounds) {
    testing::LogCapture logs;
    struct Case {
        std::int64_t embeddings;
        std::optional<std::int64_t> exact, min, max;
        Constraints expected;
        const char* debugLine;
    };
    // The first row asks for more speakers than there are embeddings (8 from 5), and the third has
    // no embeddings at all, which must still give 1 rather than 0.
    const Case cases[] = {
        {5, 8, std::nullopt, std::nullopt, {5, 5, 5}, "Resolved constraints: numSpeakers=5, min=5, max=5"},
        {10, std::nullopt, 4, 2, {2, 2, 2}, "Resolved constraints: numSpeakers=2, min=2, max=2"},
        {0,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {1, 1, 1},
         "Resolved constraints: numSpeakers=1, min=1, max=1"},
        {10,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {std::nullopt, 1, 10},
         "Resolved constraints: numSpeakers=nil, min=1, max=10"},
        {10,
         std::nullopt,
         3,
         std::nullopt,
         {std::nullopt, 3, 10},
         "Resolved constraints: numSpeakers=nil, min=3, max=10"},
        // An exact count wins over the bounds; counts below 1 are raised to 1.
        {10, 3, 5, 8, {3, 3, 3}, "Resolved constraints: numSpeakers=3, min=3, max=3"},
        {10, std::nullopt, -2, 0, {1, 1, 1}, "Resolved constraints: numSpeakers=1, min=1, max=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debugLine);
        // Cleared per case so that the last line belongs to this call. Only the last line is
        // compared because the row with min 4 and max 2 logs a warning before its debug line.
        logs.clear();
        EXPECT_EQ(Constraints::resolve(c.embeddings, c.exact, c.min, c.max), c.expected);
        EXPECT_EQ(logs.lines().back(), std::string("DEBUG SpeakerCountConstraints: ") + c.debugLine);
    }
    logs.clear();
    Constraints::resolve(10, std::nullopt, 4, 2);
    // The whole log is compared here, which also fixes the order: the warning shows the bounds
    // before the lower one is reduced, the debug line shows them after.
    EXPECT_EQ(
        logs.lines(),
        (std::vector<std::string>{
            "WARN SpeakerCountConstraints: minSpeakers (4) > maxSpeakers (2); clamping minSpeakers to 2",
            "DEBUG SpeakerCountConstraints: Resolved constraints: numSpeakers=2, min=2, max=2",
        }));
}

// Six unit-ish rows in three clear pairs.
const Rows kThreePairs{{1, 0, 0}, {0.98, 0.1, 0}, {0, 1, 0}, {0.1, 0.97, 0}, {0, 0, 1}, {0, 0.1, 0.99}};

// Builds a VBx result from responsibilities and weights alone. The hard labels are all 0 whatever
// gamma says, so a test that expects two or three assigned speakers shows that the count does not
// come from these labels. The ELBO values are arbitrary and only need to come through unchanged.
VBxOutput vbxResult(std::vector<std::vector<double>> gamma, std::vector<double> pi) {
    VBxOutput out;
    out.gamma = std::move(gamma);
    out.pi = std::move(pi);
    out.numClusters = static_cast<std::int64_t>(out.pi.size());
    out.hardClusters = {std::vector<std::int64_t>(out.gamma.size(), 0)};
    out.elbos = {-10.0, -9.0};
    return out;
}

TEST(SpeakerCountConstraintsTest, ReclustersWhenTheCountLeavesTheBounds) {
    testing::LogCapture logs;
    // VBx found two speakers; the bounds ask for 3 to 5.
    const VBxOutput two =
        vbxResult({{0.9, 0.1}, {0.8, 0.2}, {0.7, 0.3}, {0.2, 0.8}, {0.1, 0.9}, {0.3, 0.7}}, {0.5, 0.5});
    const VBxOutput adjusted =
        VBxClustering::applyConstraints(two, kThreePairs, Constraints{std::nullopt, 3, 5});
    // The first three rows favour speaker 0 and the last three speaker 1, so two speakers are
    // assigned. That is below 3, and the nearer bound, 3, becomes the target.
    EXPECT_TRUE(adjusted.wasAdjusted);
    EXPECT_EQ(adjusted.originalClusterCount, 2);
    EXPECT_EQ(adjusted.numClusters, 3);
    ASSERT_EQ(adjusted.hardClusters.size(), 1u);
    const auto& labels = adjusted.hardClusters[0];
    // Repeats the k-means call with the arguments applyConstraints uses, so equality also requires
    // that call to give the same labels each time.
    EXPECT_EQ(labels, KMeansClustering::clusterWithCentroidsNInit(kThreePairs, 3, 100, 10, 0).clusters);
    // Rows are compared within their pairs, so these checks hold whichever number each cluster
    // receives.
    EXPECT_EQ(labels[0], labels[1]);
    EXPECT_EQ(labels[2], labels[3]);
    EXPECT_EQ(labels[4], labels[5]);
    EXPECT_EQ(std::set<std::int64_t>(labels.begin(), labels.end()).size(), 3u);
    EXPECT_EQ(adjusted.centroids.size(), 3u);
    // The soft results are kept as they were.
    EXPECT_EQ(adjusted.gamma, two.gamma);
    EXPECT_EQ(adjusted.pi, two.pi);
    EXPECT_EQ(adjusted.elbos, two.elbos);
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{
                  "INFO OfflineVBx: Speaker count 2 outside bounds [3, 5]; re-clustering to 3"});
}

TEST(SpeakerCountConstraintsTest, ActiveWeightsDecideWhenTheAssignedCountFits) {
    testing::LogCapture logs;
    // Three speakers receive rows, but five weights are active: 5 is above [2, 4], so 4.
    const VBxOutput five = vbxResult({{0.9, 0.05, 0.05, 0, 0},
                                      {0.1, 0.8, 0.1, 0, 0},
                                      {0.1, 0.1, 0.8, 0, 0},
                                      {0.9, 0.1, 0, 0, 0},
                                      {0.1, 0.9, 0, 0, 0},
                                      {0.1, 0.1, 0.8, 0, 0}},
                                     {0.3, 0.3, 0.2, 0.1, 0.1});
    const VBxOutput adjusted =
        VBxClustering::applyConstraints(five, kThreePairs, Constraints{std::nullopt, 2, 4});
    // The largest entries of the six rows fall on speakers 0, 1, 2, 0, 1, 2, so the assigned count
    // is 3 and lies inside [2, 4]. Only then is the count taken from the weights used.
    EXPECT_TRUE(adjusted.wasAdjusted);
    EXPECT_EQ(adjusted.originalClusterCount, 5);
    EXPECT_EQ(adjusted.numClusters, 4);
    EXPECT_EQ(adjusted.centroids.size(), 4u);
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{
                  "INFO OfflineVBx: Speaker count 5 outside bounds [2, 4]; re-clustering to 4"});

    // Within the bounds, or without constraints, nothing changes and nothing is logged.
    logs.clear();
    // The active count of 5 equals the upper bound, which shows that the bounds are inclusive.
    // Comparing with the whole input also covers wasAdjusted and the centroids.
    EXPECT_EQ(VBxClustering::applyConstraints(five, kThreePairs, Constraints{std::nullopt, 2, 5}), five);
    EXPECT_EQ(VBxClustering::applyConstraints(five, kThreePairs, std::nullopt), five);
    // An assigned count that breaks the bounds decides even when the active count would fit:
    // three assigned, bounds [4, 5] (five active) -> re-clustered to 4.
    const VBxOutput raised =
        VBxClustering::applyConstraints(five, kThreePairs, Constraints{std::nullopt, 4, 5});
    EXPECT_EQ(raised.originalClusterCount, 3);
    EXPECT_EQ(raised.numClusters, 4);
    // The log was last cleared before the two calls that change nothing, so finding this single
    // line also proves that they logged nothing.
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{
                  "INFO OfflineVBx: Speaker count 3 outside bounds [4, 5]; re-clustering to 4"});
}

}  // namespace
}  // namespace aurelon
