/*
 * Checks the solver against hand-worked answers and against exhaustive search on small matrices,
 * for integer costs and for real-valued scores. Random cases come from fixed seeds, so a failure
 * can be repeated, and they compare totals instead of assignments because several assignments may
 * share the optimum. Results are checked for valid, distinct columns before they serve as indices.
 * Further cases sit at the edge of the accepted cost range or beyond it, where an exception is
 * expected.
 */
#include "aurelon/diarizer/HungarianAssignment.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using Assignment = std::vector<std::int64_t>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The least total cost over every permutation, tried one by one.
std::int64_t bruteForceMinimum(const std::vector<std::int64_t>& costs, std::size_t n) {
    std::vector<std::size_t> columns(n);
    // next_permutation reaches all orders only when it starts from the sorted one. For n = 7 that
    // makes 5040 totals.
    std::iota(columns.begin(), columns.end(), 0);
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    do {
        std::int64_t total = 0;
        for (std::size_t row = 0; row < n; ++row) total += costs[row * n + columns[row]];
        best = std::min(best, total);
    } while (std::next_permutation(columns.begin(), columns.end()));
    return best;
}

// True when the columns are exactly 0 to size - 1, each used once. The range test comes first in
// the condition because seen is indexed with the same value.
bool isPermutation(const Assignment& assignment) {
    std::vector<bool> seen(assignment.size(), false);
    for (const auto column : assignment) {
        if (column < 0 || column >= static_cast<std::int64_t>(assignment.size()) || seen[column])
            return false;
        seen[column] = true;
    }
    return true;
}

TEST(HungarianAssignmentTest, SolvesSmallSquaresExactly) {
    struct Case {
        std::vector<std::int64_t> costs;
        std::int64_t n;
        Assignment expected;
    };
    // In the 3 x 3 case with distinct choices, row 1 would like column 1 at cost 0, but that
    // leaves 6 as the best total. Giving column 1 to row 0 yields 1 + 2 + 2 = 5. The all-equal
    // cases pin down the tie rule.
    const Case cases[] = {
        {{}, 0, {}},
        {{42}, 1, {0}},
        {{1, 2, 2, 1}, 2, {0, 1}},
        {{2, 1, 1, 2}, 2, {1, 0}},
        {{-1, -2, -2, -1}, 2, {1, 0}},
        {{5, 5, 5, 5, 5, 5, 5, 5, 5}, 3, {0, 1, 2}},
        {{0, 0, 0, 0}, 2, {0, 1}},
        {{4, 1, 3, 2, 0, 5, 3, 2, 2}, 3, {1, 0, 2}},
        // More costs than n x n: the rest is not read.
        {{1, 2, 2, 1, -100, -100}, 2, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.costs));
        EXPECT_EQ(HungarianAssignment::solve(c.costs, c.n), c.expected);
    }
}

TEST(HungarianAssignmentTest, ReachesTheBruteForceOptimumOnRandomMatrices) {
    std::mt19937_64 random(20240531);
    for (int trial = 0; trial < 400; ++trial) {
        // Sizes cycle with period 7 and ranges with period 4, so all 28 combinations occur, each
        // at least 14 times in 400 trials.
        const std::size_t n = 1 + trial % 7;
        // Narrow ranges force many ties; wide ones, negative costs and large magnitudes test the
        // potentials.
        const std::int64_t spans[] = {2, 10, 1000, 1'000'000'000'000};
        const std::int64_t span = spans[trial % 4];
        // A span of 2 draws from -1 to 2, only four distinct costs, which makes equal optima
        // common.
        std::uniform_int_distribution<std::int64_t> draw(-span / 2, span);
        std::vector<std::int64_t> costs(n * n);
        for (auto& cost : costs) cost = draw(random);
        SCOPED_TRACE(::testing::PrintToString(costs));
        const auto assignment = HungarianAssignment::solve(costs, static_cast<std::int64_t>(n));
        // Stops the test here on a bad result, as the sum below uses the columns as indices.
        ASSERT_TRUE(isPermutation(assignment));
        std::int64_t total = 0;
        for (std::size_t row = 0; row < n; ++row)
            total += costs[row * n + static_cast<std::size_t>(assignment[row])];
        EXPECT_EQ(total, bruteForceMinimum(costs, n));
        // Deterministic: the same matrix gives the same answer.
        EXPECT_EQ(HungarianAssignment::solve(costs, static_cast<std::int64_t>(n)), assignment);
    }
}

