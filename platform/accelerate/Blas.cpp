#include "platform/accelerate/Blas.h"

#include <cblas.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/accelerate/Float16.h"
#include "platform/accelerate/Isa.h"
#include "platform/accelerate/Parallel.h"
#include "platform/accelerate/TargetRegion.h"
#include "platform/dispatch/ThreadPool.h"

namespace platform::accelerate {

namespace {

// Products below kSplitWork multiply-adds stay on the calling thread: handing bands to other threads
// costs more than it saves. Each band gets at least kBandWork. A matrix-vector product reads every
// element of its matrix once, so it is worth splitting from a smaller size on.
constexpr std::int64_t kSplitWork = std::int64_t{1} << 21;
constexpr std::int64_t kBandWork = std::int64_t{1} << 20;
constexpr std::int64_t kVectorSplitWork = std::int64_t{1} << 18;
constexpr std::int64_t kVectorBandWork = std::int64_t{1} << 16;
// Bands are whole multiples of this many rows or columns, which keeps the kernels' blocking intact.
constexpr std::int64_t kBandUnit = 8;

std::atomic<int> limit{0};

// OpenBLAS's own threads would compete with the pool (and spin between calls), so it runs one thread
// per call; set once, before the first product.
void singleThreadedBlas() {
    static const bool set = [] {
        openblas_set_num_threads(1);
        return true;
    }();
    (void)set;
}

// As many bands as the work, the extent and the limit allow (see Parallel.h), in whole multiples of
// kBandUnit rows or columns.
std::int64_t productBands(std::int64_t work, std::int64_t extent, std::int64_t splitWork = kSplitWork,
                          std::int64_t bandWork = kBandWork) {
    return bandsFor(work, extent, kBandUnit, splitWork, bandWork);
}

// Matrix-vector products are computed here rather than by OpenBLAS, whose matrix-vector entry takes a
// process-wide lock for a scratch buffer on every call: a decoder loop makes hundreds of such calls
// per window, and recognisers decoding side by side would queue on that lock. They read the matrix
// once, so memory bandwidth more than arithmetic sets their speed. The kernels are built twice, for
// AVX2 with F16C and for any processor, and picked by the kernel family in force (Isa.h); both give
// the same bits.

// Eight floats as one value; each build of the kernels maps it onto its vector registers. (Passing it
// by value between these inline helpers has no ABI that matters: the compilers' note about the AVX
// calling convention is silenced.)
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float Float8 __attribute__((vector_size(32)));

#if defined(__x86_64__)
VOXTIL_TARGET_BEGIN("avx2,f16c")
namespace vector {

void widen(const std::uint16_t* source, float* destination, std::int64_t count) {
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(destination + i,
                         _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i))));
    for (; i < count; ++i) destination[i] = halfBitsToFloat(source[i]);
}

inline Float8 widen8(const std::uint16_t* source) {
    return (Float8)_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source)));
}

#include "platform/accelerate/MatrixVectorKernels.inc"

}  // namespace vector
VOXTIL_TARGET_END()
#endif

namespace plain {

void widen(const std::uint16_t* source, float* destination, std::int64_t count) {
    convertHalfToFloat(source, destination, static_cast<std::size_t>(count));
}

inline Float8 widen8(const std::uint16_t* source) {
    Float8 v;
    for (int q = 0; q < 8; ++q) v[q] = halfBitsToFloat(source[q]);
    return v;
}

#include "platform/accelerate/MatrixVectorKernels.inc"

}  // namespace plain

template <class A>
void gemvRows(std::int64_t rows, std::int64_t n, float alpha, const A* a, std::int64_t lda, const float* x,
              float beta, float* y) {
#if defined(__x86_64__)
    if (vectorIsa() != Isa::none) return vector::gemvRows(rows, n, alpha, a, lda, x, beta, y);
#endif
    plain::gemvRows(rows, n, alpha, a, lda, x, beta, y);
}

template <class A>
void gemvColumns(std::int64_t m, std::int64_t columns, float alpha, const A* a, std::int64_t lda,
                 const float* x, float beta, float* y) {
#if defined(__x86_64__)
    if (vectorIsa() != Isa::none) return vector::gemvColumns(m, columns, alpha, a, lda, x, beta, y);
#endif
    plain::gemvColumns(m, columns, alpha, a, lda, x, beta, y);
}

// The matrix-vector products, split into bands of rows (or columns when transposed) on the pool.
template <class A>
void bandedGemv(bool transposeA, int m, int n, float alpha, const A* a, int lda, const float* x, float beta,
                float* y) {
    const std::int64_t work = static_cast<std::int64_t>(m) * n;
    if (!transposeA) {
        inBands(productBands(work, m, kVectorSplitWork, kVectorBandWork), m, kBandUnit,
                [&](std::int64_t begin, std::int64_t end) {
                    gemvRows(end - begin, n, alpha, a + begin * lda, lda, x, beta, y + begin);
                });
    } else {
        inBands(productBands(work, n, kVectorSplitWork, kVectorBandWork), n, kBandUnit,
                [&](std::int64_t begin, std::int64_t end) {
                    gemvColumns(m, end - begin, alpha, a + begin, lda, x, beta, y + begin);
                });
    }
}

