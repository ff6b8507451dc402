/*
 * Pins the matching on small score tables whose optimum can be added up by hand, then the inputs
 * that end with every row unassigned. The log test compares whole lines, so rewording a message in
 * the implementation breaks it.
 */
#include "aurelon/diarizer/offline/clustering/ConstrainedClusterAssignment.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

using Labels = std::vector<std::int64_t>;
using Scores = std::vector<std::vector<double>>;

TEST(ConstrainedClusterAssignmentTest, EmbeddingsOfOneChunkNeverShareACluster) {
    // Both prefer cluster 0; 0.8 + 0.85 beats 0.9 + 0.1.
    EXPECT_EQ(ConstrainedClusterAssignment::assign({{0.9, 0.8}, {0.85, 0.1}}, {4, 4}), (Labels{1, 0}));
    // Different chunks never compete.
    EXPECT_EQ(ConstrainedClusterAssignment::assign({{0.9, 0.8}, {0.85, 0.1}}, {4, 5}), (Labels{0, 0}));
    // Three embeddings, two clusters: the weakest is left without one.
    EXPECT_EQ(ConstrainedClusterAssignment::assign({{0.9, 0.2}, {0.3, 0.95}, {0.5, 0.5}}, {0, 0, 0}),
              (Labels{0, 1, ConstrainedClusterAssignment::unassigned}));
    EXPECT_EQ(ConstrainedClusterAssignment::unassigned, -2);
    // No rows must return before the first row is read for its cluster count.
    EXPECT_TRUE(ConstrainedClusterAssignment::assign({}, {}).empty());
}

TEST(ConstrainedClusterAssignmentTest, ChunksAreSolvedIndependentlyWhereverTheirRowsLie) {
    // Rows of chunks 7 and 2 interleaved: each chunk's rows keep their own optimum.
    const Scores scores{
        {0.9, 0.8, 0.1},   // chunk 7
        {0.2, 0.9, 0.3},   // chunk 2
        {0.85, 0.1, 0.2},  // chunk 7
        {0.1, 0.95, 0.9},  // chunk 2
        {0.3, 0.3, 0.31},  // chunk 7
    };
    // Chunk 7 takes 0.8 + 0.85 + 0.31 = 1.96 through columns 1, 0 and 2. Chunk 2 takes 0.9 + 0.9 =
    // 1.8 through columns 1 and 2, beating 0.3 + 0.95.
    EXPECT_EQ(ConstrainedClusterAssignment::assign(scores, {7, 2, 7, 2, 7}), (Labels{1, 1, 0, 2, 2}));
    // Zero clusters: nobody gets one.
    EXPECT_EQ(ConstrainedClusterAssignment::assign({{}, {}}, {0, 1}), (Labels{-2, -2}));
}

TEST(ConstrainedClusterAssignmentTest, MismatchedInputIsLoggedAndLeftUnassigned) {
    testing::LogCapture logs;
    // The index count is compared before the row lengths, so this call logs only the count
    // message.
    EXPECT_EQ(ConstrainedClusterAssignment::assign({{0.5, 0.5}, {0.1, 0.9}}, {0}), (Labels{-2, -2}));
    // Here the counts agree, and row 1 is the first whose length differs from row 0.
    EXPECT_EQ(ConstrainedClusterAssignment::assign({{0.5, 0.5}, {0.1}}, {0, 1}), (Labels{-2, -2}));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "ERROR ConstrainedClusterAssignment: Constrained assignment got 2 score rows "
                                "but 1 chunk indices; "
                                "leaving all unassigned",
                                "ERROR ConstrainedClusterAssignment: Constrained assignment score row 1 has "
                                "1 values, expected 2; "
                                "leaving all unassigned",
                            }));
}

}  // namespace
}  // namespace aurelon
