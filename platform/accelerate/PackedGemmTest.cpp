#include "platform/accelerate/PackedGemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/accelerate/Bfloat16.h"
#include "platform/accelerate/Blas.h"
#include "platform/accelerate/Float16.h"
#include "platform/accelerate/ProductTestValues.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/dispatch/ThreadPool.h"

namespace platform::accelerate {
namespace {

using testvalues::activate;
using testvalues::randomValues;
using testvalues::roundHalf;

using Activation = GemmEpilogue::Activation;

struct Case {
    std::int64_t m, n, k;
    bool avx2;
    bool transposeA, transposeC, half, sourceTransposed;
    Activation activation;
    bool columnBias, rowBias, residual, roundToHalf;
};

// Every shape class: one row (a decoder step), a partial row panel, the encoder's 188 rows; a single
// column, partial and whole panels; inner sizes below, at and past one slice; blocks and groups.
const Case kCases[] = {
    {1, 40, 7, false, false, false, false, true, Activation::none, false, false, false, false},
    {5, 33, 300, true, false, false, true, true, Activation::silu, true, false, false, false},
    {12, 32, 256, false, true, false, false, false, Activation::relu, false, true, false, false},
    {13, 1, 9, true, false, true, false, true, Activation::sigmoid, true, true, false, false},
    {188, 100, 520, false, false, false, false, true, Activation::none, true, false, true, false},
    {188, 64, 130, true, true, true, true, false, Activation::tanh, false, true, true, true},
    {30, 70, 64, false, false, true, true, true, Activation::silu, true, false, true, false},
    // More rows than one block of A and more panels than one group of results hold, with an inner
    // size that is not a whole number of sixteens.
    {260, 530, 290, false, false, false, false, false, Activation::silu, true, true, true, false},
    {260, 530, 290, true, false, false, true, true, Activation::none, false, true, true, true},
    // An inner size of exactly two slices (the last slice fetches no next one), more than one group.
    {40, 600, 384, false, false, false, true, true, Activation::sigmoid, true, false, true, true},
    {40, 600, 384, true, false, false, false, true, Activation::none, true, true, false, false},
    // A stored by columns with a partial last row panel, in both instruction sets.
    {188, 70, 300, false, true, false, true, false, Activation::relu, true, true, true, false},
    {188, 70, 300, true, true, true, false, true, Activation::none, false, false, true, true},
    // C stored transposed through squares of rows and columns: rows past one square and a partial
    // last one, a partial square of columns, every epilogue part.
    {37, 45, 70, false, false, true, false, false, Activation::silu, true, true, true, false},
    {37, 45, 70, true, true, true, true, true, Activation::sigmoid, true, true, true, true},
};

TEST(PackedGemmTest, ProductsAndTheirEpiloguesMatchADirectComputation) {
    if (!PackedMatrix::available()) GTEST_SKIP() << "no AVX2 or AVX-512 on this processor";
    unsigned seed = 1;
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k) +
                     (c.half ? " half" : "") + (c.transposeA ? " tA" : "") + (c.transposeC ? " tC" : "") +
                     (c.avx2 ? " avx2" : ""));
        const auto a = randomValues(static_cast<std::size_t>(c.m * c.k), seed++);
        const auto w = randomValues(static_cast<std::size_t>(c.k * c.n), seed++);
        const auto colBias = randomValues(static_cast<std::size_t>(c.n), seed++);
        const auto rowBias = randomValues(static_cast<std::size_t>(c.m), seed++);
        const auto residual = randomValues(static_cast<std::size_t>(c.m * c.n), seed++);
        // B (k x n) as the source holds it: [k][n], or [n][k] for a weight.
        auto b = [&](std::int64_t kk, std::int64_t j) {
            const float v = c.sourceTransposed ? w[static_cast<std::size_t>(j * c.k + kk)]
                                               : w[static_cast<std::size_t>(kk * c.n + j)];
            return c.half ? roundHalf(v) : v;
        };
        auto packed =
            PackedMatrix::pack(w.data(), c.k, c.n, c.sourceTransposed ? c.k : c.n, c.sourceTransposed,
                               c.half ? PackedMatrix::Precision::float16 : PackedMatrix::Precision::float32,
                               c.avx2 ? PackedMatrix::Kernels::avx2 : PackedMatrix::Kernels::avx512);
        ASSERT_TRUE(packed);
        EXPECT_EQ(packed->at(c.k - 1, c.n - 1), b(c.k - 1, c.n - 1));
        GemmEpilogue e;
        e.alpha = 0.75f;
        e.activation = c.activation;
        if (c.columnBias) e.columnBias = colBias.data();
        if (c.rowBias) e.rowBias = rowBias.data();
        if (c.residual) {
            e.residual = residual.data();
            e.residualStride = c.transposeC ? c.m : c.n;
            e.residualScale = 0.5f;
        }
        e.roundToHalf = c.roundToHalf;
        const std::int64_t ldc = c.transposeC ? c.m + 3 : c.n + 5;  // padded, to see that strides count
        std::vector<float> out(static_cast<std::size_t>((c.transposeC ? c.n : c.m) * ldc), -7.0f);
        packedGemm(c.m, a.data(), c.transposeA ? c.m : c.k, c.transposeA, *packed, out.data(), ldc,
                   c.transposeC, e);
        for (std::int64_t i = 0; i < c.m; ++i) {
            for (std::int64_t j = 0; j < c.n; ++j) {
                double sum = 0;
                for (std::int64_t kk = 0; kk < c.k; ++kk) {
                    const double x = c.transposeA ? a[static_cast<std::size_t>(kk * c.m + i)]
                                                  : a[static_cast<std::size_t>(i * c.k + kk)];
                    sum += x * b(kk, j);
                }
                double v = 0.75 * sum + (c.columnBias ? colBias[static_cast<std::size_t>(j)] : 0.0) +
                           (c.rowBias ? rowBias[static_cast<std::size_t>(i)] : 0.0);
                v = activate(c.activation, v);
                const std::size_t at = static_cast<std::size_t>(c.transposeC ? j * ldc + i : i * ldc + j);
                if (c.residual) {
                    const std::size_t r = static_cast<std::size_t>(c.transposeC ? j * c.m + i : i * c.n + j);
                    v = residual[r] + 0.5 * v;
                }
                const double tolerance = (c.roundToHalf ? 2e-3 * std::max(1.0, std::fabs(v)) : 0.0) +
                                         2e-5 * std::sqrt(static_cast<double>(c.k));
                ASSERT_NEAR(out[at], v, tolerance) << i << ", " << j;
                if (c.roundToHalf) {
                    ASSERT_EQ(out[at], roundHalf(out[at]));
                }
            }
            // Padding of C is left alone.
            if (!c.transposeC) {
                ASSERT_EQ(out[static_cast<std::size_t>(i * ldc + c.n)], -7.0f);
            }
        }
    }
}

