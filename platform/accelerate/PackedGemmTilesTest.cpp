// Packed products on the processor's tile unit (values split into bfloat16 pieces): their accuracy
// against a double-precision product, independence from the split over threads, values that are not
// finite, and which products keep the vector kernels.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/accelerate/Blas.h"
#include "platform/accelerate/Float16.h"
#include "platform/accelerate/PackedGemm.h"
#include "platform/accelerate/ProductTestValues.h"
#include "platform/dispatch/ThreadPool.h"

namespace platform::accelerate {
namespace {

using testvalues::activate;
using testvalues::randomValues;
using testvalues::roundHalf;

using Activation = GemmEpilogue::Activation;
using Precision = PackedMatrix::Precision;

// Random values in [-1, 1] at every scale from 2^-12 to 2^12 (inside half precision's range), so a
// few large products dominate some sums; rounded to half precision when asked.
std::vector<float> spreadValues(std::size_t count, unsigned seed, bool half) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1, 1);
    std::uniform_int_distribution<int> scale(-12, 12);
    std::vector<float> values(count);
    for (auto& v : values) {
        v = std::ldexp(uniform(random), scale(random));
        if (half) v = roundHalf(v);
    }
    return values;
}

class TileUnit : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PackedMatrix::tileUnitAvailable())
            GTEST_SKIP() << "this processor (or system) offers no tile unit with bfloat16 products";
        PackedMatrix::enableTileUnit(true);
    }
    void TearDown() override {
        PackedMatrix::enableTileUnit(true);
        PackedMatrix::useTileUnitForSinglePrecision(true);
        setBlasThreadCount(1);
    }
};

struct Case {
    std::int64_t m, n, k;
    bool halfWeights;  // weights stored in half precision
    bool halfValues;   // activations that are all half-precision values (two pieces each)
    bool transposeA, transposeC;
    Activation activation;
    bool bias, residual, roundToHalf;
};

// Row panels (two tiles of 16 rows) ending with 1, 12, 15, 17 and 32 rows, at sizes that run on the
// tile unit (112 rows or more with single-precision weights, 48 with half-precision ones); inner sizes
// below one block of 16, not a whole number of blocks or of slices, and several slices; a single
// column and panels of 17, 33 and 70 columns, and more panels than one group of results holds; every
// kind of weights and activations; every epilogue part, with A or C stored by columns.
const Case kCases[] = {
    {113, 40, 7, false, false, false, false, Activation::none, false, false, false},
    {76, 17, 100, true, false, false, false, Activation::none, false, false, false},
    {79, 1, 130, true, true, false, false, Activation::none, false, false, false},
    {129, 70, 520, false, true, false, false, Activation::none, false, false, false},
    {128, 33, 64, false, false, true, false, Activation::relu, true, false, false},
    {188, 100, 300, false, false, false, false, Activation::silu, true, true, false},
    {188, 70, 300, true, true, true, true, Activation::sigmoid, true, true, true},
    {188, 64, 257, true, false, false, true, Activation::tanh, true, true, false},
    {65, 96, 200, true, true, false, false, Activation::none, true, true, true},
    {128, 549, 130, false, false, false, false, Activation::none, false, false, false},
};

