/*
 * Multiplies single-precision rows by a matrix of one-byte codes, decoding the codes in vector
 * registers on the way. One kernel text is included twice, once per register width, and a third,
 * hand-written set forms the decoded values in half precision. compressedProductFits has to accept
 * the matrix and epilogue first, because compressedProduct does not check them again. It then
 * picks one of the three sets and hands out bands of whole column panels.
 */
#include "platform/accelerate/CompressedProduct.h"

#include <algorithm>

#include "platform/accelerate/Isa.h"
#include "platform/accelerate/Parallel.h"
#include "platform/accelerate/TargetRegion.h"
#include "platform/accelerate/VectorMath.h"

namespace platform::accelerate {

namespace {

// Products below this many multiply-adds stay on one thread; each band gets at least kBandWork. The
// work is memory bound, so bands are smaller than for the cache-blocked products.
constexpr std::int64_t kSplitWork = std::int64_t{1} << 18;
// Half of kSplitWork, so a product that just reaches the splitting threshold holds enough work for
// two full bands.
constexpr std::int64_t kBandWork = std::int64_t{1} << 17;

}  // namespace

#if defined(__x86_64__)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

VOXTIL_TARGET_BEGIN("avx512f,avx512dq,avx2,fma,f16c")
namespace {
namespace wide {
using V = __m512;
#include "platform/accelerate/Lanes512.inc"
// Adds to Lanes the loads that codes and palettes need. Its namesake in narrow has the same
// members, so the same kernel text compiles for 16 lanes here and 8 there.
struct L : Lanes {
    template <bool Signed>
    static V codes(const std::uint8_t* p) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return _mm512_cvtepi32_ps(Signed ? _mm512_cvtepi8_epi32(bytes) : _mm512_cvtepu8_epi32(bytes));
    }
    // The cast keeps the integer bits and converts nothing: indices merely travel in the float
    // register type V until gather casts them back.
    static V loadIndices(const std::int32_t* p) { return _mm512_castsi512_ps(_mm512_loadu_si512(p)); }
    // Codes are zero-extended, so a byte of 200 adds 200 to the base; signed palettes therefore
    // have to be refused beforehand.
    static V gather(const float* table, V base, const std::uint8_t* p) {
        const __m512i index =
            _mm512_add_epi32(_mm512_castps_si512(base),
                             _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
        return _mm512_i32gather_ps(index, table, 4);
    }
};
#include "platform/accelerate/CompressedProductKernels.inc"
}  // namespace wide
}  // namespace
VOXTIL_TARGET_END()

VOXTIL_TARGET_BEGIN("avx2,fma,f16c")
namespace {
namespace narrow {
using V = __m256;
#include "platform/accelerate/Lanes256.inc"
struct L : Lanes {
    template <bool Signed>
    static V codes(const std::uint8_t* p) {
        // Loads only 8 bytes, since a 16-byte load for the second half of the last panel row would
        // run past the codes.
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        return _mm256_cvtepi32_ps(Signed ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes));
    }
    static V loadIndices(const std::int32_t* p) {
        return _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    static V gather(const float* table, V base, const std::uint8_t* p) {
        const __m256i index =
            _mm256_add_epi32(_mm256_castps_si256(base),
                             _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
        // Takes the table before the index, the reverse of the 512-bit intrinsic; 4 is the size of
        // a float in bytes.
        return _mm256_i32gather_ps(table, index, 4);
    }
};
#include "platform/accelerate/CompressedProductKernels.inc"
}  // namespace narrow
}  // namespace
VOXTIL_TARGET_END()
#pragma GCC diagnostic pop

#endif

#if defined(VOXTIL_HALF_ARITHMETIC)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
VOXTIL_TARGET_BEGIN("avx512f,avx512dq,avx512bw,avx512vl,avx512fp16,avx2,fma,f16c")
namespace {
namespace half {

// Half-precision results of columnScaled codes with half scales: a panel row of 32 codes becomes
// (code - shift) as 16-bit integers, then half values, times the half scales in one half-precision
// multiply (the exact product rounded once, as rounding the single-precision product gives), widened
// for single-precision sums. Fewer instructions per code than widening each code to single precision.
template <int R, bool Signed, bool Shift>
void panel(const CodeMatrix& b, std::int64_t p, const float* a, std::int64_t lda, std::int64_t i0, float* c,
           std::int64_t ldc, const GemmEpilogue& e) {
    const std::int64_t k = b.k, j0 = p * 32;
    const std::uint8_t* codes = b.codes + p * k * 32;
    // Two registers of 16 sums per row of A cover the panel's 32 columns.
    __m512 acc[R][2];
    for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();
    __m512h scale = _mm512_setzero_ph();
    __m512i shift = _mm512_setzero_si512();
    // Groups count from 0, so -1 makes the first row load its scales and shifts.
    std::int32_t group = -1;
    const float* rows[R];
    for (int r = 0; r < R; ++r) rows[r] = a + (i0 + r) * lda;
    for (std::int64_t kk = 0; kk < k; ++kk) {
        const std::int32_t g = b.rowGroup ? b.rowGroup[kk] : 0;
        if (g != group) {
            group = g;
            // For panel 1 with 3 groups, group 2 starts at (1 * 3 + 2) * 32 = 160.
            const std::int64_t at = ((j0 / 32) * b.groups + g) * 32;
            // halfScales promises scales that are already half-precision values, so this narrowing
            // loses nothing.
            const __m256i lo = _mm512_cvtps_ph(_mm512_loadu_ps(b.scale + at), _MM_FROUND_TO_NEAREST_INT);
            const __m256i hi = _mm512_cvtps_ph(_mm512_loadu_ps(b.scale + at + 16), _MM_FROUND_TO_NEAREST_INT);
            scale = _mm512_castsi512_ph(_mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1));
            if constexpr (Shift) {
                const __m256i slo = _mm512_cvtepi32_epi16(_mm512_cvtps_epi32(_mm512_loadu_ps(b.shift + at)));
                const __m256i shi =
                    _mm512_cvtepi32_epi16(_mm512_cvtps_epi32(_mm512_loadu_ps(b.shift + at + 16)));
                shift = _mm512_inserti64x4(_mm512_castsi256_si512(slo), shi, 1);
            }
        }
        const std::uint8_t* row = codes + kk * 32;
        // Fetches 16 rows (512 bytes) ahead; near the end the address passes the codes, which a
        // prefetch tolerates without faulting.
        _mm_prefetch(reinterpret_cast<const char*>(row + 16 * 32), _MM_HINT_T0);
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
        __m512i q = Signed ? _mm512_cvtepi8_epi16(bytes) : _mm512_cvtepu8_epi16(bytes);
        // With shifts within +-1792 the difference lies between -128 - 1792 = -1920 and 255 + 1792
        // = 2047. Half precision holds every whole number up to 2048 exactly, so the multiply
        // below is the only rounding.
        if constexpr (Shift) q = _mm512_sub_epi16(q, shift);
        const __m512i w = _mm512_castph_si512(_mm512_mul_ph(_mm512_cvtepi16_ph(q), scale));
        const __m512 w0 = _mm512_cvtph_ps(_mm512_castsi512_si256(w));
        const __m512 w1 = _mm512_cvtph_ps(_mm512_extracti64x4_epi64(w, 1));
        for (int r = 0; r < R; ++r) {
            const __m512 x = _mm512_set1_ps(rows[r][kk]);
            // Terms are added in order of kk, one fused step each, so a sum does not depend on R
            // or on the bands.
            acc[r][0] = _mm512_fmadd_ps(x, w0, acc[r][0]);
            acc[r][1] = _mm512_fmadd_ps(x, w1, acc[r][1]);
        }
    }
    for (int r = 0; r < R; ++r) {
        const std::int64_t i = i0 + r;
        for (int v = 0; v < 2; ++v) {
            const std::int64_t j = j0 + v * 16;
            // The last panel may be partly padding: with n = 40, panel 1 writes 8 columns from j =
            // 32 and stops at j = 48.
            if (j >= b.n) break;
            const int count = static_cast<int>(std::min<std::int64_t>(16, b.n - j));
            wide::write(acc[r][v], e, i, j, count, c + i * ldc + j);
        }
    }
}

// Takes rows four at a time, then at most one smaller group, as i no longer moves: m = 7 runs
// panel<4> at 0 and panel<3> at 4.
template <bool Signed, bool Shift>
void panelRange(const CodeMatrix& b, std::int64_t first, std::int64_t last, std::int64_t m, const float* a,
                std::int64_t lda, float* c, std::int64_t ldc, const GemmEpilogue& e) {
    for (std::int64_t p = first; p < last; ++p) {
        std::int64_t i = 0;
        for (; i + 4 <= m; i += 4) panel<4, Signed, Shift>(b, p, a, lda, i, c, ldc, e);
        if (m - i == 3) panel<3, Signed, Shift>(b, p, a, lda, i, c, ldc, e);
        if (m - i == 2) panel<2, Signed, Shift>(b, p, a, lda, i, c, ldc, e);
        if (m - i == 1) panel<1, Signed, Shift>(b, p, a, lda, i, c, ldc, e);
    }
}

// Turns the run-time sign and shift flags into template arguments once per band, keeping those
// tests out of the loop over codes.
void panels(const CodeMatrix& b, std::int64_t first, std::int64_t last, std::int64_t m, const float* a,
            std::int64_t lda, float* c, std::int64_t ldc, const GemmEpilogue& e) {
    const bool shift = b.shift != nullptr;
    if (b.isSigned) {
        (shift ? panelRange<true, true> : panelRange<true, false>)(b, first, last, m, a, lda, c, ldc, e);
    } else {
        (shift ? panelRange<false, true> : panelRange<false, false>)(b, first, last, m, a, lda, c, ldc, e);
    }
}

}  // namespace half
}  // namespace
VOXTIL_TARGET_END()
#pragma GCC diagnostic pop
#endif

bool compressedProductFits(const CodeMatrix& b, const GemmEpilogue& e) {
    const Isa isa = vectorIsa();
    // Panels of 16 are also accepted on an AVX-512 processor, where the narrow kernels run them.
    const bool width = (b.panelWidth == 32 && isa == Isa::avx512) || (b.panelWidth == 16 && isa != Isa::none);
    // groups matters only to columnScaled, where it is a factor in the offset of each tile's
    // scales.
    const bool values = b.kind == CodeMatrix::Kind::palette
                            ? b.table != nullptr && b.base != nullptr && !b.isSigned
                            : b.scale != nullptr && (b.kind == CodeMatrix::Kind::rowScaled || b.groups >= 1);
    // A residual scaled by 0.5 is refused in single precision but accepted with roundToHalf.
    return width && values && b.codes != nullptr && b.k > 0 && b.n > 0 && e.alpha == 1.0f &&
           (e.residual == nullptr || e.residualScale == 1.0f || e.roundToHalf) && e.parts == nullptr &&
           e.normaliseRows == nullptr;
}

void compressedProduct(std::int64_t m, const float* a, std::int64_t lda, const CodeMatrix& b, float* c,
                       std::int64_t ldc, const GemmEpilogue& e) {
#if defined(__x86_64__)
    if (m < 1) return;
    // Rounds up so that a partial panel counts: 40 columns make 2 panels of 32 or 3 of 16.
    const std::int64_t panels = (b.n + b.panelWidth - 1) / b.panelWidth;
    const bool wide = b.panelWidth == 32;
#if defined(VOXTIL_HALF_ARITHMETIC)
    // Without roundToHalf the half-precision multiply would round values that must stay single
    // precision, so all these conditions are needed together.
    const bool inHalf = wide && b.kind == CodeMatrix::Kind::columnScaled && b.roundToHalf && b.halfScales &&
                        kernelsUse(KernelFamily::avx512fp16);
#else
    const bool inHalf = false;
#endif
    // Bands are ranges of whole panels, so no two bands write the same column of C.
    inBands(bandsFor(m * b.k * b.n, panels, 1, kSplitWork, kBandWork), panels, 1,
            [&](std::int64_t first, std::int64_t last) {
                if (inHalf) {
#if defined(VOXTIL_HALF_ARITHMETIC)
                    half::panels(b, first, last, m, a, lda, c, ldc, e);
#endif
                } else if (wide) {
                    wide::panels(b, first, last, m, a, lda, c, ldc, e);
                } else {
                    narrow::panels(b, first, last, m, a, lda, c, ldc, e);
                }
            });
#else
    (void)m, (void)a, (void)lda, (void)b, (void)c, (void)ldc, (void)e;
#endif
}

}  // namespace platform::accelerate
