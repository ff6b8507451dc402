#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "platform/accelerate/Blas.h"
#include "platform/accelerate/Float16.h"
#include "platform/accelerate/ProductTestValues.h"
#include "platform/dispatch/TaskGroup.h"

namespace platform::accelerate {
namespace {

using testvalues::randomValues;

// C = alpha op(A) op(B) + beta C in double precision, element by element.
std::vector<double> reference(bool ta, bool tb, int m, int n, int k, float alpha, const std::vector<float>& a,
                              int lda, const std::vector<float>& b, int ldb, float beta,
                              const std::vector<float>& c, int ldc) {
    std::vector<double> out(static_cast<std::size_t>(m) * ldc);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            double sum = 0;
            for (int p = 0; p < k; ++p) {
                const double x =
                    ta ? a[static_cast<std::size_t>(p) * lda + i] : a[static_cast<std::size_t>(i) * lda + p];
                const double y =
                    tb ? b[static_cast<std::size_t>(j) * ldb + p] : b[static_cast<std::size_t>(p) * ldb + j];
                sum += x * y;
            }
            const auto at = static_cast<std::size_t>(i) * ldc + j;
            out[at] = alpha * sum + beta * c[at];
        }
    }
    return out;
}

// Waits until every thread of the shared pool is idle, so the products that follow are split into
// bands (a product takes only as many bands as there are idle threads).
void waitForAnIdlePool() {
    auto& pool = dispatch::ThreadPool::shared();
    while (pool.idleThreadCount() < pool.threadCount()) std::this_thread::yield();
}

// Products large enough to be split into bands, in both orientations (tall: row bands, wide: column
// bands), every transposition, padded leading dimensions, alpha and beta: every element of the
// result, and nothing of the padding, is written once.
TEST(BlasTest, BandedProductsMatchTheDefinition) {
    struct Case {
        int m, n, k;
    };
    const Case shapes[] = {{300, 40, 200}, {40, 300, 200}, {257, 257, 64}, {9, 1000, 300}};
    for (const int limit : {0, 1, 3}) {
        setBlasThreadCount(limit);
        waitForAnIdlePool();
        for (const auto& s : shapes) {
            for (const bool ta : {false, true}) {
                for (const bool tb : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "limit " << limit << " " << s.m << "x" << s.n << "x"
                                                    << s.k << " ta " << ta << " tb " << tb);
                    const int lda = (ta ? s.m : s.k) + 3, ldb = (tb ? s.k : s.n) + 5, ldc = s.n + 7;
                    const auto a = randomValues(static_cast<std::size_t>(ta ? s.k : s.m) * lda, 1);
                    const auto b = randomValues(static_cast<std::size_t>(tb ? s.n : s.k) * ldb, 2);
                    auto c = randomValues(static_cast<std::size_t>(s.m) * ldc, 3);
                    const auto expected =
                        reference(ta, tb, s.m, s.n, s.k, 0.5f, a, lda, b, ldb, 2.0f, c, ldc);
                    const auto before = c;
                    sgemm(ta, tb, s.m, s.n, s.k, 0.5f, a.data(), lda, b.data(), ldb, 2.0f, c.data(), ldc);
                    for (int i = 0; i < s.m; ++i) {
                        for (int j = 0; j < ldc; ++j) {
                            const auto at = static_cast<std::size_t>(i) * ldc + j;
                            if (j < s.n)
                                ASSERT_NEAR(c[at], expected[at], 1e-3) << i << "," << j;
                            else
                                ASSERT_EQ(c[at], before[at]) << "padding " << i << "," << j;
                        }
                    }
                }
            }
        }
    }
    setBlasThreadCount(0);
}

// One call on the caller's thread: the definition, whatever the pool does, and the same bits each time.
TEST(BlasTest, UnbandedProductsMatchTheDefinition) {
    for (const bool ta : {false, true}) {
        for (const bool tb : {false, true}) {
            SCOPED_TRACE(testing::Message() << "ta " << ta << " tb " << tb);
            const int m = 402, n = 16, k = 400;
            const int lda = (ta ? m : k) + 3, ldb = (tb ? k : n) + 5, ldc = n + 7;
            const auto a = randomValues(static_cast<std::size_t>(ta ? k : m) * lda, 4);
            const auto b = randomValues(static_cast<std::size_t>(tb ? n : k) * ldb, 5);
            auto c = randomValues(static_cast<std::size_t>(m) * ldc, 6);
            const auto expected = reference(ta, tb, m, n, k, 0.5f, a, lda, b, ldb, 2.0f, c, ldc);
            const auto before = c;
            sgemmUnbanded(ta, tb, m, n, k, 0.5f, a.data(), lda, b.data(), ldb, 2.0f, c.data(), ldc);
            for (int i = 0; i < m; ++i) {
                for (int j = 0; j < ldc; ++j) {
                    const auto at = static_cast<std::size_t>(i) * ldc + j;
                    if (j < n)
                        ASSERT_NEAR(c[at], expected[at], 1e-3) << i << "," << j;
                    else
                        ASSERT_EQ(c[at], before[at]) << "padding " << i << "," << j;
                }
            }
            auto again = before;
            sgemmUnbanded(ta, tb, m, n, k, 0.5f, a.data(), lda, b.data(), ldb, 2.0f, again.data(), ldc);
            EXPECT_EQ(again, c);
        }
    }
}

