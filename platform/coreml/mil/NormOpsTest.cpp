/*
 * Runs the normalisation ops through small MIL programs and compares each output element with a
 * value worked out independently in the test. The references follow the textbook formula element
 * by element, mostly in double precision, and find their groups by plain index arithmetic, so they
 * share no axis-splitting code with the ops. Weights are registered on the runner before the
 * program text that names them is run. Results are compared within small tolerances, because the
 * ops finish in single or half precision.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;

// Checks layer_norm for trailing and for scattered axes, since the op handles the two by different
// routes. Every output element gets its own reference: the test gathers all elements of its group,
// takes their mean and variance, then applies the gamma and beta entry for its position within the
// group.
TEST(NormOpsTest, LayerNormNormalisesOverTheGivenAxes) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const std::vector<std::int64_t> shape = {2, 3, 4};
    const auto x = ::testing::randomValues(24, 1, -3, 3);
    struct Case {
        std::vector<int> axes;
        // The lengths of the normalised axes, in the order of axes; gamma and beta need one value
        // for each position in that shape.
        std::vector<std::int64_t> gammaShape;
    };
    // {2} and {1, 2} end at the last axis and take the op's row path. {1} and {0, 2} do not, so
    // they go through its gathered offsets.
    const Case cases[] = {{{2}, {4}}, {{1, 2}, {3, 4}}, {{1}, {3}}, {{0, 2}, {2, 4}}};
    for (const auto& c : cases) {
        // The number of values gamma and beta must have: {2, 4} gives 8. The op rejects a
        // parameter with any other count.
        std::size_t n = 1;
        for (auto d : c.gammaShape) n *= static_cast<std::size_t>(d);
        const auto gamma = ::testing::randomValues(n, 2, 0.5f, 2);
        const auto beta = ::testing::randomValues(n, 3);
        std::string axes;
        for (int a : c.axes) axes += (axes.empty() ? "" : ", ") + std::to_string(a);
        SCOPED_TRACE(axes);
        // The names must match the {{gamma}} and {{beta}} entries of the program text, and both
        // weights are set again for each case because their shape changes.
        runner.weights().weight("gamma", gamma, c.gammaShape, ::testing::BundleWriter::WeightType::float32);
        runner.weights().weight("beta", beta, c.gammaShape, ::testing::BundleWriter::WeightType::float32);
        auto out = runner.run(
            "        {{gamma}}\n        {{beta}}\n        tensor<fp32, [2, 3, 4]> y = layer_norm(x = x, axes "
            "= tensor<int32, [" +
                std::to_string(c.axes.size()) + "]>([" + axes +
                "]), gamma = gamma, beta = beta, epsilon = fp32(0.001))[name = string(\"y\")];",
            {"y"}, {{"x", ::testing::makeArray(shape, x)}});
        const auto y = ProgramRunner::values(*out, "y");
        for (std::int64_t k = 0; k < 24; ++k) {
            const auto index = ::testing::indexOf(k, shape);
            // Mean and variance over every element that shares this element's non-normalised indices.
            double sum = 0, squares = 0;
            int count = 0;
            std::vector<double> group;
            for (std::int64_t j = 0; j < 24; ++j) {
                const auto other = ::testing::indexOf(j, shape);
                // An element belongs to the group if it agrees on every axis that is not
                // normalised. With axes {0, 2} and index (0, 1, 1), that is the eight elements
                // whose middle index is 1.
                bool same = true;
                for (int d = 0; d < 3; ++d) {
                    if (std::find(c.axes.begin(), c.axes.end(), d) == c.axes.end() &&
                        other[static_cast<std::size_t>(d)] != index[static_cast<std::size_t>(d)])
                        same = false;
                }
                if (same) {
                    sum += x[static_cast<std::size_t>(j)];
                    group.push_back(x[static_cast<std::size_t>(j)]);
                    ++count;
                }
            }
            const double mean = sum / count;
            // The deviations need the finished mean, which is why the group was kept for a second
            // pass.
            for (double v : group) squares += (v - mean) * (v - mean);
            const double variance = squares / count;
            // Row-major position within the normalised axes alone, which selects the gamma and
            // beta entry. With axes {0, 2} and index (1, 2, 3) it goes 0, then 0 * 2 + 1 = 1, then
            // 1 * 4 + 3 = 7, the last of eight.
            std::size_t g = 0;
            for (int a : c.axes)
                g = g * static_cast<std::size_t>(shape[static_cast<std::size_t>(a)]) +
                    static_cast<std::size_t>(index[static_cast<std::size_t>(a)]);
            const double expected =
                (x[static_cast<std::size_t>(k)] - mean) / std::sqrt(variance + 0.001) * gamma[g] + beta[g];
            EXPECT_NEAR(y[static_cast<std::size_t>(k)], expected, 1e-4) << k;
        }
    }
}

// A scalar's axis 0 is its one value, normalised alone as without axes: the result is beta (or
// 0), never the output left as its buffer held it, and a gamma or beta has that one value.
TEST(NormOpsTest, LayerNormOfAScalarNormalisesItsOneValue) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    struct Case {
        const char* arguments;
        float expected;
    };
    // The value 5 is its own mean, so the normalised result is 0 whatever the scale. Gamma 3
    // leaves it 0 and beta 2 makes it 2. The last case omits axes and must agree with the one that
    // names axis 0.
    const Case cases[] = {
        {"axes = tensor<int32, [1]>([0])", 0.0f},
        {"axes = tensor<int32, [1]>([0]), gamma = tensor<fp32, [1]>([3]), beta = tensor<fp32, [1]>([2])",
         2.0f},
        {"gamma = tensor<fp32, [1]>([3]), beta = tensor<fp32, [1]>([2])", 2.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        // The op takes the constant fp32(5) as its x; the one-element input array named x does not
        // enter the result.
        auto out = runner.run(std::string("        tensor<fp32, []> y = layer_norm(x = fp32(5), ") +
                                  c.arguments + ")[name = string(\"y\")];",
                              {"y"}, {{"x", ::testing::makeArray({1}, {1})}});
        EXPECT_EQ(ProgramRunner::values(*out, "y"), std::vector<float>{c.expected});
    }
}

// Runs both ops on the same x, gamma and beta, so that the source of the statistics is what
// differs: batch_norm uses the mean and variance passed in for each channel, instance_norm
// computes them from the five values of each channel in each batch item.
TEST(NormOpsTest, BatchAndInstanceNormUseChannelStatistics) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const auto x = ::testing::randomValues(2 * 3 * 5, 10, -2, 2);
    const std::vector<float> mean = {0.1f, -0.2f, 0.3f}, variance = {1.0f, 0.5f, 2.0f};
    // Every channel has a different pair, including a negative gamma, so a mixed-up channel index
    // or a lost sign shows in the result.
    const std::vector<float> gamma = {1.5f, 0.5f, -1.0f}, beta = {0.0f, 0.25f, -0.5f};
    // Only the first entry is spelled std::pair: it fixes the element type of the list, and the
    // bare braces after it convert to that type.
    for (auto [name, values] :
         {std::pair{"mean", mean}, {"variance", variance}, {"gamma", gamma}, {"beta", beta}}) {
        runner.weights().weight(name, values, {3}, ::testing::BundleWriter::WeightType::float32);
    }
    auto out = runner.run(R"(
        {{mean}}
        {{variance}}
        {{gamma}}
        {{beta}}
        tensor<fp32, [2, 3, 5]> b = batch_norm(x = x, mean = mean, variance = variance, gamma = gamma, beta = beta, epsilon = fp32(0.01))[name = string("b")];
        tensor<fp32, [2, 3, 5]> i = instance_norm(x = x, gamma = gamma, beta = beta, epsilon = fp32(0.01))[name = string("i")];)",
                          {"b", "i"}, {{"x", ::testing::makeArray({2, 3, 5}, x)}});
    const auto b = ProgramRunner::values(*out, "b");
    const auto in = ProgramRunner::values(*out, "i");
    for (std::size_t n = 0; n < 2; ++n) {
        for (std::size_t ch = 0; ch < 3; ++ch) {
            double sum = 0, squares = 0;
            for (std::size_t t = 0; t < 5; ++t) sum += x[(n * 3 + ch) * 5 + t];
            const double m = sum / 5;
            for (std::size_t t = 0; t < 5; ++t)
                squares += (x[(n * 3 + ch) * 5 + t] - m) * (x[(n * 3 + ch) * 5 + t] - m);
            for (std::size_t t = 0; t < 5; ++t) {
                // Row-major offset in [2, 3, 5]: batch item 1, channel 2, position 4 is (1 * 3 +
                // 2) * 5 + 4 = 29, the last element.
                const std::size_t k = (n * 3 + ch) * 5 + t;
                // Epsilon is added to the variance under the root. For x = 1.3 in channel 2 this
                // is (1.3 - 0.3) / sqrt(2.01) * -1 - 0.5, about -1.205.
                EXPECT_NEAR(b[k], (x[k] - mean[ch]) / std::sqrt(variance[ch] + 0.01) * gamma[ch] + beta[ch],
                            1e-5);
                EXPECT_NEAR(in[k], (x[k] - m) / std::sqrt(squares / 5 + 0.01) * gamma[ch] + beta[ch], 1e-4);
            }
        }
    }
}

TEST(NormOpsTest, L2NormDividesByTheNormOfTheAxes) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const std::vector<float> x = {3, 4, 0, 0, 1, 2, 2, 1};
    auto out = runner.run(R"(
        tensor<fp32, [2, 4]> y = l2_norm(x = x, axes = tensor<int32, [1]>([1]), epsilon = fp32(0.000001))[name = string("y")];)",
                          {"y"}, {{"x", ::testing::makeArray({2, 4}, x)}});
    const auto y = ProgramRunner::values(*out, "y");
    // The rows have sums of squares 25 and 10, hence norms 5 and sqrt(10). The epsilon of 1e-6 is
    // left out because it moves these results by less than 1e-7, well inside the tolerance.
    const std::vector<float> expected = {0.6f,
                                         0.8f,
                                         0,
                                         0,
                                         1 / std::sqrt(10.0f),
                                         2 / std::sqrt(10.0f),
                                         2 / std::sqrt(10.0f),
                                         1 / std::sqrt(10.0f)};
    for (std::size_t k = 0; k < 8; ++k) EXPECT_NEAR(y[k], expected[k], 1e-6);
}

// epsilon is added to the sum of squares: x / sqrt(sum x^2 + epsilon). Small values show it.
TEST(NormOpsTest, L2NormAddsEpsilonToTheSumOfSquares) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    struct Case {
        const char* label;
        const char* axes;
        float epsilon;
    };
    const Case cases[] = {{"all axes", "", 1e-6f},
                          {"last axis", ", axes = tensor<int32, [1]>([2])", 1e-6f},
                          {"epsilon past the sum", "", 1e-3f}};
    // The sum of squares is only 2.5e-7, below either epsilon. With 1e-6 the root is about
    // 1.118e-3 and the first result about 0.268, where dividing by the plain norm would give 0.6.
    const std::vector<float> x = {3e-4f, 4e-4f, 0, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // std::to_string writes six decimals, so 1e-6 arrives as 0.000001; an epsilon much smaller
        // than that would reach the program as zero.
        auto out =
            runner.run(std::string("        tensor<fp32, [1, 2, 2]> y = l2_norm(x = x") + c.axes +
                           ", epsilon = fp32(" + std::to_string(c.epsilon) + "))[name = string(\"y\")];",
                       {"y"}, {{"x", ::testing::makeArray({1, 2, 2}, x)}});
        const auto y = ProgramRunner::values(*out, "y");
        // Every axis and the last one hold the same values here: the second row is zeros.
        const double root = std::sqrt(3e-4 * 3e-4 + 4e-4 * 4e-4 + static_cast<double>(c.epsilon));
        const std::vector<double> expected = {3e-4 / root, 4e-4 / root, 0, 0};
        // The relative part follows the size of the expected value, and the fixed 1e-7 keeps the
        // bound above zero for the two zero entries.
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_NEAR(y[k], expected[k], 1e-5 * std::fabs(expected[k]) + 1e-7) << k;
    }
}

// Without axes the last three dimensions are normalised together, those before them batches.
TEST(NormOpsTest, L2NormWithoutAxesNormalisesTheLastThreeDimensions) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    struct Case {
        std::vector<std::int64_t> shape;
        std::size_t group;  // values normalised together, in order
    };
    // A rank-3 shape has no batch axis, so all four values share the norm sqrt(125). In the other
    // two shapes the last three dimensions hold two values, giving the groups 3, 4 and 6, 8 with
    // norms 5 and 10. The five-dimensional shape also checks that several leading axes all count
    // as batches.
    const Case cases[] = {{{2, 1, 2}, 4}, {{1, 2, 1, 1, 2}, 2}, {{2, 1, 1, 2}, 2}};
    const std::vector<float> x = {3, 4, 6, 8};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.shape));
        std::string type = "tensor<fp32, [";
        for (std::size_t d = 0; d < c.shape.size(); ++d) type += (d ? ", " : "") + std::to_string(c.shape[d]);
        type += "]>";
        // Epsilon can be zero here because every group has a nonzero norm.
        auto out =
            runner.run("        " + type + " y = l2_norm(x = x, epsilon = fp32(0))[name = string(\"y\")];",
                       {"y"}, {{"x", ::testing::makeArray(c.shape, x)}});
        const auto y = ProgramRunner::values(*out, "y");
        // Stops the test on a wrong length, since the loops below index y by the size of x.
        ASSERT_EQ(y.size(), x.size());
        // The normalised dimensions are the last ones, so each group is a contiguous run of
        // values.
        for (std::size_t first = 0; first < x.size(); first += c.group) {
            double squares = 0;
            for (std::size_t k = first; k < first + c.group; ++k) squares += double(x[k]) * x[k];
            for (std::size_t k = first; k < first + c.group; ++k)
                EXPECT_NEAR(y[k], x[k] / std::sqrt(squares), 1e-6) << k;
        }
    }
}

TEST(NormOpsTest, LocalResponseNormSumsSquaresOverNeighbouringChannels) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const std::int64_t batch = 2, channels = 5, width = 3;
    struct Case {
        int size;
        double alpha, beta, k;
        bool half;
    };
    // Size 3 reaches one channel either way. Size 4 is lopsided, one channel before and two after.
    // Size 1 leaves just the channel itself, so y = x / (0.5 + x²). The last case repeats a window
    // of three in half precision.
    const Case cases[] = {{3, 1e-2, 0.75, 1.0, false},
                          {4, 0.5, 0.5, 2.0, false},
                          {1, 1.0, 1.0, 0.5, false},
                          {3, 0.1, 0.75, 1.0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.half ? " fp16" : ""));
        auto x = ::testing::randomValues(static_cast<std::size_t>(batch * channels * width), 31, -2, 2);
        // Rounding x first makes the reference start from the same values the fp16 array can hold.
        if (c.half) x = ::testing::toHalf(x);
        const char* element = c.half ? "fp16" : "fp32";
        auto out = runner.run(
            std::string("        tensor<") + element +
                ", [2, 5, 3]> y = local_response_norm(x = x, size = int32(" + std::to_string(c.size) +
                "), alpha = fp32(" + std::to_string(c.alpha) + "), beta = fp32(" + std::to_string(c.beta) +
                "), k = fp32(" + std::to_string(c.k) + "))[name = string(\"y\")];",
            {"y"},
            {{"x",
              ::testing::makeArray({batch, channels, width}, x,
                                   c.half ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32)}});
        const auto y = ProgramRunner::values(*out, "y");
        for (std::int64_t b = 0; b < batch; ++b) {
            for (std::int64_t ch = 0; ch < channels; ++ch) {
                for (std::int64_t w = 0; w < width; ++w) {
                    double sum = 0;
                    // The indices are signed because the window may begin below channel 0. For
                    // size 4, channel 0 spans -1 to 2 and keeps 0, 1 and 2.
                    for (std::int64_t j = ch - (c.size - 1) / 2; j <= ch + c.size / 2; ++j) {
                        if (j < 0 || j >= channels) continue;
                        const double v = x[static_cast<std::size_t>((b * channels + j) * width + w)];
                        sum += v * v;
                    }
                    const std::size_t at = static_cast<std::size_t>((b * channels + ch) * width + w);
                    // Alpha is divided by the full window size even when the edge has cut channels
                    // off: channel 0 with size 4 sums three squares but still divides by 4.
                    const double expected = x[at] / std::pow(c.k + c.alpha / c.size * sum, c.beta);
                    // Halves just above 1 lie about 0.001 apart, so the fp16 case gets a wider
                    // bound that grows with results beyond 1.
                    EXPECT_NEAR(y[at], expected, c.half ? 2e-3 * std::max(1.0, std::fabs(expected)) : 1e-5)
                        << at;
                }
            }
        }
    }
}

}  // namespace
}  // namespace platform::coreml::mil
