#include "platform/accelerate/CompressedProduct.h"

#include <algorithm>

#include "platform/accelerate/Parallel.h"
#include "platform/accelerate/VectorMath.h"

namespace platform::accelerate {

namespace {

enum class Isa { none, avx2, avx512 };

Isa detectIsa() {
#if defined(__x86_64__)
    static const Isa isa = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) return Isa::avx512;
#if defined(__clang__) && __clang_major__ < 16
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::avx2;
#else
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
            return Isa::avx2;
#endif
        return Isa::none;
    }();
    return isa;
#else
    return Isa::none;
#endif
}

// Products below this many multiply-adds stay on one thread; each band gets at least kBandWork. The
// work is memory bound, so bands are smaller than for the cache-blocked products.
constexpr std::int64_t kSplitWork = std::int64_t{1} << 18;
constexpr std::int64_t kBandWork = std::int64_t{1} << 17;

}  // namespace

#if defined(__x86_64__)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx2,fma,f16c")
namespace {
namespace wide {
using V = __m512;
struct L {
    static constexpr int n = 16;
    static V load(const float* p, int count) {
        return count == n ? _mm512_loadu_ps(p)
                          : _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << count) - 1u), p);
    }
    static void store(float* p, V v, int count) {
        if (count == n) {
            _mm512_storeu_ps(p, v);
        } else {
            _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << count) - 1u), v);
        }
    }
    template <bool Signed>
    static V codes(const std::uint8_t* p) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return _mm512_cvtepi32_ps(Signed ? _mm512_cvtepi8_epi32(bytes) : _mm512_cvtepu8_epi32(bytes));
    }
    static V loadIndices(const std::int32_t* p) { return _mm512_castsi512_ps(_mm512_loadu_si512(p)); }
    static V gather(const float* table, V base, const std::uint8_t* p) {
        const __m512i index =
            _mm512_add_epi32(_mm512_castps_si512(base),
                             _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
        return _mm512_i32gather_ps(index, table, 4);
    }
    static V zero() { return _mm512_setzero_ps(); }
    static V set1(float v) { return _mm512_set1_ps(v); }
    static V add(V a, V b) { return _mm512_add_ps(a, b); }
    static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    static V max(V a, V b) { return _mm512_max_ps(a, b); }
    static V silu(V v) { return simd::silu(v); }
    static V sigmoid(V v) { return simd::sigmoid(v); }
    static V tanh(V v) { return simd::tanh(v); }
    static V half(V v) { return simd::roundToHalf(v); }
};
#include "platform/accelerate/CompressedProductKernels.inc"
}  // namespace wide
}  // namespace
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
namespace {
namespace narrow {
using V = __m256;
struct L {
    static constexpr int n = 8;
    static __m256i mask(int count) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    static V load(const float* p, int count) {
        return count == n ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, mask(count));
    }
    static void store(float* p, V v, int count) {
        if (count == n) {
            _mm256_storeu_ps(p, v);
        } else {
            _mm256_maskstore_ps(p, mask(count), v);
        }
    }
    template <bool Signed>
    static V codes(const std::uint8_t* p) {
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
        return _mm256_i32gather_ps(table, index, 4);
    }
    static V zero() { return _mm256_setzero_ps(); }
    static V set1(float v) { return _mm256_set1_ps(v); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    static V max(V a, V b) { return _mm256_max_ps(a, b); }
    static V silu(V v) { return simd::silu(v); }
    static V sigmoid(V v) { return simd::sigmoid(v); }
    static V tanh(V v) { return simd::tanh(v); }
    static V half(V v) { return simd::roundToHalf(v); }
};
#include "platform/accelerate/CompressedProductKernels.inc"
}  // namespace narrow
}  // namespace
#pragma GCC pop_options
#pragma GCC diagnostic pop

#endif

bool compressedProductFits(const CodeMatrix& b, const GemmEpilogue& e) {
    const Isa isa = detectIsa();
    const bool width = (b.panelWidth == 32 && isa == Isa::avx512) || (b.panelWidth == 16 && isa != Isa::none);
    const bool values = b.kind == CodeMatrix::Kind::palette
                            ? b.table != nullptr && b.base != nullptr && !b.isSigned
                            : b.scale != nullptr && (b.kind == CodeMatrix::Kind::rowScaled || b.groups >= 1);
    return width && values && b.codes != nullptr && b.k > 0 && b.n > 0 && e.alpha == 1.0f &&
           (e.residual == nullptr || e.residualScale == 1.0f || e.roundToHalf);
}

void compressedProduct(std::int64_t m, const float* a, std::int64_t lda, const CodeMatrix& b, float* c,
                       std::int64_t ldc, const GemmEpilogue& e) {
#if defined(__x86_64__)
    if (m < 1) return;
    const std::int64_t panels = (b.n + b.panelWidth - 1) / b.panelWidth;
    const bool wide = b.panelWidth == 32;
    inBands(bandsFor(m * b.k * b.n, panels, 1, kSplitWork, kBandWork), panels, 1,
            [&](std::int64_t first, std::int64_t last) {
                if (wide) {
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