// Each result against the double-precision product of the values the matrix holds: within a few
// units of single-precision rounding of sum |a||b| (a dropped piece product would be 2^-16 of it, an
// unsplit value 2^-8), then through the epilogue.
TEST_F(TileUnit, ProductsMatchADoublePrecisionProduct) {
    unsigned seed = 300;
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k) +
                     (c.halfWeights ? " half weights" : "") + (c.halfValues ? " half values" : "") +
                     (c.transposeA ? " tA" : "") + (c.transposeC ? " tC" : ""));
        const auto a = spreadValues(static_cast<std::size_t>(c.m * c.k), seed++, c.halfValues);  // [m][k]
        // Weights of one scale when results are rounded to half precision, so they stay in its range.
        const auto w = c.roundToHalf
                           ? randomValues(static_cast<std::size_t>(c.k * c.n), seed++)
                           : spreadValues(static_cast<std::size_t>(c.k * c.n), seed++, false);  // [k][n]
        const auto bias = randomValues(static_cast<std::size_t>(c.n), seed++);
        const auto residual = randomValues(static_cast<std::size_t>(c.m * c.n), seed++);
        auto packed = PackedMatrix::pack(w.data(), c.k, c.n, c.n, false,
                                         c.halfWeights ? Precision::float16 : Precision::float32,
                                         PackedMatrix::Kernels::tileUnit);
        ASSERT_TRUE(packed);
        ASSERT_TRUE(packed->usesTileUnit());
        std::vector<float> as(a.size());
        for (std::int64_t i = 0; i < c.m; ++i)
            for (std::int64_t kk = 0; kk < c.k; ++kk)
                as[static_cast<std::size_t>(c.transposeA ? kk * c.m + i : i * c.k + kk)] =
                    a[static_cast<std::size_t>(i * c.k + kk)];
        GemmEpilogue e;
        e.alpha = 0.75f;
        e.activation = c.activation;
        if (c.bias) e.columnBias = bias.data();
        if (c.residual) {
            e.residual = residual.data();
            e.residualStride = c.transposeC ? c.m : c.n;
            e.residualScale = 0.5f;
        }
        e.roundToHalf = c.roundToHalf;
        const std::int64_t ldc = c.transposeC ? c.m + 3 : c.n + 5;
        std::vector<float> out(static_cast<std::size_t>((c.transposeC ? c.n : c.m) * ldc), -7.0f);
        setBlasThreadCount(1);
        packedGemm(c.m, as.data(), c.transposeA ? c.m : c.k, c.transposeA, *packed, out.data(), ldc,
                   c.transposeC, e);
        // The products alone differ from the vector kernels' in their last bits somewhere: the tile
        // unit did run (the epilogue may round or saturate the difference away).
        std::vector<float> tiles(static_cast<std::size_t>(c.m * c.n)), vectors(tiles.size());
        packedGemm(c.m, as.data(), c.transposeA ? c.m : c.k, c.transposeA, *packed, tiles.data(), c.n, false);
        PackedMatrix::enableTileUnit(false);
        packedGemm(c.m, as.data(), c.transposeA ? c.m : c.k, c.transposeA, *packed, vectors.data(), c.n,
                   false);
        PackedMatrix::enableTileUnit(true);
        EXPECT_NE(tiles, vectors);
        for (std::int64_t i = 0; i < c.m; ++i) {
            for (std::int64_t j = 0; j < c.n; ++j) {
                double sum = 0, size = 0;
                for (std::int64_t kk = 0; kk < c.k; ++kk) {
                    const double p = double{a[static_cast<std::size_t>(i * c.k + kk)]} * packed->at(kk, j);
                    sum += p;
                    size += std::fabs(p);
                }
                double v = 0.75 * sum + (c.bias ? bias[static_cast<std::size_t>(j)] : 0.0);
                v = activate(c.activation, v);
                if (c.residual)
                    v = residual[static_cast<std::size_t>(c.transposeC ? j * c.m + i : i * c.n + j)] +
                        0.5 * v;
                // The product's error, carried through steps that scale it by at most 1.1, plus the
                // epilogue's own rounding (and its activations' approximation).
                const double tolerance =
                    std::ldexp(size, -20) +
                    (c.activation == Activation::none ? 0x1p-22 : 1e-6) * (std::fabs(v) + 1.0) +
                    (c.roundToHalf ? 2e-3 * std::max(1.0, std::fabs(v)) : 0.0);
                const std::size_t at = static_cast<std::size_t>(c.transposeC ? j * ldc + i : i * ldc + j);
                ASSERT_NEAR(out[at], v, tolerance) << i << ", " << j;
                if (c.roundToHalf) {
                    ASSERT_EQ(out[at], roundHalf(out[at]));
                }
            }
            if (!c.transposeC) {
                ASSERT_EQ(out[static_cast<std::size_t>(i * ldc + c.n)], -7.0f);
            }
        }
    }
}

struct SplitCase {
    std::int64_t m, n, k;
    bool halfWeights, transposeA, transposeC;
};

// Column bands; a single panel whose rows are split; both, with A and C stored by columns; enough rows
// for bands of rows across many panels on more than two threads.
const SplitCase kSplitCases[] = {
    {188, 1024, 300, true, false, false},
    {300, 30, 600, false, false, false},
    {260, 100, 290, true, true, true},
    {400, 256, 130, false, false, true},
};

