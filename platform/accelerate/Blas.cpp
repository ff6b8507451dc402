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
// once, so memory bandwidth more than arithmetic sets their speed; a build for the machine's vector
// width is picked when the library loads.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define VOXTIL_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VOXTIL_VECTOR_CLONES
#endif

// Eight floats as one value; each build of the functions below maps it onto its vector registers.
// (Passing it by value between these inline helpers has no ABI that matters: GCC's note about the
// AVX calling convention is silenced.)
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float Float8 __attribute__((vector_size(32)));

inline Float8 load8(const float* p) {
    Float8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store8(float* p, Float8 v) {
    std::memcpy(p, &v, sizeof v);
}

// y = beta * y before sums are added to it; beta 0 clears y (whatever it held, NaN included).
inline void scaleResults(float beta, float* y, std::int64_t count) {
    if (beta == 0.0f) {
        std::fill_n(y, count, 0.0f);
    } else if (beta != 1.0f) {
        for (std::int64_t c = 0; c < count; ++c) y[c] *= beta;
    }
}

// The eight partial sums of a dot product, added up in one fixed order.
inline float total(Float8 v) {
    return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

// y[r] = alpha * dot(A row r, x) + beta * y[r] for rows [0, rows). Each row's dot product is summed in
// eight partial sums added up in a fixed order, so a row's figure never depends on which other rows
// share the call; eight rows go side by side, sharing the loads of x.
VOXTIL_VECTOR_CLONES
void gemvRows(std::int64_t rows, std::int64_t n, float alpha, const float* a, std::int64_t lda,
              const float* x, float beta, float* y) {
    const std::int64_t whole = n / 8 * 8;
    auto finish = [&](Float8 partial, const float* row, std::int64_t r) {
        float sum = total(partial);
        for (std::int64_t j = whole; j < n; ++j) sum += row[j] * x[j];
        // With beta 0, y is not read: it may hold anything, NaN included.
        y[r] = beta == 0.0f ? alpha * sum : alpha * sum + beta * y[r];
    };
    std::int64_t r = 0;
    for (; r + 8 <= rows; r += 8) {
        const float* row[8];
        for (int q = 0; q < 8; ++q) row[q] = a + (r + q) * lda;
        Float8 p[8] = {};
        for (std::int64_t j = 0; j < whole; j += 8) {
            const Float8 v = load8(x + j);
            for (int q = 0; q < 8; ++q) p[q] += load8(row[q] + j) * v;
        }
        for (int q = 0; q < 8; ++q) finish(p[q], row[q], r + q);
    }
    for (; r < rows; ++r) {
        const float* row = a + r * lda;
        Float8 partial = {};
        for (std::int64_t j = 0; j < whole; j += 8) partial += load8(row + j) * load8(x + j);
        finish(partial, row, r);
    }
}

// y[c] = alpha * sum over r of A[r][c] * x[r] + beta * y[c] for columns [0, columns) of an m-row A.
VOXTIL_VECTOR_CLONES
void gemvColumns(std::int64_t m, std::int64_t columns, float alpha, const float* a, std::int64_t lda,
                 const float* x, float beta, float* y) {
    scaleResults(beta, y, columns);
    const std::int64_t whole = columns / 8 * 8;
    for (std::int64_t r = 0; r < m; ++r) {
        const float scale = alpha * x[r];
        const float* row = a + r * lda;
        for (std::int64_t c = 0; c < whole; c += 8) store8(y + c, load8(y + c) + load8(row + c) * scale);
        for (std::int64_t c = whole; c < columns; ++c) y[c] += scale * row[c];
    }
}

// Half-precision matrices (16-bit patterns) are widened a panel at a time into single precision on
// the stack, F16C's conversion where the processor has it, and the panel goes through the same sums,
// in the same order, as the single-precision kernels above: the results are theirs on the widened
// matrix, to the bit (NaN payloads aside).
#if defined(__x86_64__)
__attribute__((target("avx2,f16c"))) void widenF16C(const std::uint16_t* source, float* destination,
                                                    std::int64_t count) {
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(destination + i,
                         _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i))));
    for (; i < count; ++i) destination[i] = halfBitsToFloat(source[i]);
}
#endif

void widenPortably(const std::uint16_t* source, float* destination, std::int64_t count) {
    convertHalfToFloat(source, destination, static_cast<std::size_t>(count));
}

using Widen = void (*)(const std::uint16_t*, float*, std::int64_t);
Widen widener() {
#if defined(__x86_64__)
    if (detectedIsa() != Isa::none) return widenF16C;
#endif
    return widenPortably;
}

constexpr std::int64_t kHalfPanel = 512;  // values of one row widened at a time

