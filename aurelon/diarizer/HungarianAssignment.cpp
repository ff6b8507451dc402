/*
 * Solves the assignment problem by shortest augmenting paths over integer costs, in time cubic in
 * the matrix side. Rows join one at a time, while the potentials and the partial matching carry
 * over from one row to the next. Scores are first turned into non-negative integer costs and
 * padded to a square, then go through the same solver, and padding columns come back as -1. The
 * cost range has to be checked before the first search, because the searches do no overflow checks
 * of their own.
 */
#include "aurelon/diarizer/HungarianAssignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace aurelon {
namespace {

constexpr std::int64_t infinity = (std::int64_t{1} << 61) - 1;

// Potentials start at 0. Every search lowers a column potential by at most the cost spread R, so
// with M the largest cost magnitude the potentials stay within M + (n + 1) R, reduced costs within
// [0, M + (n + 1) R] and every intermediate within 2M + (2n + 1) R. Keeping 2M + (2n + 2) R below
// the search's infinity makes every step exact and leaves every reduced cost below infinity, so
// each search finds its column.
void checkCostRange(std::span<const std::int64_t> costs, std::int64_t n) {
    const auto [low, high] = std::minmax_element(costs.begin(), costs.end());
    const __int128 spread = static_cast<__int128>(*high) - *low;
    // Negating in 128 bits matters for the lowest 64-bit value, which has no positive counterpart
    // in 64 bits.
    const __int128 magnitude = std::max<__int128>(*high < 0 ? -static_cast<__int128>(*high) : *high,
                                                  *low < 0 ? -static_cast<__int128>(*low) : *low);
    if (2 * magnitude + (2 * static_cast<__int128>(n) + 2) * spread >= infinity)
        throw std::invalid_argument("Hungarian assignment: costs too large for exact 64-bit potentials");
}

}  // namespace

std::vector<std::int64_t> HungarianAssignment::solve(std::span<const std::int64_t> costSquare,
                                                     std::int64_t n) {
    if (n < 0) throw std::invalid_argument("Hungarian assignment: negative matrix size " + std::to_string(n));
    if (n == 0) return {};
    std::int64_t cells = 0;
    if (__builtin_mul_overflow(n, n, &cells) || static_cast<std::uint64_t>(cells) > costSquare.size())
        throw std::invalid_argument("Hungarian assignment: " + std::to_string(costSquare.size()) +
                                    " costs do not fill a " + std::to_string(n) + " x " + std::to_string(n) +
                                    " matrix");
    const auto size = static_cast<std::size_t>(n);
    // Surplus costs are cut off here, so they cannot influence the range check either.
    const auto costs = costSquare.first(size * size);
    checkCostRange(costs, n);

    // 1-based rows and columns; column 0 is the virtual start of each search, p[0] the row being added.
    std::vector<std::int64_t> u(size + 1, 0), v(size + 1, 0), minv(size + 1);
    std::vector<std::size_t> p(size + 1, 0), way(size + 1, 0);
    std::vector<char> used(size + 1);
    for (std::size_t i = 1; i <= size; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        // Only minv and used start afresh for a row. Stale entries in way do no harm: the first
        // pass finds every minv at infinity and so rewrites way for all real columns.
        std::fill(minv.begin(), minv.end(), infinity);
        std::fill(used.begin(), used.end(), 0);
        do {
            used[j0] = 1;
            const std::size_t i0 = p[j0];
            const std::int64_t* row = costs.data() + (i0 - 1) * size;
            const std::int64_t ui0 = u[i0];
            std::int64_t delta = infinity;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= size; ++j) {
                if (used[j]) continue;
                const std::int64_t cur = row[j - 1] - ui0 - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                // Tested even when minv[j] was not improved in this pass, since an earlier column
                // of the search may still offer the cheapest step. The strict comparison keeps the
                // lower column on a tie.
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Shifting rows and columns of the search tree by opposite amounts keeps its matched
            // pairs at reduced cost 0 and brings column j1 to 0 as well. Column 0 is in the tree
            // from the start, so the new row's potential rises too.
            for (std::size_t j = 0; j <= size; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks back from the free column, handing each column the row of its predecessor until
        // the new row leaves p[0]. For costs 2, 1, 1, 2 row 1 takes column 2, row 2 takes column
        // 1, and the result is {1, 0}.
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }

    std::vector<std::int64_t> assignment(size, -1);
    for (std::size_t j = 1; j <= size; ++j)
        if (p[j] != 0) assignment[p[j] - 1] = static_cast<std::int64_t>(j - 1);
    return assignment;
}

std::vector<std::int64_t> HungarianAssignment::maxScoreAssignment(
    const std::vector<std::vector<double>>& scores) {
    if (scores.empty()) return {};
    const std::size_t columns = scores.front().size();
    for (std::size_t r = 1; r < scores.size(); ++r)
        if (scores[r].size() != columns)
            throw std::invalid_argument("Hungarian assignment: score row " + std::to_string(r) + " has " +
                                        std::to_string(scores[r].size()) + " values, the first row " +
                                        std::to_string(columns));
    if (columns == 0) return std::vector<std::int64_t>(scores.size(), -1);

    bool anyFinite = false;
    double best = 0, lowest = 0;
    for (const auto& row : scores)
        for (const double s : row) {
            if (!std::isfinite(s)) continue;
            // The first finite score seeds both bounds; starting from 0 would distort the range of
            // all-negative scores.
            best = anyFinite ? std::max(best, s) : s;
            lowest = anyFinite ? std::min(lowest, s) : s;
            anyFinite = true;
        }
    const double fill = anyFinite ? lowest - 1 : -1;
    // Every cost lies between 0 and (best - fill) x 1,000,000; that must round into 64 bits.
    constexpr double scale = 1'000'000.0;
    constexpr double limit = 9223372036854775807.0;  // rounds up to 2^63, itself out of range
    if (!((best - fill) * scale < limit))
        throw std::invalid_argument("Hungarian assignment: score spread too large for 64-bit costs");

    const std::size_t size = std::max(scores.size(), columns);
    // Checked before size * size is computed and allocated.
    if (size > static_cast<std::size_t>(maxPaddedSize))
        throw std::invalid_argument("Hungarian assignment: a " + std::to_string(scores.size()) + " x " +
                                    std::to_string(columns) + " score matrix is too large to solve");
    // The number of real cells in a full matching is fixed at min(rows, columns), so zero-cost
    // padding does not shift the choice among them.
    std::vector<std::int64_t> costs(size * size, 0);
    for (std::size_t r = 0; r < scores.size(); ++r)
        for (std::size_t k = 0; k < columns; ++k) {
            const double s = std::isfinite(scores[r][k]) ? scores[r][k] : fill;
            // With best 0.9, a score of 0.9 costs 0 and a score of 0.1 costs 800,000.
            costs[r * size + k] = std::llround((best - s) * scale);
        }
    const auto solved = solve(costs, static_cast<std::int64_t>(size));
    std::vector<std::int64_t> assignment(scores.size(), -1);
    for (std::size_t r = 0; r < scores.size(); ++r)
        if (solved[r] < static_cast<std::int64_t>(columns)) assignment[r] = solved[r];
    return assignment;
}

}  // namespace aurelon