struct SplitCase {
    std::int64_t m, n, k;
    bool avx2, half, transposeA, transposeC, epilogue;
};

// Column bands; a single panel whose rows are split; panels and rows both split, with A and C
// transposed and an epilogue whose row-dependent parts (row bias, residual) must follow each part.
// A long signal: on one thread its rows are worked on in chunks whose results fit the scratch of
// any other part.
const SplitCase kSplitCases[] = {
    {188, 1024, 512, false, true, false, false, false}, {300, 30, 600, false, false, false, false, true},
    {300, 30, 600, true, true, false, false, true},     {260, 100, 290, false, false, true, true, true},
    {260, 100, 290, true, false, true, true, true},     {8300, 40, 20, false, false, false, true, true},
    {16500, 20, 9, true, true, true, false, true},
};

// The same product split into parts over the pool's threads gives the same bits as on one thread.
TEST(PackedGemmTest, BandsDoNotChangeTheResult) {
    if (!PackedMatrix::available()) GTEST_SKIP() << "no AVX2 or AVX-512 on this processor";
    unsigned seed = 100;
    for (const auto& c : kSplitCases) {
        SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k) +
                     (c.avx2 ? " avx2" : ""));
        const auto a = randomValues(static_cast<std::size_t>(c.m * c.k), seed++);
        const auto w = randomValues(static_cast<std::size_t>(c.n * c.k), seed++);
        const auto colBias = randomValues(static_cast<std::size_t>(c.n), seed++);
        const auto rowBias = randomValues(static_cast<std::size_t>(c.m), seed++);
        const auto residual = randomValues(static_cast<std::size_t>(c.m * c.n), seed++);
        auto packed =
            PackedMatrix::pack(w.data(), c.k, c.n, c.k, true,
                               c.half ? PackedMatrix::Precision::float16 : PackedMatrix::Precision::float32,
                               c.avx2 ? PackedMatrix::Kernels::avx2 : PackedMatrix::Kernels::avx512);
        ASSERT_TRUE(packed);
        GemmEpilogue e;
        if (c.epilogue) {
            e.alpha = 0.5f;
            e.columnBias = colBias.data();
            e.rowBias = rowBias.data();
            e.activation = Activation::silu;
            e.residual = residual.data();
            e.residualStride = c.transposeC ? c.m : c.n;
            e.residualScale = 0.25f;
        }
        const std::int64_t lda = c.transposeA ? c.m : c.k, ldc = c.transposeC ? c.m : c.n;
        std::vector<float> one(static_cast<std::size_t>(c.m * c.n)), many(one.size());
        setBlasThreadCount(1);
        packedGemm(c.m, a.data(), lda, c.transposeA, *packed, one.data(), ldc, c.transposeC, e);
        setBlasThreadCount(0);
        auto& pool = dispatch::ThreadPool::shared();
        while (pool.idleThreadCount() < pool.threadCount()) std::this_thread::yield();
        packedGemm(c.m, a.data(), lda, c.transposeA, *packed, many.data(), ldc, c.transposeC, e);
        EXPECT_EQ(one, many);
        if (c.half) {
            // Half-precision panels hold half the bytes of single-precision ones.
            auto full =
                PackedMatrix::pack(w.data(), c.k, c.n, c.k, true, PackedMatrix::Precision::float32,
                                   c.avx2 ? PackedMatrix::Kernels::avx2 : PackedMatrix::Kernels::avx512);
            EXPECT_EQ(packed->bytes() * 2, full->bytes());
        }
    }
}