VOXTIL_VECTOR_CLONES
void gemvRows(std::int64_t rows, std::int64_t n, float alpha, const std::uint16_t* a, std::int64_t lda,
              const float* x, float beta, float* y) {
    static const Widen widen = widener();
    alignas(64) float panel[8 * kHalfPanel];
    const std::int64_t whole = n / 8 * 8;
    auto finish = [&](Float8 partial, const std::uint16_t* row, std::int64_t r) {
        float sum = total(partial);
        for (std::int64_t j = whole; j < n; ++j) sum += halfBitsToFloat(row[j]) * x[j];
        y[r] = beta == 0.0f ? alpha * sum : alpha * sum + beta * y[r];
    };
    std::int64_t r = 0;
    for (; r + 8 <= rows; r += 8) {
        const std::uint16_t* row[8];
        for (int q = 0; q < 8; ++q) row[q] = a + (r + q) * lda;
        Float8 p[8] = {};
        for (std::int64_t j0 = 0; j0 < whole; j0 += kHalfPanel) {
            const std::int64_t width = std::min(kHalfPanel, whole - j0);
            if (lda == width) {
                widen(row[0] + j0, panel, 8 * width);  // eight whole rows, one after another
            } else {
                for (int q = 0; q < 8; ++q) widen(row[q] + j0, panel + q * width, width);
            }
            for (std::int64_t j = 0; j < width; j += 8) {
                const Float8 v = load8(x + j0 + j);
                for (int q = 0; q < 8; ++q) p[q] += load8(panel + q * width + j) * v;
            }
        }
        for (int q = 0; q < 8; ++q) finish(p[q], row[q], r + q);
    }
    for (; r < rows; ++r) {
        const std::uint16_t* row = a + r * lda;
        Float8 partial = {};
        for (std::int64_t j0 = 0; j0 < whole; j0 += kHalfPanel) {
            const std::int64_t width = std::min(kHalfPanel, whole - j0);
            widen(row + j0, panel, width);
            for (std::int64_t j = 0; j < width; j += 8) partial += load8(panel + j) * load8(x + j0 + j);
        }
        finish(partial, row, r);
    }
}

#if defined(__x86_64__)
// The same sums with F16C's conversion inline: the bands of a split product are narrow, and a call to
// widen each row's few values would cost more than the sums.
__attribute__((target("avx2,f16c"))) void gemvColumnsF16C(std::int64_t m, std::int64_t columns, float alpha,
                                                          const std::uint16_t* a, std::int64_t lda,
                                                          const float* x, float beta, float* y) {
    scaleResults(beta, y, columns);
    const std::int64_t whole = columns / 8 * 8;
    for (std::int64_t r = 0; r < m; ++r) {
        const float scale = alpha * x[r];
        const std::uint16_t* row = a + r * lda;
        for (std::int64_t c = 0; c < whole; c += 8) {
            const Float8 values =
                (Float8)_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c)));
            store8(y + c, load8(y + c) + values * scale);
        }
        for (std::int64_t c = whole; c < columns; ++c) y[c] += scale * halfBitsToFloat(row[c]);
    }
}
#endif

VOXTIL_VECTOR_CLONES
void gemvColumns(std::int64_t m, std::int64_t columns, float alpha, const std::uint16_t* a, std::int64_t lda,
                 const float* x, float beta, float* y) {
#if defined(__x86_64__)
    if (detectedIsa() != Isa::none) return gemvColumnsF16C(m, columns, alpha, a, lda, x, beta, y);
#endif
    // Only processors without F16C get here.
    alignas(64) float panel[kHalfPanel];
    scaleResults(beta, y, columns);
    const std::int64_t whole = columns / 8 * 8;
    for (std::int64_t r = 0; r < m; ++r) {
        const float scale = alpha * x[r];
        const std::uint16_t* row = a + r * lda;
        for (std::int64_t c0 = 0; c0 < whole; c0 += kHalfPanel) {
            const std::int64_t width = std::min(kHalfPanel, whole - c0);
            widenPortably(row + c0, panel, width);
            for (std::int64_t c = 0; c < width; c += 8)
                store8(y + c0 + c, load8(y + c0 + c) + load8(panel + c) * scale);
        }
        for (std::int64_t c = whole; c < columns; ++c) y[c] += scale * halfBitsToFloat(row[c]);
    }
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
        inBands(productBands(work, m), m, kBandUnit, [&](std::int64_t begin, std::int64_t end) {
            const T* pa = transposeA ? a + begin : a + begin * lda;
            gemm(CblasRowMajor, ta, tb, static_cast<int>(end - begin), n, k, alpha, pa, lda, b, ldb, beta,
                 c + begin * ldc, ldc);
        });
    } else {
        // Column bands: columns of op(B) and of C.
        inBands(productBands(work, n), n, kBandUnit, [&](std::int64_t begin, std::int64_t end) {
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
