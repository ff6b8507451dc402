/*
 * Runs small linear and matmul programs through ProgramRunner and compares what comes back with
 * plain loops written here. Weights are registered with the runner under a name first, and the
 * program text then pulls them in by that name in double braces. The linear tests work out their
 * expected values inline, while referenceMatmul gives the matmul test both the expected shape and
 * the expected values. Buffers are flat and row-major throughout, so the index arithmetic depends
 * on the shapes passed beside them. The last test covers the failing path by matching part of the
 * error text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;

TEST(LinearOpsTest, LinearMatchesTheNaiveProductForEveryLeadingShape) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const std::int64_t out = 3;
    const auto b = ::testing::randomValues(out, 2);
    struct Case {
        std::vector<std::int64_t> shape;
        bool bias;
    };
    // Rows without features still have results: the bias, or zeros.
    const Case cases[] = {{{5}, true},       {{1, 5}, false},   {{4, 5}, true}, {{2, 3, 5}, true},
                          {{2, 0, 5}, true}, {{2, 3, 0}, true}, {{4, 0}, false}};
    for (const auto& c : cases) {
        const std::int64_t in = c.shape.back();
        // With in = 0 this is an empty vector, and the weight is still registered, with shape {3,
        // 0}.
        const auto w = ::testing::randomValues(static_cast<std::size_t>(out * in), 1);
        std::size_t rows = 1;
        // Multiplies all dimensions but the last: {5} leaves rows at 1, {2, 3, 0} gives 6 and {2,
        // 0, 5} gives 0. Writing the bound as d + 1 avoids subtracting from an unsigned size.
        for (std::size_t d = 0; d + 1 < c.shape.size(); ++d) rows *= static_cast<std::size_t>(c.shape[d]);
        SCOPED_TRACE(::testing::PrintToString(c.shape) + (c.bias ? " with a bias" : ""));
        // The type is spelled out because the call without it, in the half-precision test below,
        // stores fp16, which would round these values beyond the 1e-5 tolerance.
        runner.weights().weight("w", w, {out, in}, ::testing::BundleWriter::WeightType::float32);
        // Registered even for cases without a bias, since the program text names b in every case
        // and only the bias argument is optional.
        runner.weights().weight("b", b, {out}, ::testing::BundleWriter::WeightType::float32);
        const auto x = ::testing::randomValues(rows * in, 3);
        auto result = runner.run(
            std::string(
                "        {{w}}\n        {{b}}\n        tensor<fp32, [?]> y = linear(x = x, weight = w") +
                (c.bias ? ", bias = b" : "") + ")[name = string(\"y\")];",
            {"y"}, {{"x", ::testing::makeArray(c.shape, x)}});
        auto expectedShape = c.shape;
        // linear replaces only the last dimension, so {2, 3, 5} becomes {2, 3, 3}.
        expectedShape.back() = out;
        EXPECT_EQ(ProgramRunner::shape(*result, "y"), expectedShape);
        const auto y = ProgramRunner::values(*result, "y");
        // Stops the test on a wrong size, because the loops below index y by rows and out and
        // would run past its end.
        ASSERT_EQ(y.size(), rows * out);
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::int64_t o = 0; o < out; ++o) {
                // Starting from the bias means that with in = 0 the inner loop adds nothing and
                // the bias, or zero, is the whole expectation. Weights are laid out as out rows of
                // in values: r = 1, o = 2, i = 4 with in = 5 multiplies x[9] by w[14].
                double expected = c.bias ? b[static_cast<std::size_t>(o)] : 0.0;
                for (std::int64_t i = 0; i < in; ++i)
                    expected +=
                        x[r * in + static_cast<std::size_t>(i)] * w[static_cast<std::size_t>(o * in + i)];
                EXPECT_NEAR(y[r * out + static_cast<std::size_t>(o)], expected, 1e-5);
            }
        }
    }
}

TEST(LinearOpsTest, HalfLinearUsesWeightsConvertedOnceAndRoundsItsResult) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const std::int64_t in = 16, out = 8;
    // Rounding before the weights are stored keeps the expectation exact on its inputs: the loop
    // below multiplies the same values that fp16 storage can hold.
    const auto w = ::testing::toHalf(::testing::randomValues(out * in, 4));
    const auto x = ::testing::toHalf(::testing::randomValues(2 * in, 5));
    runner.weights().weight("w", w, {out, in});  // stored as fp16
    auto result = runner.run(R"(
        {{w}}
        tensor<fp16, [2, 8]> y = linear(x = x, weight = w)[name = string("y")];)",
                             {"y"}, {{"x", ::testing::makeArray({2, in}, x, MLMultiArrayDataType::float16)}});
    const auto y = ProgramRunner::values(*result, "y");
    for (std::size_t r = 0; r < 2; ++r) {
        for (std::size_t o = 0; o < static_cast<std::size_t>(out); ++o) {
            float expected = 0;
            for (std::size_t i = 0; i < static_cast<std::size_t>(in); ++i)
                expected += x[r * in + i] * w[o * in + i];
            // The relative part covers about one half-precision step (2^-10 of the value), and the
            // absolute part keeps the bound usable when the sum is close to zero.
            EXPECT_NEAR(y[r * out + o], ::testing::toHalf(expected), std::fabs(expected) * 1e-3 + 1e-3);
            // Rounding a half-precision value again changes nothing, so exact equality shows the
            // result was rounded, which the tolerance above could not.
            EXPECT_EQ(y[r * out + o], ::testing::toHalf(y[r * out + o]));  // a half-precision value
        }
    }
}

// Naive batched matrix product with numpy broadcasting of the batch dimensions.
std::vector<float> referenceMatmul(const std::vector<float>& x, std::vector<std::int64_t> xs, bool tx,
                                   const std::vector<float>& y, std::vector<std::int64_t> ys, bool ty,
                                   std::vector<std::int64_t>& outShape) {
    // Remembered before the shapes are padded, because the added dimension must not appear in
    // outShape: {4} by {2, 4, 5} is computed as one row per batch and reported as {2, 5}.
    const bool xv = xs.size() == 1, yv = ys.size() == 1;
    if (xv) xs.insert(xs.begin(), 1);
    if (yv) ys.push_back(1);
    const std::int64_t xr = xs[xs.size() - 2], xc = xs.back(), yr = ys[ys.size() - 2], yc = ys.back();
    // k is taken from x alone, so callers must pass operands whose inner dimensions agree. For {4,
    // 3} transposed by {4, 5}, m = 3, k = 4 and n = 5.
    const std::int64_t m = tx ? xc : xr, k = tx ? xr : xc, n = ty ? yr : yc;
    std::vector<std::int64_t> xb(xs.begin(), xs.end() - 2), yb(ys.begin(), ys.end() - 2);
    const std::size_t rank = std::max(xb.size(), yb.size());
    std::vector<std::int64_t> batch(rank, 1);
    for (std::size_t d = 0; d < rank; ++d) {
        // Batch dimensions line up from the right and missing leading ones count as 1. With xb =
        // {2} and rank 2, d = 0 yields 1 and d = 1 yields xb[0].
        const std::int64_t a = d + xb.size() >= rank ? xb[d + xb.size() - rank] : 1;
        const std::int64_t b = d + yb.size() >= rank ? yb[d + yb.size() - rank] : 1;
        // Taking the larger size assumes positive sizes that are equal or where one is 1.
        batch[d] = std::max(a, b);
    }
    // Two plain matrices have no batch dimensions, and the product then stays 1, so the loop still
    // runs once.
    std::int64_t batches = 1;
    for (auto d : batch) batches *= d;
    outShape = batch;
    if (!xv) outShape.push_back(m);
    if (!yv) outShape.push_back(n);
    std::vector<float> out(static_cast<std::size_t>(batches * m * n));
    std::vector<float> xIndexProbe, yIndexProbe;
    for (std::int64_t bIdx = 0; bIdx < batches; ++bIdx) {
        const auto index = ::testing::indexOf(bIdx, batch);
        // Turns the broadcast index into the number of a matrix within one operand. A dimension of
        // size 1 contributes nothing, so its matrix is reused. For index {1, 1}, batch shape {2,
        // 1} gives 1 and batch shape {3} also gives 1.
        auto offsetIn = [&](const std::vector<std::int64_t>& shape) {
            std::int64_t offset = 0, stride = 1;
            for (std::size_t d = shape.size(); d-- > 0;) {
                const std::int64_t i = shape[d] == 1 ? 0 : index[d + rank - shape.size()];
                offset += i * stride;
                stride *= shape[d];
            }
            return offset;
        };
        const std::int64_t xo = offsetIn(xb) * xr * xc, yo = offsetIn(yb) * yr * yc;
        for (std::int64_t i = 0; i < m; ++i) {
            for (std::int64_t j = 0; j < n; ++j) {
                double sum = 0;
                for (std::int64_t p = 0; p < k; ++p) {
                    // A transpose swaps the two indices but keeps the stored row length as the
                    // stride: for a {4, 3} x with i = 1 and p = 2, the element is 2 * 3 + 1 = 7.
                    const float a = x[static_cast<std::size_t>(xo + (tx ? p * xc + i : i * xc + p))];
                    const float b = y[static_cast<std::size_t>(yo + (ty ? j * yc + p : p * yc + j))];
                    sum += static_cast<double>(a) * b;
                }
                out[static_cast<std::size_t>((bIdx * m + i) * n + j)] = static_cast<float>(sum);
            }
        }
    }
    return out;
}

TEST(LinearOpsTest, MatmulBroadcastsBatchesAndHonoursTransposes) {
    struct Case {
        std::vector<std::int64_t> x, y;
        bool tx, ty;
    };
    const Case cases[] = {
        {{3, 4}, {4, 5}, false, false},          {{4, 3}, {4, 5}, true, false},
        {{3, 4}, {5, 4}, false, true},           {{4, 3}, {5, 4}, true, true},
        {{2, 3, 4}, {4, 5}, false, false},        // shared right matrix: one tall product
        {{2, 1, 3, 4}, {3, 4, 5}, false, false},  // broadcast batches
        {{2, 3, 4}, {2, 5, 4}, false, true},      // attention-style q k^T
        {{2, 1, 4}, {2, 4, 5}, false, false},     // one row per batch
        {{2, 1, 4}, {2, 5, 4}, false, true},     {{4}, {2, 4, 5}, false, false},  // vector on the left
        {{2, 3, 4}, {4}, false, false},                                           // vector on the right
        {{1, 4}, {5, 4}, false, true},  // one row in all against a shared matrix (a decoder step's attention)
        {{1, 1, 4}, {4, 5}, false, false},       {{4}, {4, 5}, false, false},
    };
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // Advanced for each operand, so x and y never share a seed.
    unsigned seed = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::shapeText(c.x) + " x " + ::testing::shapeText(c.y));
        std::size_t nx = 1, ny = 1;
        for (auto d : c.x) nx *= static_cast<std::size_t>(d);
        for (auto d : c.y) ny *= static_cast<std::size_t>(d);
        const auto x = ::testing::randomValues(nx, seed++);
        const auto y = ::testing::randomValues(ny, seed++);
        std::vector<std::int64_t> shape;
        // Also fills shape, which is compared with the program's result below.
        const auto expected = referenceMatmul(x, c.x, c.tx, y, c.y, c.ty, shape);
        auto out =
            runner.run(std::string("        tensor<fp32, [?]> z = matmul(x = x, y = y, transpose_x = bool(") +
                           (c.tx ? "true" : "false") + "), transpose_y = bool(" + (c.ty ? "true" : "false") +
                           "))[name = string(\"z\")];",
                       {"z"}, {{"x", ::testing::makeArray(c.x, x)}, {"y", ::testing::makeArray(c.y, y)}});
        EXPECT_EQ(ProgramRunner::shape(*out, "z"), shape);
        const auto z = ProgramRunner::values(*out, "z");
        ASSERT_EQ(z.size(), expected.size());
        for (std::size_t k = 0; k < z.size(); ++k) EXPECT_NEAR(z[k], expected[k], 1e-5) << k;
    }
}

TEST(LinearOpsTest, MismatchedInnerDimensionsAreAnError) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // The inner sizes are 3 and 4, so the run has to fail. Only a fragment of the text is matched,
    // which leaves room for context around it.
    const std::string message = ::testing::errorMessage([&] {
        runner.run("        tensor<fp32, [?]> z = matmul(x = x, y = y)[name = string(\"z\")];", {"z"},
                   {{"x", ::testing::makeArray({2, 3}, std::vector<float>(6, 1))},
                    {"y", ::testing::makeArray({4, 2}, std::vector<float>(8, 1))}});
    });
    EXPECT_NE(message.find("cannot multiply [2, 3] by [4, 2]"), std::string::npos) << message;
}

}  // namespace
}  // namespace platform::coreml::mil