struct LocalCase {
    std::int64_t m, n, k;
};

// Partial row panels and panels (fewer than sixteen columns, between sixteen and one panel), inner
// sizes below sixteen, not a whole number of sixteens, and over one slice (sums carried across
// slices); the encoder's attention shapes.
const LocalCase kLocalCases[] = {
    {1, 1, 1},     {5, 7, 3},     {13, 17, 31},    {12, 32, 16},
    {25, 45, 200}, {40, 70, 401}, {188, 188, 128}, {188, 128, 188},
};

// Both operands packed per call, in single precision and in bfloat16: every layout of the same
// operands (either transposed, padded strides) gives the same bits, which a direct computation (on
// the operands rounded to bfloat16 for the bfloat16 kernels) bounds, and in single precision is one
// fused multiply-add per k in order (so AVX2 and AVX-512 give the same bits); C's padding is left
// alone; rows asking for only some of their columns get those columns' bits.
TEST(PackedGemmTest, ProductsOfOperandsPackedPerCallDoNotDependOnLayout) {
    unsigned seed = 200;
    for (const bool reduced : {false, true})
    for (const auto& c : kLocalCases) {
        SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k) +
                     (reduced ? " bfloat16" : ""));
        if (reduced && !PackedMatrix::bfloat16Available()) continue;
        const auto a = randomValues(static_cast<std::size_t>(c.m * c.k), seed++);  // [m][k]
        const auto b = randomValues(static_cast<std::size_t>(c.k * c.n), seed++);  // [k][n]
        const auto product = reduced ? localGemmBfloat16 : localGemm;
        // The values the direct computation multiplies.
        std::vector<float> ar = a, br = b;
        if (reduced) {
            for (auto* v : {&ar, &br})
                for (float& x : *v) x = bfloat16BitsToFloat(floatToBfloat16Bits(x));
        }
        std::vector<float> first;
        for (int layout = 0; layout < 4; ++layout) {
            const bool ta = layout & 1, tb = layout & 2;
            SCOPED_TRACE(std::string(ta ? " tA" : "") + (tb ? " tB" : ""));
            // The operands stored as asked, rows padded by a few values that must not be read as data.
            const std::int64_t lda = (ta ? c.m : c.k) + 3, ldb = (tb ? c.k : c.n) + 2, ldc = c.n + 5;
            std::vector<float> as(static_cast<std::size_t>((ta ? c.k : c.m) * lda), 1e30f);
            std::vector<float> bs(static_cast<std::size_t>((tb ? c.n : c.k) * ldb), 1e30f);
            for (std::int64_t i = 0; i < c.m; ++i)
                for (std::int64_t kk = 0; kk < c.k; ++kk)
                    as[static_cast<std::size_t>(ta ? kk * lda + i : i * lda + kk)] =
                        a[static_cast<std::size_t>(i * c.k + kk)];
            for (std::int64_t kk = 0; kk < c.k; ++kk)
                for (std::int64_t j = 0; j < c.n; ++j)
                    bs[static_cast<std::size_t>(tb ? j * ldb + kk : kk * ldb + j)] =
                        b[static_cast<std::size_t>(kk * c.n + j)];
            std::vector<float> out(static_cast<std::size_t>(c.m * ldc), -7.0f);
            if (!product(ta, tb, c.m, c.n, c.k, 0.75f, as.data(), lda, bs.data(), ldb, out.data(), ldc,
                         nullptr))
                GTEST_SKIP() << "no vector kernels on this processor";
            std::vector<float> values;
            for (std::int64_t i = 0; i < c.m; ++i) {
                for (std::int64_t j = 0; j < c.n; ++j) {
                    double sum = 0;
                    for (std::int64_t kk = 0; kk < c.k; ++kk)
                        sum += double{ar[static_cast<std::size_t>(i * c.k + kk)]} *
                               br[static_cast<std::size_t>(kk * c.n + j)];
                    const float v = out[static_cast<std::size_t>(i * ldc + j)];
                    ASSERT_NEAR(v, 0.75 * sum, 2e-5 * std::sqrt(static_cast<double>(c.k))) << i << ", " << j;
                    if (!reduced) {
                        // One fused multiply-add per k in order, then alpha: the bits of every vector
                        // width's kernels.
                        float chain = 0.0f;
                        for (std::int64_t kk = 0; kk < c.k; ++kk)
                            chain = std::fma(a[static_cast<std::size_t>(i * c.k + kk)],
                                             b[static_cast<std::size_t>(kk * c.n + j)], chain);
                        ASSERT_EQ(v, chain * 0.75f) << i << ", " << j;
                    }
                    values.push_back(v);
                }
                for (std::int64_t j = c.n; j < ldc; ++j)
                    ASSERT_EQ(out[static_cast<std::size_t>(i * ldc + j)], -7.0f);
            }
            if (layout == 0) {
                first = values;
                // Rows that need only some columns (every fifth none) get those the same.
                std::vector<std::int32_t> ranges(static_cast<std::size_t>(2 * c.m));
                for (std::int64_t i = 0; i < c.m; ++i) {
                    const auto lo = static_cast<std::int32_t>(i * 7 % c.n);
                    const auto hi = static_cast<std::int32_t>(std::min<std::int64_t>(c.n, lo + 1 + i % 40));
                    ranges[static_cast<std::size_t>(2 * i)] = i % 5 == 4 ? 0 : lo;
                    ranges[static_cast<std::size_t>(2 * i + 1)] = i % 5 == 4 ? 0 : hi;
                }
                std::vector<float> part(out.size(), -7.0f);
                product(ta, tb, c.m, c.n, c.k, 0.75f, as.data(), lda, bs.data(), ldb, part.data(), ldc,
                        ranges.data());
                for (std::int64_t i = 0; i < c.m; ++i) {
                    for (std::int64_t j = ranges[static_cast<std::size_t>(2 * i)];
                         j < ranges[static_cast<std::size_t>(2 * i + 1)]; ++j)
                        ASSERT_EQ(part[static_cast<std::size_t>(i * ldc + j)],
                                  values[static_cast<std::size_t>(i * c.n + j)])
                            << i << ", " << j;
                }
            } else {
                EXPECT_EQ(values, first);
            }
        }
    }
}