// One thread or all of them, the same bits: parts take whole row panels and panels, and each sums
// its slices in order. Half the row panels hold half-precision values only, so parts holding both
// kinds of rows split half-precision weights into three layouts while some rows use two.
TEST_F(TileUnit, ThreadsDoNotChangeTheResult) {
    unsigned seed = 400;
    for (const auto& c : kSplitCases) {
        SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k));
        auto a = spreadValues(static_cast<std::size_t>(c.m * c.k), seed++, false);
        const std::int64_t lda = c.transposeA ? c.m : c.k, ldc = c.transposeC ? c.m : c.n;
        for (std::int64_t i = 0; i < c.m; ++i) {
            if ((i / 32) % 2 == 1) continue;
            for (std::int64_t kk = 0; kk < c.k; ++kk) {
                float& v = a[static_cast<std::size_t>(c.transposeA ? kk * lda + i : i * lda + kk)];
                v = roundHalf(v);
            }
        }
        const auto w = randomValues(static_cast<std::size_t>(c.n * c.k), seed++);
        const auto bias = randomValues(static_cast<std::size_t>(c.m), seed++);
        const auto residual = randomValues(static_cast<std::size_t>(c.m * c.n), seed++);
        auto packed = PackedMatrix::pack(w.data(), c.k, c.n, c.k, true,
                                         c.halfWeights ? Precision::float16 : Precision::float32,
                                         PackedMatrix::Kernels::tileUnit);
        ASSERT_TRUE(packed);
        GemmEpilogue e;
        e.rowBias = bias.data();
        e.activation = Activation::silu;
        e.residual = residual.data();
        e.residualStride = ldc;
        std::vector<float> one(static_cast<std::size_t>(c.m * c.n)), many(one.size());
        setBlasThreadCount(1);
        packedGemm(c.m, a.data(), lda, c.transposeA, *packed, one.data(), ldc, c.transposeC, e);
        setBlasThreadCount(0);
        auto& pool = dispatch::ThreadPool::shared();
        while (pool.idleThreadCount() < pool.threadCount()) std::this_thread::yield();
        packedGemm(c.m, a.data(), lda, c.transposeA, *packed, many.data(), ldc, c.transposeC, e);
        EXPECT_EQ(one, many);
    }
}

// Infinities stay infinite (their pieces are the value and two zeros, not Inf - Inf), NaNs stay NaN,
// and the largest finite values, which would round to infinity as bfloat16, keep their products
// finite. Expected: what IEEE arithmetic gives for the row, in double precision.
TEST_F(TileUnit, ValuesThatAreNotFiniteOrAreHugeKeepTheirMeaning) {
    const std::int64_t m = 140, n = 48, k = 70;
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    for (const bool halfWeights : {false, true}) {
        SCOPED_TRACE(halfWeights ? "half weights" : "single weights");
        auto a = randomValues(static_cast<std::size_t>(m * k), 500);
        auto w = randomValues(static_cast<std::size_t>(k * n), 501);  // [k][n], all in (-1, 1)
        a[static_cast<std::size_t>(3 * k + 5)] = inf;
        a[static_cast<std::size_t>(7 * k + 64)] = -inf;  // in the second slice
        a[static_cast<std::size_t>(9 * k + 20)] = nan;
        a[static_cast<std::size_t>(35 * k + 1)] = FLT_MAX;  // second row tile
        a[static_cast<std::size_t>(36 * k + 2)] = -FLT_MAX;
        w[static_cast<std::size_t>(10 * n + 4)] = halfWeights ? 65504.0f : inf;  // row 10 of B
        w[static_cast<std::size_t>(11 * n + 6)] = halfWeights ? -65504.0f : -FLT_MAX;
        // In the second panel and the second slice: single-precision weights have its pieces made
        // while the first panel's are multiplied.
        w[static_cast<std::size_t>(66 * n + 40)] = inf;
        auto packed = PackedMatrix::pack(w.data(), k, n, n, false,
                                         halfWeights ? Precision::float16 : Precision::float32,
                                         PackedMatrix::Kernels::tileUnit);
        ASSERT_TRUE(packed);
        std::vector<float> out(static_cast<std::size_t>(m * n));
        setBlasThreadCount(1);
        packedGemm(m, a.data(), k, false, *packed, out.data(), n, false);
        for (std::int64_t i = 0; i < m; ++i) {
            for (std::int64_t j = 0; j < n; ++j) {
                double sum = 0, size = 0;
                for (std::int64_t kk = 0; kk < k; ++kk) {
                    const double p = double{a[static_cast<std::size_t>(i * k + kk)]} * packed->at(kk, j);
                    sum += p;
                    size += std::fabs(p);
                }
                const float got = out[static_cast<std::size_t>(i * n + j)];
                if (std::isnan(sum)) {
                    ASSERT_TRUE(std::isnan(got)) << i << ", " << j << ": " << got;
                } else if (std::isinf(sum) || std::fabs(sum) > FLT_MAX) {
                    ASSERT_TRUE(std::isinf(got)) << i << ", " << j << ": " << got;
                    ASSERT_EQ(got > 0, sum > 0) << i << ", " << j;
                } else {
                    ASSERT_NEAR(got, sum, std::ldexp(size, -20)) << i << ", " << j;
                }
            }
        }
        // The cases above were all met: rows holding an infinity are infinite where B is not zero,
        // and the huge values' rows are finite.
        EXPECT_TRUE(std::isinf(out[static_cast<std::size_t>(3 * n + 1)]));
        EXPECT_TRUE(std::isnan(out[static_cast<std::size_t>(9 * n)]));
        EXPECT_TRUE(std::isinf(out[static_cast<std::size_t>(5 * n + 40)]));
        EXPECT_TRUE(std::isfinite(out[static_cast<std::size_t>(35 * n + 1)]));
        EXPECT_GT(std::fabs(out[static_cast<std::size_t>(35 * n + 1)]), 1e36f);
    }
}