TEST(HungarianAssignmentTest, CostsNearTheLimitStayExact) {
    // The largest range the solver accepts for n = 7, with a brute-force check that no potential
    // wrapped (the sanitizers would also flag a signed overflow).
    const std::int64_t n = 7;
    // With lowest cost 0, magnitude and spread both equal limit, so the solver's bound becomes (2
    // + 2n + 2) x limit, or 18 x limit for n = 7. Dividing 2^61 - 2 by 18 keeps that just below
    // the refusal point.
    const std::int64_t limit = ((std::int64_t{1} << 61) - 2) / (2 * n + 4);
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> draw(0, limit);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<std::int64_t> costs(49);
        for (auto& cost : costs) cost = draw(random);
        // Pinning both ends makes the spread exactly limit in every trial, whatever the draw
        // produced.
        costs[0] = 0;
        costs[1] = limit;
        const auto assignment = HungarianAssignment::solve(costs, n);
        ASSERT_TRUE(isPermutation(assignment));
        std::int64_t total = 0;
        for (std::size_t row = 0; row < 7; ++row)
            total += costs[row * 7 + static_cast<std::size_t>(assignment[row])];
        EXPECT_EQ(total, bruteForceMinimum(costs, 7));
    }
}

TEST(HungarianAssignmentTest, RefusesInputOutsideItsPreconditions) {
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::vector<std::int64_t> costs;
        std::int64_t n;
    };
    // The two huge sizes need only one cost, because the overflow of n x n is found before any
    // cost is read. In the last case all costs are equal, so the spread is 0 and the magnitude
    // alone causes the refusal.
    const Case cases[] = {
        {"negative n", {1}, -1},
        {"too few costs", {1, 2, 3}, 2},
        {"n x n overflows", {1}, std::int64_t{1} << 32},
        {"largest n", {1}, big},
        {"spread too wide", {0, big, 0, 0}, 2},
        {"magnitude too large", {-(big / 2), -(big / 2), -(big / 2), -(big / 2)}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(HungarianAssignment::solve(c.costs, c.n), std::invalid_argument);
    }
}

TEST(HungarianAssignmentTest, MaxScoreAssignment) {
    struct Case {
        const char* name;
        std::vector<std::vector<double>> scores;
        Assignment expected;
    };
    // In the NaN case the smallest finite score is 0.2, so NaN counts as -0.8 and the diagonal
    // totals -0.6 against 0.6 crossed. Taking the 10 first would total 10, while 9 + 9 gives 18. A
    // difference of 0.0000001 is a tenth of a cost unit and rounds to 0, leaving a tie.
    const Case cases[] = {
        {"empty", {}, {}},
        {"rows without columns", {{}, {}, {}}, {-1, -1, -1}},
        {"diagonal", {{0.9, 0.1}, {0.2, 0.8}}, {0, 1}},
        {"crossed", {{0.1, 0.9}, {0.8, 0.2}}, {1, 0}},
        {"NaN costs the smallest finite score minus 1", {{nan, 0.3}, {0.3, 0.2}}, {1, 0}},
        {"only non-finite", {{nan, inf}, {-inf, nan}}, {0, 1}},
        {"total beats greed", {{10, 9}, {9, 0}}, {1, 0}},
        {"one row, three columns", {{0.1, 0.7, 0.3}}, {1}},
        {"sub-micro differences tie", {{0.5, 0.5000001}, {0.5, 0.5}}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HungarianAssignment::maxScoreAssignment(c.scores), c.expected);
    }

    // Three rows, two columns: exactly one row goes without; the two best rows get the columns.
    const auto tall = HungarianAssignment::maxScoreAssignment({{0.9, 0.0}, {0.1, 0.2}, {0.0, 0.8}});
    // Rows 0 and 2 total 1.7; the middle row lands on the padding column and reports -1.
    EXPECT_EQ(tall, (Assignment{0, -1, 1}));
    const auto tallRandom = HungarianAssignment::maxScoreAssignment({{0.3, 0.3}, {0.3, 0.3}, {0.3, 0.3}});
    // With equal scores only the number of unassigned rows is checked, not which row it is.
    EXPECT_EQ(std::count(tallRandom.begin(), tallRandom.end(), -1), 1);
    // Two rows, three columns: every row gets a real column.
    const auto wide = HungarianAssignment::maxScoreAssignment({{0.1, 0.2, 0.3}, {0.3, 0.2, 0.1}});
    EXPECT_EQ(wide, (Assignment{2, 0}));
}