// Bands of an OpenBLAS product: as many as the work, the extent and the limit allow, whatever the
// pool is doing. OpenBLAS sums a row differently for different band heights (small products take
// other kernels), so a split that followed the free threads would give a prediction other bits when
// another ran beside it.
std::int64_t steadyProductBands(std::int64_t work, std::int64_t extent) {
    if (work < kSplitWork || extent < 2 * kBandUnit) return 1;
    return std::max<std::int64_t>(
        1, std::min({static_cast<std::int64_t>(bandLimit()), work / kBandWork, extent / kBandUnit}));
}

// C = alpha op(A) op(B) + beta C through `gemm` (cblas_sgemm or cblas_dgemm), in row bands when C
// is tall and column bands when it is wide; `work` is the product's cost in single multiply-adds.
template <class T, class Gemm>
void bandedGemm(Gemm gemm, bool transposeA, bool transposeB, int m, int n, int k, T alpha, const T* a,
                int lda, const T* b, int ldb, T beta, T* c, int ldc, std::int64_t work) {
    singleThreadedBlas();
    const auto ta = transposeA ? CblasTrans : CblasNoTrans;
    const auto tb = transposeB ? CblasTrans : CblasNoTrans;
    if (m >= n) {
        // Row bands: rows of op(A) and of C.
        inBands(steadyProductBands(work, m), m, kBandUnit, [&](std::int64_t begin, std::int64_t end) {
            const T* pa = transposeA ? a + begin : a + begin * lda;
            gemm(CblasRowMajor, ta, tb, static_cast<int>(end - begin), n, k, alpha, pa, lda, b, ldb, beta,
                 c + begin * ldc, ldc);
        });
    } else {
        // Column bands: columns of op(B) and of C.
        inBands(steadyProductBands(work, n), n, kBandUnit, [&](std::int64_t begin, std::int64_t end) {
            const T* pb = transposeB ? b + begin * ldb : b + begin;
            gemm(CblasRowMajor, ta, tb, m, static_cast<int>(end - begin), k, alpha, a, lda, pb, ldb, beta,
                 c + begin, ldc);
        });
    }
}

}  // namespace

void sgemm(bool transposeA, bool transposeB, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc) {
    bandedGemm(cblas_sgemm, transposeA, transposeB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc,
               static_cast<std::int64_t>(m) * n * k);
}

void sgemmUnbanded(bool transposeA, bool transposeB, int m, int n, int k, float alpha, const float* a,
                   int lda, const float* b, int ldb, float beta, float* c, int ldc) {
    singleThreadedBlas();
    cblas_sgemm(CblasRowMajor, transposeA ? CblasTrans : CblasNoTrans, transposeB ? CblasTrans : CblasNoTrans,
                m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void dgemm(bool transposeA, bool transposeB, int m, int n, int k, double alpha, const double* a, int lda,
           const double* b, int ldb, double beta, double* c, int ldc) {
    // A double multiply-add costs about twice a single one, so bands start at half the size.
    bandedGemm(cblas_dgemm, transposeA, transposeB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc,
               2 * static_cast<std::int64_t>(m) * n * k);
}

void dgemv(bool transposeA, int m, int n, double alpha, const double* a, int lda, const double* x,
           double beta, double* y) {
    singleThreadedBlas();
    if (m <= 0 || n <= 0) {
        // OpenBLAS leaves y alone for an empty product; alpha * (empty sum) + beta * y is beta * y.
        const int count = transposeA ? n : m;
        for (int i = 0; i < count; ++i) y[i] = beta == 0.0 ? 0.0 : beta * y[i];
        return;
    }
    cblas_dgemv(CblasRowMajor, transposeA ? CblasTrans : CblasNoTrans, m, n, alpha, a, lda, x, 1, beta, y, 1);
}

void sgemv(int m, int n, float alpha, const float* a, int lda, const float* x, float beta, float* y) {
    sgemv(false, m, n, alpha, a, lda, x, beta, y);
}

void sgemv(bool transposeA, int m, int n, float alpha, const float* a, int lda, const float* x, float beta,
           float* y) {
    bandedGemv(transposeA, m, n, alpha, a, lda, x, beta, y);
}

void sgemv(bool transposeA, int m, int n, float alpha, const std::uint16_t* a, int lda, const float* x,
           float beta, float* y) {
    bandedGemv(transposeA, m, n, alpha, a, lda, x, beta, y);
}

void setBlasThreadCount(int count) {
    limit.store(count, std::memory_order_relaxed);
}

int blasThreadCount() {
    return bandLimit();
}

int bandLimit() {
    const int value = limit.load(std::memory_order_relaxed);
    return value >= 1 ? value : static_cast<int>(dispatch::ThreadPool::shared().threadCount());
}

std::int64_t bandsFor(std::int64_t work, std::int64_t extent, std::int64_t unit, std::int64_t splitWork,
                      std::int64_t bandWork) {
    if (work < splitWork || extent < 2 * unit) return 1;
    auto& pool = dispatch::ThreadPool::shared();
    const std::int64_t bands = std::min(static_cast<std::int64_t>(bandLimit()),
                                        static_cast<std::int64_t>(pool.freeThreadCount()) + 1);
    return std::max<std::int64_t>(1, std::min({bands, work / bandWork, extent / unit}));
}

}  // namespace platform::accelerate
