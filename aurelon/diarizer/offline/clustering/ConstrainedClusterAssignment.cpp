/*
 * Labels each embedding by splitting the rows into chunks and solving one score-maximising
 * matching per chunk. The inputs are checked first, because the grouping reads chunkIndices and
 * the scores by the same row position. After that, a sorted list of row positions carries the
 * work: it picks the rows of a group and later sends each matched column back to the row it came
 * from.
 */
#include "aurelon/diarizer/offline/clustering/ConstrainedClusterAssignment.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

#include "aurelon/diarizer/HungarianAssignment.h"
#include "aurelon/shared/AppLogger.h"

namespace aurelon {

namespace {

const AppLogger& assignmentLogger() {
    static const AppLogger logger("ConstrainedClusterAssignment");
    return logger;
}

}  // namespace

std::vector<std::int64_t> ConstrainedClusterAssignment::assign(
    const std::vector<std::vector<double>>& scores, const std::vector<std::int64_t>& chunkIndices) {
    const std::size_t m = scores.size();
    // Filled up front, so the early returns and a chunk whose matching throws need no cleanup.
    std::vector<std::int64_t> result(m, unassigned);
    if (m == 0) return result;
    if (chunkIndices.size() != m) {
        assignmentLogger().error("Constrained assignment got " + std::to_string(m) + " score rows but " +
                                 std::to_string(chunkIndices.size()) +
                                 " chunk indices; leaving all unassigned");
        return result;
    }
    const std::size_t clusters = scores[0].size();
    for (std::size_t i = 1; i < m; ++i) {
        if (scores[i].size() != clusters) {
            assignmentLogger().error("Constrained assignment score row " + std::to_string(i) + " has " +
                                     std::to_string(scores[i].size()) + " values, expected " +
                                     std::to_string(clusters) + "; leaving all unassigned");
            return result;
        }
    }

    // Row positions grouped by window, each group in increasing position order.
    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The scan below finds a chunk as one adjacent run, so equal indices must lie together. Chunk
    // indices {7, 2, 7, 2, 7} give the order {1, 3, 0, 2, 4}, hence the runs [0, 2) and [2, 5).
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return chunkIndices[a] < chunkIndices[b]; });
    std::vector<std::vector<double>> group;
    for (std::size_t begin = 0; begin < m;) {
        std::size_t end = begin + 1;
        while (end < m && chunkIndices[order[end]] == chunkIndices[order[begin]]) ++end;
        group.clear();
        for (std::size_t t = begin; t < end; ++t) group.push_back(scores[order[t]]);
        try {
            const auto columns = HungarianAssignment::maxScoreAssignment(group);
            for (std::size_t t = begin; t < end; ++t) {
                const std::int64_t column = columns[t - begin];
                // Row t - begin of the group is row order[t] of the input. Any negative column is
                // folded into the one label callers test for.
                result[order[t]] = column < 0 ? unassigned : column;
            }
        } catch (const std::invalid_argument& error) {
            // Beyond what the assignment can solve (thousands of clusters, say): this window's
            // embeddings stay unassigned rather than failing the whole run.
            assignmentLogger().error("Constrained assignment of chunk " +
                                     std::to_string(chunkIndices[order[begin]]) + " failed: " + error.what());
        }
        begin = end;
    }
    return result;
}

}  // namespace aurelon
