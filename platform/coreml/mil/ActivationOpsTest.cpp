/*
 * Checks activation and softmax ops by running one- or two-op program texts and comparing each
 * output element with the same formula computed here in plain C++. Each test makes a temporary
 * directory, builds a ProgramRunner on its path, hands run() the program text, output names and
 * input arrays, then reads results back as flat vectors. Those vectors are indexed in row-major
 * order, so the tests recover channels, rows and columns from the flat index by arithmetic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;

// Shared by the references for sigmoid, silu and gelu's SIGMOID_APPROXIMATION mode.
float sigmoid(float v) {
    return 1.0f / (1.0f + std::exp(-v));
}

TEST(ActivationOpsTest, ActivationsMatchTheirDefinitions) {
    struct Case {
        const char* op;
        // Spliced into the program text straight after "x = x", so it is either empty or starts
        // with a comma.
        const char* extra;
        std::function<float(float)> reference;
    };
    // gelu without a mode has the same reference as the EXACT row, which pins down the default.
    const Case cases[] = {
        {"relu", "", [](float v) { return std::max(v, 0.0f); }},
        {"relu6", "", [](float v) { return std::min(std::max(v, 0.0f), 6.0f); }},
        {"sigmoid", "", sigmoid},
        {"silu", "", [](float v) { return v * sigmoid(v); }},
        {"softsign", "", [](float v) { return v / (1 + std::fabs(v)); }},
        {"softplus", "", [](float v) { return std::log(1 + std::exp(v)); }},
        {"gelu", "", [](float v) { return 0.5f * v * (1 + std::erf(v / std::sqrt(2.0f))); }},
        {"gelu", ", mode = string(\"EXACT\")",
         [](float v) { return 0.5f * v * (1 + std::erf(v / std::sqrt(2.0f))); }},
        {"gelu", ", mode = string(\"TANH_APPROXIMATION\")",
         [](float v) {
             return 0.5f * v * (1 + std::tanh(std::sqrt(2.0f / 3.14159265f) * (v + 0.044715f * v * v * v)));
         }},
        {"gelu", ", mode = string(\"SIGMOID_APPROXIMATION\")",
         [](float v) { return v * sigmoid(1.702f * v); }},
        {"leaky_relu", ", alpha = fp32(0.1)", [](float v) { return v >= 0 ? v : 0.1f * v; }},
        {"elu", ", alpha = fp32(0.5)", [](float v) { return v > 0 ? v : 0.5f * (std::exp(v) - 1); }},
        {"sigmoid_hard", ", alpha = fp32(0.3), beta = fp32(0.4)",
         [](float v) { return std::min(std::max(0.3f * v + 0.4f, 0.0f), 1.0f); }},
        {"scaled_tanh", ", alpha = fp32(2), beta = fp32(0.5)",
         [](float v) { return 2 * std::tanh(0.5f * v); }},
        {"linear_activation", ", alpha = fp32(3), beta = fp32(-1)", [](float v) { return 3 * v - 1; }},
        {"clamped_relu", ", alpha = fp32(0.2), beta = fp32(1.5)",
         [](float v) { return std::min(1.5f, v >= 0 ? v : 0.2f * v); }},
    };
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // Twelve values fill the [3, 4] input. The range reaches past the bends of the piecewise ops:
    // relu6 flattens above 6, and sigmoid_hard, 0.3v + 0.4, flattens below about -1.33 and above
    // 2.
    const auto x = ::testing::randomValues(12, 5, -8, 8);
    for (const auto& c : cases) {
        // The arguments are part of the trace because the gelu rows share one op name.
        SCOPED_TRACE(std::string(c.op) + c.extra);
        auto out = runner.run(std::string("        tensor<fp32, [3, 4]> y = ") + c.op + "(x = x" + c.extra +
                                  ")[name = string(\"y\")];",
                              {"y"}, {{"x", ::testing::makeArray({3, 4}, x)}});
        const auto y = ProgramRunner::values(*out, "y");
        // The tolerance grows with the result: linear_activation near v = -8 gives about -25,
        // which allows 2e-5 * 26, or about 5e-4.
        for (std::size_t k = 0; k < x.size(); ++k)
            EXPECT_NEAR(y[k], c.reference(x[k]), 2e-5 * (1 + std::fabs(y[k]))) << x[k];
    }
}

TEST(ActivationOpsTest, PerChannelActivationsIndexAxisOne) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const auto x = ::testing::randomValues(2 * 3 * 4, 8, -2, 2);
    // One value per channel of axis 1, all different, so a parameter taken from the wrong channel
    // changes the result.
    const std::vector<float> alpha = {0.1f, 0.2f, 0.3f};
    const std::vector<float> beta = {1.0f, 2.0f, 0.5f};
    // Both weights are added before run(), whose text refers to them as {{alpha}} and {{beta}}.
    runner.weights().weight("alpha", alpha, {3}, ::testing::BundleWriter::WeightType::float32);
    runner.weights().weight("beta", beta, {3}, ::testing::BundleWriter::WeightType::float32);
    auto out = runner.run(R"(
        {{alpha}}
        {{beta}}
        tensor<fp32, [2, 3, 4]> p = prelu(x = x, alpha = alpha)[name = string("p")];
        tensor<fp32, [2, 3, 4]> s = softplus_parametric(x = x, alpha = alpha, beta = beta)[name = string("s")];)",
                          {"p", "s"}, {{"x", ::testing::makeArray({2, 3, 4}, x)}});
    const auto p = ProgramRunner::values(*out, "p");
    const auto s = ProgramRunner::values(*out, "s");
    for (std::size_t k = 0; k < x.size(); ++k) {
        // Dividing by 4 drops the last axis and the remainder by 3 drops the first: k = 17 is
        // element [1, 1, 1], and 17 / 4 = 4, 4 % 3 = 1.
        const std::size_t ch = (k / 4) % 3;
        EXPECT_NEAR(p[k], x[k] >= 0 ? x[k] : alpha[ch] * x[k], 1e-6);
        EXPECT_NEAR(s[k], alpha[ch] * std::log(1 + std::exp(beta[ch] * x[k])), 1e-5);
    }
    // Integers are computed as floats and kept as the declared integers (truncated), as the other
    // activations keep them, not written as float bits.
    auto ints = runner.run(R"(
        tensor<int32, [1, 2, 2]> p = prelu(x = x, alpha = tensor<fp32, [2]>([0.5, 2]))[name = string("p")];
        tensor<int32, [1, 2, 2]> s = softplus_parametric(x = x, alpha = tensor<fp32, [2]>([1, 2]), beta = tensor<fp32, [2]>([1, 1]))[name = string("s")];)",
                           {"p", "s"}, {{"x", ::testing::makeIntArray({1, 2, 2}, {-3, 3, -2, 5})}});
    // Channel 0 holds -3 and 3, channel 1 holds -2 and 5. -3 * 0.5 = -1.5 becomes -1, where
    // rounding down would give -2; -2 * 2 = -4 is exact.
    EXPECT_EQ(ProgramRunner::values(*ints, "p"), (std::vector<float>{-1, 3, -4, 5}));
    // Before truncation these are about 0.05, 3.05, 0.25 and 10.01; the last is 2 * log(1 + e^5).
    EXPECT_EQ(ProgramRunner::values(*ints, "s"), (std::vector<float>{0, 3, 0, 10}));
}

TEST(ActivationOpsTest, SoftmaxNormalisesAlongTheAxisAndSurvivesLargeValues) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    auto x = ::testing::randomValues(2 * 3 * 4, 9, -4, 4);
    x[0] = 1000.0f;  // would overflow a naive exp
    for (int axis : {-1, 1, 0}) {
        SCOPED_TRACE(axis);
        auto out = runner.run("        tensor<fp32, [2, 3, 4]> y = softmax(x = x, axis = int32(" +
                                  std::to_string(axis) + "))[name = string(\"y\")];",
                              {"y"}, {{"x", ::testing::makeArray({2, 3, 4}, x)}});
        const auto y = ProgramRunner::values(*out, "y");
        const std::vector<std::int64_t> shape = {2, 3, 4};
        // Turns a negative axis into its position, -1 into 2, because the reference indexes the
        // shape with it.
        const int a = axis < 0 ? axis + 3 : axis;
        for (std::int64_t k = 0; k < 24; ++k) {
            // Only the softmax axis of this index is overwritten below, so both loops walk the
            // slice that contains element k.
            auto index = ::testing::indexOf(k, shape);
            double largest = -1e30, sum = 0;
            for (std::int64_t j = 0; j < shape[static_cast<std::size_t>(a)]; ++j) {
                index[static_cast<std::size_t>(a)] = j;
                // Row-major offset in [2, 3, 4]: [1, 2, 3] gives (1 * 3 + 2) * 4 + 3 = 23.
                largest = std::max<double>(
                    largest, x[static_cast<std::size_t>((index[0] * 3 + index[1]) * 4 + index[2])]);
            }
            for (std::int64_t j = 0; j < shape[static_cast<std::size_t>(a)]; ++j) {
                index[static_cast<std::size_t>(a)] = j;
                sum +=
                    std::exp(x[static_cast<std::size_t>((index[0] * 3 + index[1]) * 4 + index[2])] - largest);
            }
            // Subtracting the maximum keeps the reference finite too, since exp(1000) overflows
            // even a double. In the slice holding 1000 the other terms underflow to 0, so the
            // expected values there are 1 and zeros.
            const double expected = std::exp(x[static_cast<std::size_t>(k)] - largest) / sum;
            EXPECT_NEAR(y[static_cast<std::size_t>(k)], expected, 1e-6);
        }
    }
}

// A row of nothing but -inf (a fully masked one) gives zeros over every axis, as over the last; the
// other rows are normalised as ever.
TEST(ActivationOpsTest, SoftmaxOfAnAllNegativeInfinityRowIsZeros) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    for (int axis : {-1, 1}) {
        SCOPED_TRACE(axis);
        // [1, 2, 3]: over the last axis the first row is masked; over axis 1, the first column.
        std::vector<float> x = {0.5f, 1.0f, -2.0f, 0.25f, 3.0f, 1.5f};
        if (axis == -1) {
            x[0] = x[1] = x[2] = -INFINITY;
        } else {
            // Elements 0 and 3 are the two entries of column 0, one row of three values apart.
            x[0] = x[3] = -INFINITY;
        }
        auto out = runner.run("        tensor<fp32, [1, 2, 3]> y = softmax(x = x, axis = int32(" +
                                  std::to_string(axis) + "))[name = string(\"y\")];",
                              {"y"}, {{"x", ::testing::makeArray({1, 2, 3}, x)}});
        const auto y = ProgramRunner::values(*out, "y");
        // Stops here on a wrong size, since the checks below index y directly.
        ASSERT_EQ(y.size(), 6u);
        for (std::size_t k = 0; k < 6; ++k) {
            // Every infinite input lies in a fully masked slice and every finite one in a slice
            // without infinities, so the input alone decides which result is expected.
            if (std::isinf(x[k]))
                EXPECT_EQ(y[k], 0.0f) << k;
            else
                EXPECT_TRUE(std::isfinite(y[k]) && y[k] > 0) << k;
        }
        // Sums a slice that was not masked: column 1 (elements 1 and 4) for axis 1, the second row
        // for the last axis.
        if (axis == 1)
            EXPECT_NEAR(y[1] + y[4], 1.0, 1e-6);
        else
            EXPECT_NEAR(y[3] + y[4] + y[5], 1.0, 1e-6);
    }
}

}  // namespace
}  // namespace platform::coreml::mil