// Products of few rows, every product with the tile unit turned off, and products with
// single-precision weights packed for the widest kernels (unless asked otherwise) run the AVX-512
// vector kernels: the same bits as a matrix packed for those kernels alone. Where the tile unit does
// run, the bits differ (in their last places), which shows the choices above were obeyed.
TEST_F(TileUnit, FewRowsAndTheTileUnitTurnedOffKeepTheVectorKernels) {
    const std::int64_t n = 70, k = 300;
    const auto w = randomValues(static_cast<std::size_t>(k * n), 600);
    for (const bool half : {false, true}) {
        const Precision precision = half ? Precision::float16 : Precision::float32;
        auto widest = PackedMatrix::pack(w.data(), k, n, n, false, precision);
        auto vectors = PackedMatrix::pack(w.data(), k, n, n, false, precision, PackedMatrix::Kernels::avx512);
        ASSERT_TRUE(widest && vectors);
        EXPECT_TRUE(widest->usesTileUnit());
        EXPECT_FALSE(vectors->usesTileUnit());
        for (const std::int64_t m : {1, 40, 188}) {
            SCOPED_TRACE(std::to_string(m) + (half ? " rows, half" : " rows"));
            const auto a = randomValues(static_cast<std::size_t>(m * k), 601);
            std::vector<float> expected(static_cast<std::size_t>(m * n)), got(expected.size());
            auto product = [&](const PackedMatrix& b, std::vector<float>& out) {
                packedGemm(m, a.data(), k, false, b, out.data(), n, false);
            };
            product(*vectors, expected);
            PackedMatrix::enableTileUnit(false);
            product(*widest, got);
            PackedMatrix::enableTileUnit(true);
            EXPECT_EQ(got, expected);
            // By default enough rows take the tile unit, whatever the weights' precision.
            product(*widest, got);
            if (m == 188) {
                EXPECT_NE(got, expected);
            } else {
                EXPECT_EQ(got, expected);
            }
            // Single-precision weights can be kept on the vector kernels; half-precision ones cannot.
            PackedMatrix::useTileUnitForSinglePrecision(false);
            EXPECT_EQ(widest->usesTileUnit(), half);
            product(*widest, got);
            PackedMatrix::useTileUnitForSinglePrecision(true);
            if (m == 188 && half) {
                EXPECT_NE(got, expected);
            } else {
                EXPECT_EQ(got, expected);
            }
        }
    }
}

}  // namespace
}  // namespace platform::accelerate