// Products asked for from every pool thread at once, as recognisers predicting side by side do: each
// splits only over threads nobody else has claimed, and every one gives the bits of the product on
// one thread.
TEST(PackedGemmTest, ProductsFromEveryPoolThreadAtOnceMatchOneThread) {
    if (!PackedMatrix::available()) GTEST_SKIP() << "no AVX2 or AVX-512 on this processor";
    const std::int64_t m = 188, n = 512, k = 256;
    const auto a = randomValues(static_cast<std::size_t>(m * k), 31);
    const auto w = randomValues(static_cast<std::size_t>(n * k), 32);
    auto packed = PackedMatrix::pack(w.data(), k, n, n, false, PackedMatrix::Precision::float32);
    ASSERT_TRUE(packed);
    std::vector<float> one(static_cast<std::size_t>(m * n));
    setBlasThreadCount(1);
    packedGemm(m, a.data(), k, false, *packed, one.data(), n, false);
    setBlasThreadCount(0);
    auto& pool = dispatch::ThreadPool::shared();
    const std::size_t tasks = 2 * pool.threadCount();
    std::vector<std::vector<float>> results(tasks, std::vector<float>(one.size()));
    dispatch::TaskGroup<void> group(pool);
    for (std::size_t t = 0; t < tasks; ++t)
        group.spawn([&, t](std::stop_token) {
            packedGemm(m, a.data(), k, false, *packed, results[t].data(), n, false);
        });
    group.waitAll();
    for (std::size_t t = 0; t < tasks; ++t) EXPECT_EQ(results[t], one) << "task " << t;
}


