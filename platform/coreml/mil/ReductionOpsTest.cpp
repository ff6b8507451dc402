/*
 * Runs small programs of reduction ops through ProgramRunner and checks the shapes, element types
 * and values that come back. The float ops are compared with plain reference reducers over input
 * grouped by the indices that survive. The integer and arg-extreme tests use small hand-made
 * tables instead, with one group in each row, so that ties, NaNs, wrapping and empty axes have
 * exact expected results. Each test makes its own temporary directory and hands its path to the
 * runner.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;

// Reduces `group` (the elements of one output position) the way the op defines.
using Reducer = std::function<double(const std::vector<double>&)>;

// Accumulates in double, and serves as the reference for the sum, the mean and the log of the sum.
double sumOf(const std::vector<double>& g) {
    double s = 0;
    for (double v : g) s += v;
    return s;
}

// Crosses ten ops with five axis sets, one program for each pair, over the same 24 values.
TEST(ReductionOpsTest, ReductionsMatchTheReferenceForEveryAxisSet) {
    struct Op {
        const char* name;
        Reducer reduce;
        // Only a positive lo has an effect: it makes the input positive for the op. The negative
        // entries leave the input as it is.
        float lo;
    };
    const Op ops[] = {
        {"reduce_sum", sumOf, -2},
        {"reduce_mean", [](const auto& g) { return sumOf(g) / static_cast<double>(g.size()); }, -2},
        {"reduce_max", [](const auto& g) { return *std::max_element(g.begin(), g.end()); }, -2},
        {"reduce_min", [](const auto& g) { return *std::min_element(g.begin(), g.end()); }, -2},
        {"reduce_prod",
         [](const auto& g) {
             double p = 1;
             for (double v : g) p *= v;
             return p;
         },
         -2},
        {"reduce_l1_norm",
         [](const auto& g) {
             double s = 0;
             for (double v : g) s += std::fabs(v);
             return s;
         },
         -2},
        {"reduce_l2_norm",
         [](const auto& g) {
             double s = 0;
             for (double v : g) s += v * v;
             return std::sqrt(s);
         },
         -2},
        {"reduce_sum_square",
         [](const auto& g) {
             double s = 0;
             for (double v : g) s += v * v;
             return s;
         },
         -2},
        {"reduce_log_sum", [](const auto& g) { return std::log(sumOf(g)); }, 0.1f},
        {"reduce_log_sum_exp",
         [](const auto& g) {
             // Sums the exponentials directly, without the shift the op uses. That works here
             // because the inputs are small, and it keeps the reference independent of the op's
             // method.
             double s = 0;
             for (double v : g) s += std::exp(v);
             return std::log(s);
         },
         -2},
    };
    struct Axes {
        std::vector<int> axes;  // empty: the argument is left out (every axis)
        bool keep;
    };
    // Covers a last axis, a negative axis, two axes that are not adjacent, a middle axis and the
    // left-out argument. The results have ranks 2, 3, 1, 3 and 0 in turn.
    const Axes axesCases[] = {{{2}, false}, {{-1}, true}, {{0, 2}, false}, {{1}, true}, {{}, false}};
    const std::vector<std::int64_t> shape = {2, 3, 4};
    const auto x = ::testing::randomValues(24, 3, -2, 2);
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    for (const auto& op : ops) {
        std::vector<float> input = x;
        if (op.lo > 0) {
            // The log of a negative sum is NaN, so reduce_log_sum gets absolute values raised by
            // 0.1, which keeps each group's sum above zero.
            for (auto& v : input) v = std::fabs(v) + op.lo;
        }
        for (const auto& a : axesCases) {
            std::string axesText;
            for (int v : a.axes) axesText += (axesText.empty() ? "" : ", ") + std::to_string(v);
            SCOPED_TRACE(std::string(op.name) + " [" + axesText + "] keep " + (a.keep ? "1" : "0"));
            std::string args = "x = x, keep_dims = bool(" + std::string(a.keep ? "true" : "false") + ")";
            // An empty list is not written out as an empty tensor; the argument is dropped, which
            // exercises the op's default of every axis.
            if (!a.axes.empty())
                args += ", axes = tensor<int32, [" + std::to_string(a.axes.size()) + "]>([" + axesText + "])";
            auto out = runner.run(std::string("        tensor<fp32, [?]> y = ") + op.name + "(" + args +
                                      ")[name = string(\"y\")];",
                                  {"y"}, {{"x", ::testing::makeArray(shape, input)}});
            // With no axes listed each flag starts true. Otherwise the loop below sets them,
            // turning -1 into 2 for this rank of 3.
            std::vector<bool> reduced(3, a.axes.empty());
            for (int v : a.axes) reduced[static_cast<std::size_t>(v < 0 ? v + 3 : v)] = true;
            std::vector<std::int64_t> outShape;
            for (int d = 0; d < 3; ++d) {
                if (!reduced[static_cast<std::size_t>(d)])
                    outShape.push_back(shape[static_cast<std::size_t>(d)]);
                else if (a.keep)
                    outShape.push_back(1);
            }
            EXPECT_EQ(ProgramRunner::shape(*out, "y"), outShape);
            // Group the input by the indices that survive.
            std::map<std::vector<std::int64_t>, std::vector<double>> groups;
            // Values whose surviving indices agree share a key. For axes {0, 2} the keys are [0],
            // [1] and [2] with 8 values each; with every axis reduced the key is empty and one
            // group holds all 24.
            for (std::int64_t k = 0; k < 24; ++k) {
                auto index = ::testing::indexOf(k, shape);
                std::vector<std::int64_t> key;
                for (int d = 0; d < 3; ++d) {
                    if (!reduced[static_cast<std::size_t>(d)])
                        key.push_back(index[static_cast<std::size_t>(d)]);
                }
                groups[key].push_back(input[static_cast<std::size_t>(k)]);
            }
            const auto y = ProgramRunner::values(*out, "y");
            // Must stop the test on a mismatch, since the loop below indexes y once for each
            // group.
            ASSERT_EQ(y.size(), groups.size());
            std::size_t k = 0;
            // The map yields its keys in lexicographic order, which is the row-major order of the
            // output, so k can simply count along. Kept axes of length 1 do not change that order.
            for (const auto& [key, group] : groups) {
                const double expected = op.reduce(group);
                // The tolerance is about 1e-4 absolute near zero and grows with the result: an
                // expected 100 allows 0.0101.
                EXPECT_NEAR(y[k++], expected, 1e-4 * (1 + std::fabs(expected)));
            }
        }
    }
}

TEST(ReductionOpsTest, IntegerSumsStayIntegersAndArgExtremesPickTheFirstTie) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // Two rows of four: {1, 5, 5, 2} ties for its maximum at indices 1 and 2, and {-3, -3, 0, -1}
    // ties for its minimum at 0 and 1.
    const std::vector<std::int32_t> x = {1, 5, 5, 2, -3, -3, 0, -1};
    auto out = runner.run(R"(
        tensor<int32, [2]> s = reduce_sum(x = x, axes = tensor<int32, [1]>([1]))[name = string("s")];
        tensor<int32, [2]> hi = reduce_argmax(x = x, axis = int32(1))[name = string("hi")];
        tensor<int32, [2, 1]> lo = reduce_argmin(x = x, axis = int32(-1), keep_dims = bool(true))[name = string("lo")];)",
                          {"s", "hi", "lo"}, {{"x", ::testing::makeIntArray({2, 4}, x)}});
    // The values below are compared as floats, so a sum returned as a float tensor would pass
    // them; only this check pins the integer type.
    EXPECT_EQ(out->featureValue("s")->multiArrayValue()->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(ProgramRunner::values(*out, "s"), (std::vector<float>{13, -7}));
    EXPECT_EQ(ProgramRunner::values(*out, "hi"), (std::vector<float>{1, 2}));
    EXPECT_EQ(ProgramRunner::shape(*out, "lo"), (std::vector<std::int64_t>{2, 1}));
    // Row 0 has its minimum 1 at index 0, and row 1 takes the first of its two -3 entries.
    EXPECT_EQ(ProgramRunner::values(*out, "lo"), (std::vector<float>{0, 0}));
}

// A NaN is the extreme of its row, as reduce_max and reduce_min give NaN for it: the index of its first
// NaN, wherever it stands, where a NaN past the first position was passed over.
TEST(ReductionOpsTest, ArgExtremesPickTheFirstNaN) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Five rows of four, with a NaN in the middle, at the start, at the end and twice in one row.
    // The last row, {1, 3, 2, 0}, has none and shows that the ordinary search still works: its
    // maximum is at 1 and its minimum at 3.
    const std::vector<float> x = {1, nan, 3, 2, nan, 1, 3, 2, 1, 3, 2, nan, 4, nan, 5, nan, 1, 3, 2, 0};
    auto out = runner.run(R"(
        tensor<int32, [5]> hi = reduce_argmax(x = x, axis = int32(1))[name = string("hi")];
        tensor<int32, [5]> lo = reduce_argmin(x = x, axis = int32(1))[name = string("lo")];)",
                          {"hi", "lo"}, {{"x", ::testing::makeArray({5, 4}, x)}});
    EXPECT_EQ(ProgramRunner::values(*out, "hi"), (std::vector<float>{1, 0, 3, 1, 1}));
    EXPECT_EQ(ProgramRunner::values(*out, "lo"), (std::vector<float>{1, 0, 3, 1, 3}));
}

// Integer products and sums of squares that pass 64 bits (three times 2^31 - 1) wrap to 32 bits
// exactly as the element-wise integer ops chained over the same values; the extremes of an empty axis
// saturate to the lowest and highest 32-bit values.
TEST(ReductionOpsTest, IntegerReductionsWrapAsTheElementWiseOpsAndSaturateOnEmptyAxes) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // Four rows of three, reduced along each row. The lowest int32 is written as -2147483647 - 1
    // because 2147483648 on its own does not fit an int.
    const std::vector<std::int32_t> x = {2147483647,      2147483647, 2147483647,  //
                                         -2147483647 - 1, -1,         2,           //
                                         65536,           65536,      3,           //
                                         -46341,          46341,      7};
    // Splitting x into columns lets mul, square and add rebuild each row's reduction one step at a
    // time, wrapping at every step. The fill of shape [2, 0] supplies two rows with nothing in
    // them for the extremes.
    auto out = runner.run(R"(
        (tensor<int32, [4, 1]> a, tensor<int32, [4, 1]> b, tensor<int32, [4, 1]> c) = split(x = x, axis = int32(1), num_splits = int32(3))[name = string("columns")];
        tensor<int32, [4, 1]> p = reduce_prod(x = x, axes = tensor<int32, [1]>([1]), keep_dims = bool(true))[name = string("p")];
        tensor<int32, [4, 1]> ab = mul(x = a, y = b)[name = string("ab")];
        tensor<int32, [4, 1]> abc = mul(x = ab, y = c)[name = string("abc")];
        tensor<int32, [4, 1]> q = reduce_sum_square(x = x, axes = tensor<int32, [1]>([1]), keep_dims = bool(true))[name = string("q")];
        tensor<int32, [4, 1]> a2 = square(x = a)[name = string("a2")];
        tensor<int32, [4, 1]> b2 = square(x = b)[name = string("b2")];
        tensor<int32, [4, 1]> c2 = square(x = c)[name = string("c2")];
        tensor<int32, [4, 1]> ab2 = add(x = a2, y = b2)[name = string("ab2")];
        tensor<int32, [4, 1]> abc2 = add(x = ab2, y = c2)[name = string("abc2")];
        tensor<int32, [?, ?]> e = fill(shape = tensor<int32, [2]>([2, 0]), value = int32(0))[name = string("e")];
        tensor<int32, [2]> hi = reduce_max(x = e, axes = tensor<int32, [1]>([1]))[name = string("hi")];
        tensor<int32, [2]> lo = reduce_min(x = e, axes = tensor<int32, [1]>([1]))[name = string("lo")];)",
                          {"p", "abc", "q", "abc2", "hi", "lo"}, {{"x", ::testing::makeIntArray({4, 3}, x)}});
    // Reads the int32 storage directly, because a float cannot hold values such as 2147483647
    // exactly.
    auto ints = [&](const char* name) {
        const auto array = out->featureValue(name)->multiArrayValue();
        EXPECT_EQ(array->dataType(), MLMultiArrayDataType::int32) << name;
        const auto* data = array->data<std::int32_t>();
        return std::vector<std::int32_t>(data, data + array->count());
    };
    EXPECT_EQ(ints("p"), ints("abc"));
    // In the last row, -46341 * 46341 * 7 is -15032417967, and adding 4 * 2^32 gives 2147451217.
    // The literals catch an error that the reduction and the chained ops might share.
    EXPECT_EQ(ints("p"), (std::vector<std::int32_t>{2147483647, 0, 0, 2147451217}));
    EXPECT_EQ(ints("q"), ints("abc2"));
    // Modulo 2^32 the square of 2147483647 is 1, so the first row gives 3. In the last row, 2 *
    // 2147488281 + 49 is 4294976611, which wraps to 9315.
    EXPECT_EQ(ints("q"), (std::vector<std::int32_t>{3, 5, 9, 9315}));
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(ints("hi"), (std::vector<std::int32_t>{lowest, lowest}));
    EXPECT_EQ(ints("lo"), (std::vector<std::int32_t>{highest, highest}));
}

}  // namespace
}  // namespace platform::coreml::mil
