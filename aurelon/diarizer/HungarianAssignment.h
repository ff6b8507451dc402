#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace aurelon {

// The assignment problem: pair rows with distinct columns at least total cost, or at most total
// score. Pure and stateless. Input outside an operation's preconditions throws
// std::invalid_argument; nothing is allocated for it and no partial answer is given.
struct HungarianAssignment {
    HungarianAssignment() = delete;

    // The largest square maxScoreAssignment pads a score matrix to (16.8 million costs). The
    // method's cubic time makes larger problems impractical anyway.
    static constexpr std::int64_t maxPaddedSize = 4096;

    // The column of each row of the n x n row-major cost matrix (costs[i * n + j]) that minimises
    // the total cost; ties go to the lower column, rows taken in order, so the result follows from
    // the matrix alone. Refused: negative n, fewer than n x n costs, and costs whose spread could
    // carry the potentials past the 64-bit range.
    static std::vector<std::int64_t> solve(std::span<const std::int64_t> costSquare, std::int64_t n);

    // The column of each row that maximises the total score, or -1 for a row left without a real
    // column (more rows than columns). Scores become costs round((best - score) x 1,000,000), a
    // non-finite score counting as the smallest finite score minus 1; the matrix is padded square
    // with zero costs. Refused: rows of unequal length, more than maxPaddedSize rows or columns, and
    // scores whose spread times 1,000,000 does not fit in 64 bits.
    static std::vector<std::int64_t> maxScoreAssignment(const std::vector<std::vector<double>>& scores);
};

}  // namespace aurelon
