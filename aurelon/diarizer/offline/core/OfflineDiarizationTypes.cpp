/*
 * Counts the speakers in a clustering result in two ways, by cluster weight and by the best
 * cluster of each gamma row, the second falling back on the first.
 */
#include "aurelon/diarizer/offline/core/OfflineDiarizationTypes.h"

#include <algorithm>

namespace aurelon {

std::int64_t VBxOutput::activeClusterCount() const {
    if (pi.empty()) return numClusters;
    return static_cast<std::int64_t>(
        std::count_if(pi.begin(), pi.end(), [](double w) { return w > activeClusterEpsilon; }));
}

std::int64_t VBxOutput::assignedClusterCount() const {
    std::vector<char> seen;
    std::int64_t distinct = 0;
    for (const auto& row : gamma) {
        if (row.empty()) continue;
        std::size_t best = 0;
        for (std::size_t i = 1; i < row.size(); ++i)
            if (row[i] > row[best]) best = i;
        // The flags grow to the highest index met, so rows may differ in length.
        if (best >= seen.size()) seen.resize(best + 1, 0);
        if (!seen[best]) {
            seen[best] = 1;
            ++distinct;
        }
    }
    return distinct == 0 ? activeClusterCount() : distinct;
}

}  // namespace aurelon