TEST(BlasTest, BandedMatrixVectorProducts) {
    const int m = 700, n = 3000, lda = n + 4;
    const auto a = randomValues(static_cast<std::size_t>(m) * lda, 4);
    for (const bool transposed : {false, true}) {
        SCOPED_TRACE(transposed);
        waitForAnIdlePool();
        const int in = transposed ? m : n, out = transposed ? n : m;
        const auto x = randomValues(static_cast<std::size_t>(in), 5);
        auto y = randomValues(static_cast<std::size_t>(out), 6);
        std::vector<double> expected(static_cast<std::size_t>(out));
        for (int r = 0; r < out; ++r) {
            double sum = 0;
            for (int p = 0; p < in; ++p)
                sum += static_cast<double>(transposed ? a[static_cast<std::size_t>(p) * lda + r]
                                                      : a[static_cast<std::size_t>(r) * lda + p]) *
                       x[static_cast<std::size_t>(p)];
            expected[static_cast<std::size_t>(r)] = -1.5 * sum + 0.25 * y[static_cast<std::size_t>(r)];
        }
        sgemv(transposed, m, n, -1.5f, a.data(), lda, x.data(), 0.25f, y.data());
        for (int r = 0; r < out; ++r)
            ASSERT_NEAR(y[static_cast<std::size_t>(r)], expected[static_cast<std::size_t>(r)], 1e-3) << r;
    }
}

// A matrix held as half-precision values gives, to the bit, what the single-precision form gives on
// the widened matrix: the same sums in the same order, whatever the shape (vector tails, eight-row
// groups, bands), the transposition, alpha and beta. The matrix holds subnormal halves, zeros of both
// signs and the largest half; its padding holds NaN, which shows in the results if it is read.
TEST(BlasTest, HalfMatrixVectorProductsAreThoseOfTheWidenedMatrix) {
    struct Case {
        int m, n;
        bool transposed;
        float alpha, beta;
    };
    const Case cases[] = {{1, 1, false, 1, 0},      {3, 7, false, 1, 0},       {8, 16, false, 0.5f, 1},
                          {9, 17, true, 1, 0},      {13, 37, true, -2, 0.25f}, {16, 8, true, 1, 1},
                          {700, 3000, false, 1, 0}, {3000, 700, true, 1, 0},   {4160, 64, false, 1, 0},
                          {4160, 64, true, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << " transposed " << c.transposed << " alpha "
                                        << c.alpha << " beta " << c.beta);
        waitForAnIdlePool();
        const int lda = c.n + 3;
        std::vector<std::uint16_t> half(static_cast<std::size_t>(c.m) * lda, 0x7E00);  // NaN padding
        std::vector<float> wide(half.size(), 0.0f);
        std::mt19937 random(static_cast<unsigned>(c.m * 31 + c.n));
        std::uniform_int_distribution<int> bits(0, 0x7BFF);
        for (int r = 0; r < c.m; ++r) {
            for (int j = 0; j < c.n; ++j) {
                const auto at = static_cast<std::size_t>(r) * lda + j;
                const int pick = (r * 7 + j) % 11;
                // Mostly ordinary values of either sign, some subnormal, zero, negative zero, the largest.
                std::uint16_t h = static_cast<std::uint16_t>(bits(random) % 0x3C00 + 0x1000);
                if (pick == 1) h = static_cast<std::uint16_t>(bits(random) % 0x400);
                if (pick == 2) h = 0;
                if (pick == 3) h = 0x8000;
                if (pick == 4 && r == 0) h = 0x7BFF;
                if (pick % 2 == 1) h |= 0x8000;
                half[at] = h;
                wide[at] = halfBitsToFloat(h);
            }
        }
        const int in = c.transposed ? c.m : c.n, out = c.transposed ? c.n : c.m;
        const auto x = randomValues(static_cast<std::size_t>(in), 7);
        const auto y0 = randomValues(static_cast<std::size_t>(out), 8);
        auto fromHalf = y0, fromWide = y0;
        sgemv(c.transposed, c.m, c.n, c.alpha, half.data(), lda, x.data(), c.beta, fromHalf.data());
        sgemv(c.transposed, c.m, c.n, c.alpha, wide.data(), lda, x.data(), c.beta, fromWide.data());
        ASSERT_EQ(std::memcmp(fromHalf.data(), fromWide.data(), fromHalf.size() * sizeof(float)), 0);
        for (int r = 0; r < out; ++r) {
            double sum = 0;
            for (int p = 0; p < in; ++p) {
                const auto at = c.transposed ? static_cast<std::size_t>(p) * lda + r
                                             : static_cast<std::size_t>(r) * lda + p;
                sum += static_cast<double>(wide[at]) * x[static_cast<std::size_t>(p)];
            }
            const double expected = c.alpha * sum + c.beta * y0[static_cast<std::size_t>(r)];
            ASSERT_NEAR(fromHalf[static_cast<std::size_t>(r)], expected, 1e-3 * (1 + std::abs(expected)))
                << r;
        }
    }
}