TEST(HungarianAssignmentTest, MaxScoreReachesTheBruteForceBest) {
    std::mt19937_64 random(99);
    std::uniform_real_distribution<double> draw(-3, 3);
    for (int trial = 0; trial < 200; ++trial) {
        // Rows advance each trial and columns every sixth, so all 36 shapes from 1 x 1 to 6 x 6
        // come up at least five times.
        const std::size_t rows = 1 + trial % 6, columns = 1 + (trial / 6) % 6;
        std::vector<std::vector<double>> scores(rows, std::vector<double>(columns));
        // Three decimals make every cost a whole number, so rounding to costs cannot change which
        // assignment is best.
        for (auto& row : scores)
            for (auto& s : row) s = std::round(draw(random) * 1000) / 1000;  // whole micro-units
        const auto assignment = HungarianAssignment::maxScoreAssignment(scores);
        ASSERT_EQ(assignment.size(), rows);
        std::vector<bool> used(columns, false);
        double total = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            if (assignment[r] < 0) continue;
            ASSERT_LT(assignment[r], static_cast<std::int64_t>(columns));
            ASSERT_FALSE(used[assignment[r]]);
            used[assignment[r]] = true;
            total += scores[r][assignment[r]];
        }
        EXPECT_EQ(std::count(assignment.begin(), assignment.end(), -1),
                  static_cast<std::ptrdiff_t>(rows > columns ? rows - columns : 0));
        // Every way of giving min(rows, columns) rows distinct columns.
        const std::size_t n = std::max(rows, columns);
        // Permuting the padded square covers both shapes: an entry at or past columns means the
        // row goes without, and entries past the last row are ignored.
        std::vector<std::size_t> perm(n);
        std::iota(perm.begin(), perm.end(), 0);
        // Scores may be negative, so a start of 0 could exceed every real total.
        double best = -inf;
        do {
            double sum = 0;
            for (std::size_t r = 0; r < rows; ++r)
                if (perm[r] < columns) sum += scores[r][perm[r]];
            best = std::max(best, sum);
        } while (std::next_permutation(perm.begin(), perm.end()));
        // The tolerance absorbs floating-point error in the summed scores.
        EXPECT_NEAR(total, best, 1e-9);
    }
}

TEST(HungarianAssignmentTest, MaxScoreRefusesRaggedOrOversizedInput) {
    EXPECT_THROW(HungarianAssignment::maxScoreAssignment({{1, 2}, {3}}), std::invalid_argument);
    // Row lengths are compared before the early return for zero columns, so an empty first row
    // does not hide the mismatch.
    EXPECT_THROW(HungarianAssignment::maxScoreAssignment({{}, {3}}), std::invalid_argument);
    // The spread times 1,000,000 is about 1e19, above 2^63.
    EXPECT_THROW(HungarianAssignment::maxScoreAssignment({{0, 1e13}}), std::invalid_argument);
    EXPECT_THROW(HungarianAssignment::maxScoreAssignment({{-1e300, 1e300}}), std::invalid_argument);
    EXPECT_THROW(HungarianAssignment::maxScoreAssignment({std::vector<double>(
                     static_cast<std::size_t>(HungarianAssignment::maxPaddedSize) + 1, 0.5)}),
                 std::invalid_argument);
    // A spread the costs can hold still solves.
    EXPECT_EQ(HungarianAssignment::maxScoreAssignment({{0, 1e9}, {1e9, 0}}), (Assignment{1, 0}));
}

}  // namespace
}  // namespace aurelon
