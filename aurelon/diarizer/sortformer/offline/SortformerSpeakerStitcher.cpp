/*
 * Matches the speaker columns of a new window to the established ones by scoring every permutation
 * against the shared frames. alignment() checks the sizes, sums the products of both blocks into
 * one n x n matrix, lets Search walk the permutations over it, and inverts the winner into the map
 * it returns. Building the matrix first means that scoring a permutation costs n additions,
 * however many frames there are. The number of permutations is n factorial, so the running time
 * climbs steeply with the speaker count.
 */
#include "aurelon/diarizer/sortformer/offline/SortformerSpeakerStitcher.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

namespace aurelon {

namespace {

// Holds the matrix by reference, so the matrix must outlive the search. Both vectors must start as
// the same permutation of 0..n-1, and visit(0) starts the walk.
struct Search {
    const std::vector<float>& correlation;  // n x n, global row by window column
    std::int64_t n;
    std::vector<std::int64_t> assignment;  // assignment[g] = window speaker given to global speaker g
    std::vector<std::int64_t> best;
    float bestScore = std::numeric_limits<float>::lowest();

    void visit(std::int64_t depth) {
        if (depth == n) {
            float score = 0.0f;
            for (std::int64_t g = 0; g < n; ++g)
                score +=
                    correlation[static_cast<std::size_t>(g * n + assignment[static_cast<std::size_t>(g)])];
            // Strictly greater: ties keep the first met, and NaN never wins.
            if (score > bestScore) {
                bestScore = score;
                best = assignment;
            }
            return;
        }
        // Entries before depth are fixed; each later entry takes a turn at depth. The second swap
        // restores the order, which the next turn relies on.
        for (std::int64_t i = 0; i < n - depth; ++i) {
            const auto here = static_cast<std::size_t>(depth), there = static_cast<std::size_t>(depth + i);
            if (i > 0) std::swap(assignment[here], assignment[there]);
            visit(depth + 1);
            if (i > 0) std::swap(assignment[here], assignment[there]);
        }
    }
};

}  // namespace

std::vector<std::int64_t> SortformerSpeakerStitcher::alignment(std::span<const float> global,
                                                               std::span<const float> window,
                                                               std::int64_t frames,
                                                               std::int64_t numSpeakers) {
    const std::int64_t n = std::max<std::int64_t>(numSpeakers, 0);
    std::vector<std::int64_t> result(static_cast<std::size_t>(n));
    std::iota(result.begin(), result.end(), std::int64_t{0});
    if (frames <= 0 || n == 0) return result;
    const auto needed = static_cast<std::size_t>(frames * n);
    // Too short a block yields the identity instead of a read past its end.
    if (global.size() < needed || window.size() < needed) return result;

    std::vector<float> correlation(static_cast<std::size_t>(n * n), 0.0f);
    for (std::int64_t t = 0; t < frames; ++t) {
        const float* g = global.data() + t * n;
        const float* w = window.data() + t * n;
        for (std::int64_t a = 0; a < n; ++a) {
            // A silent speaker adds nothing to its row; skipping it also keeps 0 times infinity or
            // NaN out of the sums.
            if (g[a] == 0.0f) continue;
            for (std::int64_t b = 0; b < n; ++b)
                correlation[static_cast<std::size_t>(a * n + b)] += g[a] * w[b];
        }
    }

    // best starts as the identity, so it stays valid even if no score ever wins.
    Search search{correlation, n, result, result};
    search.visit(0);
    // Turns global -> window into window -> global: best {2, 0, 1} gives result {1, 2, 0}.
    for (std::int64_t g = 0; g < n; ++g)
        result[static_cast<std::size_t>(search.best[static_cast<std::size_t>(g)])] = g;
    return result;
}

}  // namespace aurelon