// Double precision: a banded product in both orientations and every transposition against the
// definition, then matrix-vector products in both directions, with beta 0 over a y that holds NaN
// (never read) and an empty inner dimension (y becomes beta * y).
TEST(BlasTest, DoublePrecisionProductsMatchTheDefinition) {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> uniform(-1, 1);
    auto values = [&](std::size_t count) {
        std::vector<double> v(count);
        for (auto& x : v) x = uniform(random);
        return v;
    };
    struct Shape {
        int m, n, k;
    };
    waitForAnIdlePool();
    for (const Shape s : {Shape{400, 30, 200}, Shape{30, 400, 200}, Shape{3, 2, 4}}) {
        for (const bool ta : {false, true}) {
            for (const bool tb : {false, true}) {
                SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.k << " " << ta << tb);
                const int lda = (ta ? s.m : s.k) + 1, ldb = (tb ? s.k : s.n) + 2, ldc = s.n + 3;
                const auto a = values(static_cast<std::size_t>(ta ? s.k : s.m) * lda);
                const auto b = values(static_cast<std::size_t>(tb ? s.n : s.k) * ldb);
                auto c = values(static_cast<std::size_t>(s.m) * ldc);
                const auto before = c;
                dgemm(ta, tb, s.m, s.n, s.k, 0.5, a.data(), lda, b.data(), ldb, -2.0, c.data(), ldc);
                for (int i = 0; i < s.m; ++i) {
                    for (int j = 0; j < ldc; ++j) {
                        const auto at = static_cast<std::size_t>(i) * ldc + j;
                        if (j >= s.n) {
                            ASSERT_EQ(c[at], before[at]);
                            continue;
                        }
                        double sum = 0;
                        for (int p = 0; p < s.k; ++p)
                            sum += (ta ? a[static_cast<std::size_t>(p) * lda + i]
                                       : a[static_cast<std::size_t>(i) * lda + p]) *
                                   (tb ? b[static_cast<std::size_t>(j) * ldb + p]
                                       : b[static_cast<std::size_t>(p) * ldb + j]);
                        ASSERT_NEAR(c[at], 0.5 * sum - 2.0 * before[at], 1e-12) << i << "," << j;
                    }
                }
            }
        }
    }

    // A = [[1, 2, 3], [4, 5, 6]] stored with one spare column.
    const std::vector<double> a = {1, 2, 3, -9, 4, 5, 6, -9};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> y = {nan, nan};
    const std::vector<double> x3 = {1, 0, -1};
    dgemv(false, 2, 3, 2.0, a.data(), 4, x3.data(), 0.0, y.data());
    EXPECT_EQ(y, (std::vector<double>{-4, -4}));
    std::vector<double> yt = {1, 1, 1};
    const std::vector<double> x2 = {1, 1};
    dgemv(true, 2, 3, 1.0, a.data(), 4, x2.data(), 0.5, yt.data());
    EXPECT_EQ(yt, (std::vector<double>{5.5, 7.5, 9.5}));
    std::vector<double> empty = {3, nan};
    dgemv(true, 0, 2, 1.0, a.data(), 4, x2.data(), 0.0, empty.data());
    EXPECT_EQ(empty, (std::vector<double>{0, 0}));
}

// Many large products at once from the pool's own threads: every band either finds a free thread
// or is computed by the thread that asked for it, so none waits forever. Each gives the bits of the
// same product asked alone: how busy the pool is does not change how it is split.
TEST(BlasTest, ProductsFromEveryPoolThreadAtOnceFinish) {
    auto& pool = dispatch::ThreadPool::shared();
    const int m = 512, n = 64, k = 256;
    const auto a = randomValues(static_cast<std::size_t>(m) * k, 7);
    const auto b = randomValues(static_cast<std::size_t>(k) * n, 8);
    std::vector<float> single(static_cast<std::size_t>(m) * n);
    setBlasThreadCount(1);
    sgemm(false, false, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, single.data(), n);
    setBlasThreadCount(0);
    std::vector<float> alone(single.size());
    sgemm(false, false, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, alone.data(), n);
    const std::size_t tasks = 3 * pool.threadCount();
    std::vector<std::vector<float>> results(tasks, std::vector<float>(static_cast<std::size_t>(m) * n));
    dispatch::TaskGroup<void> group(pool);
    for (std::size_t t = 0; t < tasks; ++t)
        group.spawn([&, t](std::stop_token) {
            sgemm(false, false, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, results[t].data(), n);
        });
    group.waitAll();
    for (const auto& r : results) {
        for (std::size_t i = 0; i < r.size(); ++i) ASSERT_NEAR(r[i], single[i], 1e-4);
        EXPECT_EQ(r, alone);
    }
}

}  // namespace
}  // namespace platform::accelerate
