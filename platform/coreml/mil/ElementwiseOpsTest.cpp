/*
 * Runs short programs of elementwise ops through ProgramRunner and compares what they return with
 * plain C++ references. The binary tests cross a table of ops with a table of shape pairs and
 * build the expected values one element at a time, apart from the kernels' own loops over common
 * layouts. Single-precision results are compared within a tolerance, while half-precision and
 * integer results must match exactly. Tests share only the constant tables: each makes its own
 * directory and runner, and draws its random inputs from fixed seeds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;
using Ref = std::function<float(float, float)>;

// One binary op by its name in the program text, with the function it must agree with. Both
// operands are drawn from the same range, so a limit needed by the divisor also limits the
// dividend.
struct BinaryCase {
    const char* op;
    Ref reference;
    float lo, hi;  // input range (positive for pow and divisors)
};

// The half-precision layout test picks entries 0 and 3 by position, so reordering this table
// changes which ops it covers. The ranges of floor_div and mod are positive here; their behaviour
// on negative operands is covered by the integer test.
const BinaryCase kBinary[] = {
    {"add", [](float a, float b) { return a + b; }, -2, 2},
    {"sub", [](float a, float b) { return a - b; }, -2, 2},
    {"mul", [](float a, float b) { return a * b; }, -2, 2},
    {"real_div", [](float a, float b) { return a / b; }, 0.5f, 3},
    {"maximum", [](float a, float b) { return std::max(a, b); }, -2, 2},
    {"minimum", [](float a, float b) { return std::min(a, b); }, -2, 2},
    {"pow", [](float a, float b) { return std::pow(a, b); }, 0.5f, 2},
    {"floor_div", [](float a, float b) { return std::floor(a / b); }, 0.5f, 5},
    {"mod", [](float a, float b) { return a - std::floor(a / b) * b; }, 0.5f, 5},
};

// Two input shapes and the shape they broadcast to. The result shape is written by hand, so it
// also checks the shape the op reports.
struct ShapePair {
    std::vector<std::int64_t> x, y, out;
};

// The pairs reach the different paths of runBinary: equal shapes, a one-element y, a one-element
// x, and the row-by-row walk for the rest. The last two have 3 * 400 * 90 = 108000 results, the
// others at most 40.
const ShapePair kShapes[] = {
    {{2, 3, 4}, {2, 3, 4}, {2, 3, 4}},     // same shape
    {{2, 1, 4}, {3, 1}, {2, 3, 4}},        // both sides broadcast
    {{2, 3, 4}, {1}, {2, 3, 4}},           // scalar-like right
    {{1}, {3, 4}, {3, 4}},                 // scalar-like left
    {{4, 1, 2}, {1, 5, 1}, {4, 5, 2}},     // broadcast on inner axes
    {{3, 1, 90}, {400, 1}, {3, 400, 90}},  // long enough to be split over threads, rows from their middle
    {{3, 400, 90}, {3, 400, 90}, {3, 400, 90}},  // long and flat
};

// Spells a tensor type as the program text needs it: "fp32" with {2, 3, 4} gives "tensor<fp32, [2,
// 3, 4]>". The separator is written before every dimension but the first.
std::string typeText(const char* element, const std::vector<std::int64_t>& shape) {
    std::string text = std::string("tensor<") + element + ", [";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]>";
}

// Expected values of a broadcast op: each position of the output is turned into an index, and both
// inputs are read at that index through their own shapes. For {2, 1, 4} with {3, 1} it makes 24
// values from 8 and 3. The result is in single precision; callers testing fp16 round it
// themselves.
std::vector<float> broadcastReference(const Ref& f, const std::vector<float>& x, const ShapePair& s,
                                      const std::vector<float>& y) {
    std::int64_t n = 1;
    for (auto d : s.out) n *= d;
    std::vector<float> out(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) {
        const auto index = ::testing::indexOf(k, s.out);
        out[static_cast<std::size_t>(k)] =
            f(::testing::broadcastAt(x, s.x, index), ::testing::broadcastAt(y, s.y, index));
    }
    return out;
}

// Number of values to generate for a shape: {400, 1} gives 400, and an empty shape gives 1, as a
// scalar holds one value.
std::size_t countOf(const std::vector<std::int64_t>& shape) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    return n;
}

TEST(ElementwiseOpsTest, BinaryOpsBroadcastLikeTheReference) {
    ::testing::TemporaryDirectory tmp;
    // The runner is declared after the directory it works in, so it is destroyed first.
    ProgramRunner runner(tmp.path());
    // Advanced once per operand, so x and y of one case differ and no two cases share a seed.
    unsigned seed = 1;
    for (const auto& op : kBinary) {
        for (const auto& s : kShapes) {
            SCOPED_TRACE(std::string(op.op) + " " + typeText("fp32", s.x) + " " + typeText("fp32", s.y));
            const auto x = ::testing::randomValues(countOf(s.x), seed++, op.lo, op.hi);
            const auto y = ::testing::randomValues(countOf(s.y), seed++, op.lo, op.hi);
            auto out =
                runner.run("        " + typeText("fp32", s.out) + " z = " + op.op +
                               "(x = x, y = y)[name = string(\"z\")];",
                           {"z"}, {{"x", ::testing::makeArray(s.x, x)}, {"y", ::testing::makeArray(s.y, y)}});
            EXPECT_EQ(ProgramRunner::shape(*out, "z"), s.out);
            const auto expected = broadcastReference(op.reference, x, s, y);
            const auto actual = ProgramRunner::values(*out, "z");
            // Fatal, unlike the shape check above, because the loop below indexes the actual
            // values by the expected count.
            ASSERT_EQ(actual.size(), expected.size());
            // The tolerance is absolute near zero and relative for large values: 1e-5 for an
            // expected 0, 5e-5 for an expected 4.
            for (std::size_t k = 0; k < expected.size(); ++k)
                EXPECT_NEAR(actual[k], expected[k], 1e-5 * (1 + std::fabs(expected[k]))) << k;
        }
    }
}

TEST(ElementwiseOpsTest, HalfPrecisionIsComputedInSingleAndStoredAsHalf) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const ShapePair s{{2, 1, 4}, {3, 1}, {2, 3, 4}};
    // Inputs are rounded to half before use, so the reference computes with the values a float16
    // array can hold. The counts follow from the shapes: 2 * 1 * 4 = 8 and 3 * 1 = 3. The divisor
    // stays at 0.5 or above.
    const auto x = ::testing::toHalf(::testing::randomValues(8, 11, -3, 3));
    const auto y = ::testing::toHalf(::testing::randomValues(3, 12, 0.5f, 3));
    using platform::coreml::MLMultiArrayDataType;
    // q is returned as well as read by the second op, so both the stored quotient and the value
    // the product sees are checked.
    auto out = runner.run(R"(
        tensor<fp16, [2, 3, 4]> q = real_div(x = x, y = y)[name = string("q")];
        tensor<fp16, [2, 3, 4]> z = mul(x = q, y = y)[name = string("z")];)",
                          {"q", "z"},
                          {{"x", ::testing::makeArray(s.x, x, MLMultiArrayDataType::float16)},
                           {"y", ::testing::makeArray(s.y, y, MLMultiArrayDataType::float16)}});
    auto q = out->featureValue("q")->multiArrayValue();
    EXPECT_EQ(q->dataType(), MLMultiArrayDataType::float16);
    // Each op's result is rounded to half precision before the next op reads it.
    const auto expectedQ =
        ::testing::toHalf(broadcastReference([](float a, float b) { return a / b; }, x, s, y));
    // Built from the rounded quotients, not from x / y * y in single precision, which would round
    // only once and could differ in the last bit.
    std::vector<float> expectedZ(expectedQ.size());
    for (std::size_t k = 0; k < expectedQ.size(); ++k) {
        expectedZ[k] = ::testing::toHalf(
            expectedQ[k] *
            ::testing::broadcastAt(y, s.y, ::testing::indexOf(static_cast<std::int64_t>(k), s.out)));
    }
    // Compared without a tolerance: computing in single precision and rounding once per op
    // determines each half-precision value exactly.
    EXPECT_EQ(ProgramRunner::values(*out, "q"), expectedQ);
    EXPECT_EQ(ProgramRunner::values(*out, "z"), expectedZ);
}

// Every part of a long half-precision result is rounded before the next op reads it, whichever
// layout and split computed it (the output array would hide a missing rounding of the last op, so a
// product by three follows).
TEST(ElementwiseOpsTest, HalfPrecisionResultsOfEveryLayoutAreRounded) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    using platform::coreml::MLMultiArrayDataType;
    unsigned seed = 300;
    // Addition and real division, taken by their places in kBinary.
    for (const auto& op : {kBinary[0], kBinary[3]}) {
        for (const auto& s : kShapes) {
            SCOPED_TRACE(std::string(op.op) + " " + typeText("fp16", s.x) + " " + typeText("fp16", s.y));
            const auto x = ::testing::toHalf(::testing::randomValues(countOf(s.x), seed++, op.lo, op.hi));
            const auto y = ::testing::toHalf(::testing::randomValues(countOf(s.y), seed++, op.lo, op.hi));
            auto out =
                runner.run("        " + typeText("fp16", s.out) + " z = " + op.op +
                               "(x = x, y = y)[name = string(\"z\")];\n        " + typeText("fp16", s.out) +
                               " w = mul(x = z, y = fp16(3))[name = string(\"w\")];",
                           {"w"},
                           {{"x", ::testing::makeArray(s.x, x, MLMultiArrayDataType::float16)},
                            {"y", ::testing::makeArray(s.y, y, MLMultiArrayDataType::float16)}});
            // Rounded before the product and again after it. A sum of 1.0004 rounds to 1 in half
            // precision and gives 3, whereas left unrounded it would give 3.0012, which rounds to
            // about 3.00195, so a skipped rounding shows in w. Tripling a half-precision value is
            // exact in single precision, so the last step rounds only once.
            auto expected = ::testing::toHalf(broadcastReference(op.reference, x, s, y));
            for (auto& v : expected) v *= 3;
            EXPECT_EQ(ProgramRunner::values(*out, "w"), ::testing::toHalf(expected));
        }
    }
}

TEST(ElementwiseOpsTest, IntegerOpsUseFloorSemanticsAndStayIntegers) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // The pairs cover the four sign combinations, a zero dividend and a zero divisor. Flooring
    // matters where the signs differ: -7 / 2 is -3.5, which gives -4, where truncation would give
    // -3.
    const std::vector<std::int32_t> x = {7, -7, 7, -7, 0, 5};
    const std::vector<std::int32_t> y = {2, 2, -2, -2, 3, 0};
    auto out = runner.run(R"(
        tensor<int32, [6]> q = floor_div(x = x, y = y)[name = string("q")];
        tensor<int32, [6]> m = mod(x = x, y = y)[name = string("m")];
        tensor<int32, [6]> s = add(x = x, y = y)[name = string("s")];
        tensor<int32, [6]> p = mul(x = x, y = y)[name = string("p")];)",
                          {"q", "m", "s", "p"},
                          {{"x", ::testing::makeIntArray({6}, x)}, {"y", ::testing::makeIntArray({6}, y)}});
    // The values are compared as floats below, which cannot tell an integer result from a floating
    // one, so the type is checked on its own.
    EXPECT_EQ(out->featureValue("q")->multiArrayValue()->dataType(), MLMultiArrayDataType::int32);
    // Division by zero gives 0 rather than a crash.
    EXPECT_EQ(ProgramRunner::values(*out, "q"), (std::vector<float>{3, -4, -4, 3, 0, 0}));
    // The remainder goes with the floored quotient and takes the divisor's sign: -7 - (-4 * 2) = 1
    // and 7 - (-4 * -2) = -1. A zero divisor gives 0 here too.
    EXPECT_EQ(ProgramRunner::values(*out, "m"), (std::vector<float>{1, 1, -1, -1, 0, 0}));
    EXPECT_EQ(ProgramRunner::values(*out, "s"), (std::vector<float>{9, -5, 5, -9, 3, 5}));
    EXPECT_EQ(ProgramRunner::values(*out, "p"), (std::vector<float>{14, -14, -14, 14, 0, 0}));
}

// Only x is padded, so one op reads a padded and a plain operand together. Subtraction is used
// because swapped operands would change its result.
TEST(ElementwiseOpsTest, StridedInputsAreReadThroughTheirStrides) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const auto x = ::testing::randomValues(12, 21);
    const auto y = ::testing::randomValues(12, 22);
    auto out =
        runner.run("        tensor<fp32, [3, 4]> z = sub(x = x, y = y)[name = string(\"z\")];", {"z"},
                   {{"x", ::testing::makePaddedArray({3, 4}, x)}, {"y", ::testing::makeArray({3, 4}, y)}});
    const auto z = ProgramRunner::values(*out, "z");
    for (std::size_t k = 0; k < 12; ++k) EXPECT_FLOAT_EQ(z[k], x[k] - y[k]);
}

TEST(ElementwiseOpsTest, UnaryOpsMatchTheReference) {
    struct UnaryCase {
        const char* op;
        std::function<float(float)> reference;
        float lo, hi;
        // Further arguments as program text, pasted right after "x = x", so a non-empty one must
        // begin with a comma.
        const char* extra;
    };
    // The ranges keep to where each function is defined and well-behaved: tan stays clear of its
    // pole near 1.57, and asin, acos and atanh stop at 0.9, short of the end of their domain at 1.
    // For rsqrt and inverse the epsilon is added to the input first: 3.5 gives 1 / sqrt(4) = 0.5,
    // and 3.75 gives 1 / 4 = 0.25. The tiny term in the log reference vanishes in single precision
    // for inputs of 0.1 and more.
    const UnaryCase cases[] = {
        {"abs", [](float v) { return std::fabs(v); }, -2, 2, ""},
        {"sign", [](float v) { return v > 0 ? 1.0f : (v < 0 ? -1.0f : 0.0f); }, -2, 2, ""},
        {"square", [](float v) { return v * v; }, -2, 2, ""},
        {"ceil", [](float v) { return std::ceil(v); }, -3, 3, ""},
        {"floor", [](float v) { return std::floor(v); }, -3, 3, ""},
        {"round", [](float v) { return std::nearbyint(v); }, -3, 3, ""},
        {"exp", [](float v) { return std::exp(v); }, -2, 2, ""},
        {"exp2", [](float v) { return std::exp2(v); }, -2, 2, ""},
        {"sqrt", [](float v) { return std::sqrt(v); }, 0, 4, ""},
        {"sin", [](float v) { return std::sin(v); }, -3, 3, ""},
        {"cos", [](float v) { return std::cos(v); }, -3, 3, ""},
        {"tan", [](float v) { return std::tan(v); }, -1, 1, ""},
        {"tanh", [](float v) { return std::tanh(v); }, -3, 3, ""},
        {"sinh", [](float v) { return std::sinh(v); }, -2, 2, ""},
        {"cosh", [](float v) { return std::cosh(v); }, -2, 2, ""},
        {"asin", [](float v) { return std::asin(v); }, -0.9f, 0.9f, ""},
        {"acos", [](float v) { return std::acos(v); }, -0.9f, 0.9f, ""},
        {"atan", [](float v) { return std::atan(v); }, -3, 3, ""},
        {"atanh", [](float v) { return std::atanh(v); }, -0.9f, 0.9f, ""},
        {"erf", [](float v) { return std::erf(v); }, -2, 2, ""},
        {"log", [](float v) { return std::log(v + 1e-45f); }, 0.1f, 4, ""},
        {"rsqrt", [](float v) { return 1.0f / std::sqrt(v + 0.5f); }, 0.1f, 4, ", epsilon = fp32(0.5)"},
        {"inverse", [](float v) { return 1.0f / (v + 0.25f); }, 0.1f, 4, ", epsilon = fp32(0.25)"},
        {"clip", [](float v) { return std::min(std::max(v, -0.5f), 0.75f); }, -2, 2,
         ", alpha = fp32(-0.5), beta = fp32(0.75)"},
        {"threshold", [](float v) { return std::max(v, 0.3f); }, -2, 2, ", alpha = fp32(0.3)"},
    };
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    unsigned seed = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        const auto x = ::testing::randomValues(10, seed++, c.lo, c.hi);
        // For clip this makes "y = clip(x = x, alpha = fp32(-0.5), beta = fp32(0.75))" with its
        // type and name around it.
        auto out = runner.run(std::string("        tensor<fp32, [2, 5]> y = ") + c.op + "(x = x" + c.extra +
                                  ")[name = string(\"y\")];",
                              {"y"}, {{"x", ::testing::makeArray({2, 5}, x)}});
        const auto y = ProgramRunner::values(*out, "y");
        for (std::size_t k = 0; k < x.size(); ++k) {
            const float expected = c.reference(x[k]);
            // A failure prints the input value instead of its position, since the input is what
            // explains a wrong unary result.
            EXPECT_NEAR(y[k], expected, 1e-5 * (1 + std::fabs(expected))) << x[k];
        }
    }
}

}  // namespace
}  // namespace platform::coreml::mil
