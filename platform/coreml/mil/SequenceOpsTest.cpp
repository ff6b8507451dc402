/*
 * Runs band_part, topk, argsort and cumsum as small programs through ProgramRunner and compares
 * their outputs with hand-worked lists or a simple recomputation. Inputs are passed as flat
 * row-major data, and outputs are mostly read back as floats, integer ones included. The cases
 * concentrate on where the ops can slip: open-ended bands, ties, axes other than the last, a k
 * that is too large, and integer sums that overflow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;

// Recomputes the keep rule for each element and expects exact equality, as the op copies values or
// writes zero.
TEST(SequenceOpsTest, BandPartKeepsTheDiagonalBand) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const auto x = ::testing::randomValues(2 * 4 * 5, 1, 1, 2);
    struct Case {
        int lower, upper;
    };
    // In order: the lower triangle with the diagonal, the upper triangle with the diagonal, one
    // diagonal below and two above, everything, and the main diagonal alone.
    for (const Case c : {Case{-1, 0}, Case{0, -1}, Case{1, 2}, Case{-1, -1}, Case{0, 0}}) {
        SCOPED_TRACE(std::to_string(c.lower) + "," + std::to_string(c.upper));
        auto out = runner.run("        tensor<fp32, [2, 4, 5]> y = band_part(x = x, lower = int32(" +
                                  std::to_string(c.lower) + "), upper = int32(" + std::to_string(c.upper) +
                                  "))[name = string(\"y\")];",
                              {"y"}, {{"x", ::testing::makeArray({2, 4, 5}, x)}});
        const auto y = ProgramRunner::values(*out, "y");
        for (std::size_t k = 0; k < x.size(); ++k) {
            // Recovers row and column from the flat index of shape [2, 4, 5]. Index 27 is row 5
            // counted over both matrices, so row 1 of the second one, column 2.
            const int m = static_cast<int>((k / 5) % 4), n = static_cast<int>(k % 5);
            const bool keep = (c.lower < 0 || m - n <= c.lower) && (c.upper < 0 || n - m <= c.upper);
            EXPECT_EQ(y[k], keep ? x[k] : 0.0f) << m << "," << n;
        }
    }
}

// Compares topk with a stable sort of each row, in both directions.
TEST(SequenceOpsTest, TopkOrdersValuesAndBreaksTiesByIndex) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // Both rows contain ties. Ascending, the first row gives 1, 1, 3 from positions 1, 3, 0.
    // Descending, the second gives 8, 6, 5, where the last place goes to the 5 at position 2 and
    // not the equal one at 4.
    const std::vector<float> x = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8};  // [2, 6]
    for (bool ascending : {false, true}) {
        SCOPED_TRACE(ascending);
        auto out = runner.run(std::string("        (tensor<fp32, [2, 3]> v, tensor<int32, [2, 3]> i) = "
                                          "topk(x = x, k = int32(3), axis = int32(-1), ascending = bool(") +
                                  (ascending ? "true" : "false") + "))[name = string(\"t\")];",
                              {"v", "i"}, {{"x", ::testing::makeArray({2, 6}, x)}});
        const auto values = ProgramRunner::values(*out, "v");
        const auto indices = ProgramRunner::values(*out, "i");
        for (std::size_t row = 0; row < 2; ++row) {
            std::vector<int> order(6);
            std::iota(order.begin(), order.end(), 0);
            // A stable sort that starts from increasing positions keeps equal values in index
            // order, which is the tie rule expected of the op.
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                return ascending ? x[row * 6 + static_cast<std::size_t>(a)] <
                                       x[row * 6 + static_cast<std::size_t>(b)]
                                 : x[row * 6 + static_cast<std::size_t>(a)] >
                                       x[row * 6 + static_cast<std::size_t>(b)];
            });
            for (std::size_t j = 0; j < 3; ++j) {
                // The int32 indices come back from values() as floats, hence the cast.
                EXPECT_EQ(indices[row * 3 + j], static_cast<float>(order[j]));
                EXPECT_EQ(values[row * 3 + j], x[row * 6 + static_cast<std::size_t>(order[j])]);
            }
        }
    }
}

// Sorting along axis 0 makes the elements of a line non-adjacent, so wrong strides would show up
// here.
TEST(SequenceOpsTest, TopkAlongAnOuterAxisAndArgsort) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const std::vector<float> x = {1, 7, 3, 5, 2, 8};  // [3, 2]
    auto out = runner.run(R"(
        (tensor<fp32, [2, 2]> v, tensor<int32, [2, 2]> i) = topk(x = x, k = int32(2), axis = int32(0))[name = string("t")];
        tensor<int32, [3, 2]> s = argsort(x = x, axis = int32(0), ascending = bool(true))[name = string("s")];)",
                          {"v", "i", "s"}, {{"x", ::testing::makeArray({3, 2}, x)}});
    // The columns are 1, 3, 2 and 7, 5, 8. Their two largest are 3, 2 and 8, 7, which interleave
    // to 3, 8, 2, 7 in row-major order.
    EXPECT_EQ(ProgramRunner::values(*out, "v"), (std::vector<float>{3, 8, 2, 7}));
    EXPECT_EQ(ProgramRunner::values(*out, "i"), (std::vector<float>{1, 2, 2, 0}));
    // Ascending, the columns order as positions 0, 2, 1 and 1, 0, 2, again interleaved row by row.
    EXPECT_EQ(ProgramRunner::values(*out, "s"), (std::vector<float>{0, 1, 2, 0, 1, 2}));
}

// A k beyond the axis must be refused, not cut down to the axis length.
TEST(SequenceOpsTest, TopkLargerThanTheAxisIsAnError) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const std::string message = ::testing::errorMessage([&] {
        // The output lengths are left open as ? in the declared types. No axis is given, so the
        // default, the last axis, applies.
        runner.run(
            "        (tensor<fp32, [?]> v, tensor<int32, [?]> i) = topk(x = x, k = int32(5))[name = "
            "string(\"t\")];",
            {"v"}, {{"x", ::testing::makeArray({3}, {1, 2, 3})}});
    });
    EXPECT_NE(message.find("k 5 exceeds the axis of 3"), std::string::npos) << message;
}

// Covers the plain, exclusive and reverse sums along the last axis, given as 1 and as -1, and a
// sum down the rows.
TEST(SequenceOpsTest, CumsumRunsForwardBackwardAndExclusive) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const std::vector<float> x = {1, 2, 3, 4, 10, 20, 30, 40};  // [2, 4]
    auto out = runner.run(R"(
        tensor<fp32, [2, 4]> a = cumsum(x = x, axis = int32(1))[name = string("a")];
        tensor<fp32, [2, 4]> e = cumsum(x = x, axis = int32(1), exclusive = bool(true))[name = string("e")];
        tensor<fp32, [2, 4]> r = cumsum(x = x, axis = int32(-1), reverse = bool(true))[name = string("r")];
        tensor<fp32, [2, 4]> c = cumsum(x = x, axis = int32(0))[name = string("c")];)",
                          {"a", "e", "r", "c"}, {{"x", ::testing::makeArray({2, 4}, x)}});
    EXPECT_EQ(ProgramRunner::values(*out, "a"), (std::vector<float>{1, 3, 6, 10, 10, 30, 60, 100}));
    // Each entry is the sum of those before it, so a row starts at 0 and its last element is not
    // counted.
    EXPECT_EQ(ProgramRunner::values(*out, "e"), (std::vector<float>{0, 1, 3, 6, 0, 10, 30, 60}));
    // Summed from the right: 4, then 4 + 3 = 7, 9 and 10, each stored at its own position.
    EXPECT_EQ(ProgramRunner::values(*out, "r"), (std::vector<float>{10, 9, 7, 4, 100, 90, 70, 40}));
    // Along axis 0 the first row is unchanged and the second adds it: 1 + 10 = 11.
    EXPECT_EQ(ProgramRunner::values(*out, "c"), (std::vector<float>{1, 2, 3, 4, 11, 22, 33, 44}));
}

// Integer sums wrap to 32 bits as the element-wise integer ops do: 2^23 + 1 values of 2^31 - 1 add
// up past 2^53, where a running sum in double precision no longer holds the low bits.
TEST(SequenceOpsTest, IntegerCumsumKeepsTheLow32BitsOfTheExactSum) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // The long input is made inside the program by fill, and only the last sum is sliced out. The
    // values under test do not depend on x, which is used just by the add.
    auto out = runner.run(R"(
        tensor<int32, [1, 8388609]> v = fill(shape = tensor<int32, [2]>([1, 8388609]), value = int32(2147483647))[name = string("v")];
        tensor<int32, [1, 8388609]> s = cumsum(x = v, axis = int32(1))[name = string("s")];
        tensor<int32, [1, 1]> last = slice_by_index(x = s, begin = tensor<int32, [2]>([0, 8388608]), end = tensor<int32, [2]>([1, 8388609]))[name = string("last")];
        tensor<int32, [1]> y = add(x = x, y = int32(0))[name = string("y")];)",
                          {"last", "y"}, {{"x", ::testing::makeIntArray({1}, {0})}});
    // The product is 2^54 + 2^31 - 2^23 - 1, which fits in 64 bits. Its low 32 bits are
    // 2139095039, the value the last sum must hold.
    const std::uint64_t exact = std::uint64_t{8388609} * 2147483647u;
    // Read straight from the array and not through values(), whose floats could not hold a number
    // of 31 significant bits exactly.
    EXPECT_EQ(out->featureValue("last")->multiArrayValue()->value(0),
              static_cast<std::int32_t>(static_cast<std::uint32_t>(exact)));
}

}  // namespace
}  // namespace platform::coreml::mil
