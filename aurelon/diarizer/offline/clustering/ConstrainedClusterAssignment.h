#pragma once

#include <cstdint>
#include <vector>

namespace aurelon {

// The local speakers of one window are different people, so two embeddings of one window never get
// the same cluster: each window's embeddings are matched one-to-one to clusters for the largest
// total score. Embeddings left over (more in a window than there are clusters) get no cluster.
struct ConstrainedClusterAssignment {
    ConstrainedClusterAssignment() = delete;

    // The label of an embedding without a cluster.
    static constexpr std::int64_t unassigned = -2;

    // scores: one row per embedding, one score per cluster; chunkIndices: the window of each row.
    // Returns a cluster index or `unassigned` per row. Windows are solved independently. Rows of
    // unequal length or a chunk list of another length are refused with an error line, every row
    // unassigned.
    static std::vector<std::int64_t> assign(const std::vector<std::vector<double>>& scores,
                                            const std::vector<std::int64_t>& chunkIndices);
};

}  // namespace aurelon