// Large products taken by one pool thread after another, as the stages of a long synthesis hand them
// out: the scratch held stays what the first product needed instead of growing by a block for every
// thread that ever ran one, and a block another thread used before gives the same bits.
TEST(PackedGemmTest, ScratchHeldStaysBoundedAsProductsMoveBetweenThreads) {
    if (!PackedMatrix::available()) GTEST_SKIP() << "no AVX2 or AVX-512 on this processor";
    const std::int64_t m = 240, n = 512, k = 384;
    const auto a = randomValues(static_cast<std::size_t>(m * k), 41);
    const auto w = randomValues(static_cast<std::size_t>(n * k), 42);
    struct Case {
        const char* name;
        PackedMatrix::Precision precision;
        bool local;  // both operands packed per call
    };
    const Case cases[] = {{"single", PackedMatrix::Precision::float32, false},
                          {"half", PackedMatrix::Precision::float16, false},
                          {"per call", PackedMatrix::Precision::float32, true}};
    auto& pool = dispatch::ThreadPool::shared();
    const std::size_t threads = pool.threadCount();
    // Each product whole on the thread that asks for it.
    setBlasThreadCount(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto packed = PackedMatrix::pack(w.data(), k, n, n, false, c.precision);
        ASSERT_TRUE(packed);
        const auto product = [&](std::vector<float>& out) {
            out.assign(static_cast<std::size_t>(m * n), 0.0f);
            if (!c.local) {
                packedGemm(m, a.data(), k, false, *packed, out.data(), n, false);
                return true;
            }
            return localGemm(false, false, m, n, k, 1.0f, a.data(), k, w.data(), n, out.data(), n);
        };
        std::vector<float> expected;
        if (!product(expected)) continue;  // no vector kernels for products packed per call
        const std::size_t held = productScratchBytes();
        EXPECT_GT(held, 0u);
        // Every task waits until all are running, so each is on a thread of its own; then they take
        // their turns.
        std::latch running(static_cast<std::ptrdiff_t>(threads));
        std::atomic<std::size_t> turn{0};
        std::vector<std::vector<float>> results(threads);
        std::vector<std::size_t> heldAfter(threads);
        std::vector<std::thread::id> ids(threads);
        dispatch::TaskGroup<void> group(pool);
        for (std::size_t t = 0; t < threads; ++t)
            group.spawn([&, t](std::stop_token) {
                ids[t] = std::this_thread::get_id();
                running.arrive_and_wait();
                while (turn.load(std::memory_order_acquire) != t) std::this_thread::yield();
                product(results[t]);
                heldAfter[t] = productScratchBytes();
                turn.store(t + 1, std::memory_order_release);
            });
        group.waitAll();
        EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), threads);
        for (std::size_t t = 0; t < threads; ++t) {
            EXPECT_EQ(heldAfter[t], held) << "after the product on thread " << t;
            EXPECT_EQ(results[t], expected) << "thread " << t;
        }
    }
    setBlasThreadCount(0);
}

}  // namespace
}  // namespace platform::accelerate
