#include "platform/accelerate/VectorOps.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/accelerate/Isa.h"
#include "platform/accelerate/VectorMath.h"

namespace platform::accelerate {

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define VOXTIL_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VOXTIL_VECTOR_CLONES
#endif

void vmul(const float* __restrict a, const float* __restrict b, float* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void vsmul(const float* a, float s, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * s;
}

void vadd(const float* a, const float* b, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void vsq(const float* a, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * a[i];
}

void vsma(const float* __restrict a, float s, const float* __restrict b, float* __restrict out,
          std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * s + b[i];
}

void vsadd(const float* a, float s, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + s;
}

void vfill(float value, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = value;
}

void vlog(const float* a, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::log(a[i]);
}

void vlog10(const float* a, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::log10(a[i]);
}

void vexp(const float* a, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(a[i]);
}

void vsincos(const float* __restrict a, float* __restrict sine, float* __restrict cosine, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        sine[i] = std::sin(a[i]);
        cosine[i] = std::cos(a[i]);
    }
}

namespace {

// atan2 in double precision, rounded once to single: atan of the smaller magnitude over the larger
// (at most 1), brought below 0.66 by the pi/4 identity, by a rational approximation good to double
// precision; then the octant and the sign. The vector form below takes the same steps in the same
// order, so both give the same bits.
constexpr double kPi = 3.14159265358979323846;
constexpr double kP[] = {-8.750608600031904122785e-1, -1.615753718733365076637e1, -7.500855792314704667340e1,
                         -1.228866684490136173410e2, -6.485021904942025371773e1};
constexpr double kQ[] = {2.485846490142306297962e1, 1.650270098316988542046e2, 4.328810604912902668951e2,
                         4.853903996359136964868e2, 1.945506571482613964425e2};

float atan2Double(float yf, float xf) {
    if (std::isnan(yf) || std::isnan(xf)) return yf + xf;
    const double ay = std::fabs(static_cast<double>(yf)), ax = std::fabs(static_cast<double>(xf));
    const bool yLarger = ay > ax;
    const double big = yLarger ? ay : ax, small = yLarger ? ax : ay;
    // 0 / 0 (both zero) is 0; inf / inf is 1.
    double t = big == 0 ? 0.0 : (std::isinf(small) ? 1.0 : small / big);
    const bool reduced = t > 0.66;
    if (reduced) t = (t - 1) / (t + 1);
    const double z = t * t;
    double p = kP[0];
    for (int k = 1; k < 5; ++k) p = p * z + kP[k];
    double q = z + kQ[0];
    for (int k = 1; k < 5; ++k) q = q * z + kQ[k];
    double r = t + t * z * p / q;
    if (reduced) r = r + kPi / 4;
    if (yLarger) r = kPi / 2 - r;
    if (std::signbit(xf)) r = kPi - r;
    if (std::signbit(yf)) r = -r;
    return static_cast<float>(r);
}

#if defined(__x86_64__)
// The intrinsics start some vectors from an undefined value that GCC then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// Eight values at a time in double lanes.
VOXTIL_TARGET_AVX512 void atan2Avx512(const float* y, const float* x, float* out, std::size_t n) {
    const __m512d zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1.0);
    const __m512d infinity = _mm512_set1_pd(__builtin_inf());
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 yf = _mm256_loadu_ps(y + i), xf = _mm256_loadu_ps(x + i);
        const __m512d ay = _mm512_abs_pd(_mm512_cvtps_pd(yf)), ax = _mm512_abs_pd(_mm512_cvtps_pd(xf));
        const __mmask8 yLarger = _mm512_cmp_pd_mask(ay, ax, _CMP_GT_OQ);
        const __m512d big = _mm512_mask_blend_pd(yLarger, ax, ay),
                      small = _mm512_mask_blend_pd(yLarger, ay, ax);
        __m512d t = _mm512_div_pd(small, big);
        t = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(small, infinity, _CMP_EQ_OQ), t, one);
        t = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(big, zero, _CMP_EQ_OQ), t, zero);
        const __mmask8 reduced = _mm512_cmp_pd_mask(t, _mm512_set1_pd(0.66), _CMP_GT_OQ);
        t = _mm512_mask_blend_pd(reduced, t, _mm512_div_pd(_mm512_sub_pd(t, one), _mm512_add_pd(t, one)));
        const __m512d z = _mm512_mul_pd(t, t);
        __m512d p = _mm512_set1_pd(kP[0]);
        for (int k = 1; k < 5; ++k) p = _mm512_add_pd(_mm512_mul_pd(p, z), _mm512_set1_pd(kP[k]));
        __m512d q = _mm512_add_pd(z, _mm512_set1_pd(kQ[0]));
        for (int k = 1; k < 5; ++k) q = _mm512_add_pd(_mm512_mul_pd(q, z), _mm512_set1_pd(kQ[k]));
        __m512d r = _mm512_add_pd(t, _mm512_div_pd(_mm512_mul_pd(_mm512_mul_pd(t, z), p), q));
        r = _mm512_mask_add_pd(r, reduced, r, _mm512_set1_pd(kPi / 4));
        r = _mm512_mask_sub_pd(r, yLarger, _mm512_set1_pd(kPi / 2), r);
        const __m512i xBits = _mm512_cvtepi32_epi64(_mm256_castps_si256(xf));
        const __m512i yBits = _mm512_cvtepi32_epi64(_mm256_castps_si256(yf));
        r = _mm512_mask_sub_pd(r, _mm512_movepi64_mask(xBits), _mm512_set1_pd(kPi), r);
        r = _mm512_mask_xor_pd(r, _mm512_movepi64_mask(yBits), r, _mm512_set1_pd(-0.0));
        __m256 result = _mm512_cvtpd_ps(r);
        const __m256 unordered = _mm256_cmp_ps(yf, xf, _CMP_UNORD_Q);
        result = _mm256_blendv_ps(result, _mm256_add_ps(yf, xf), unordered);
        _mm256_storeu_ps(out + i, result);
    }
    for (; i < n; ++i) out[i] = atan2Double(y[i], x[i]);
}

// Sines of eight values at a time in double lanes: x = k pi/2 + r with |r| <= pi/4 (pi/2 in two
// parts, each product exact within a fused multiply-add), then the sine or cosine of r by its
// Taylor series to r^11 or r^12 (truncation below 1e-11), by the quadrant of k, rounded once to
// single. Beyond 2^30 the two-part reduction would lose digits: such blocks go to the C library.
VOXTIL_TARGET_AVX512 void sinAvx512(const float* a, float* out, std::size_t n) {
    constexpr double halfPiHigh = 1.5707963267948966, halfPiLow = 6.123233995736766e-17;
    const __m512d one = _mm512_set1_pd(1.0);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 xf = _mm256_loadu_ps(a + i);
        const __m512d x = _mm512_cvtps_pd(xf);
        if (_mm512_cmp_pd_mask(_mm512_abs_pd(x), _mm512_set1_pd(1073741824.0), _CMP_GE_OQ) != 0) {
            for (std::size_t k = i; k < i + 8; ++k) out[k] = std::sin(a[k]);
            continue;
        }
        const __m512d k = _mm512_roundscale_pd(_mm512_mul_pd(x, _mm512_set1_pd(0.63661977236758134)),
                                               _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        __m512d r = _mm512_fnmadd_pd(k, _mm512_set1_pd(halfPiHigh), x);
        r = _mm512_fnmadd_pd(k, _mm512_set1_pd(halfPiLow), r);
        const __m512d z = _mm512_mul_pd(r, r);
        __m512d s = _mm512_set1_pd(-1.0 / 39916800);
        s = _mm512_fmadd_pd(s, z, _mm512_set1_pd(1.0 / 362880));
        s = _mm512_fmadd_pd(s, z, _mm512_set1_pd(-1.0 / 5040));
        s = _mm512_fmadd_pd(s, z, _mm512_set1_pd(1.0 / 120));
        s = _mm512_fmadd_pd(s, z, _mm512_set1_pd(-1.0 / 6));
        s = _mm512_fmadd_pd(_mm512_mul_pd(s, z), r, r);
        __m512d c = _mm512_set1_pd(1.0 / 479001600);
        c = _mm512_fmadd_pd(c, z, _mm512_set1_pd(-1.0 / 3628800));
        c = _mm512_fmadd_pd(c, z, _mm512_set1_pd(1.0 / 40320));
        c = _mm512_fmadd_pd(c, z, _mm512_set1_pd(-1.0 / 720));
        c = _mm512_fmadd_pd(c, z, _mm512_set1_pd(1.0 / 24));
        c = _mm512_fmadd_pd(c, z, _mm512_set1_pd(-0.5));
        c = _mm512_fmadd_pd(c, z, one);
        // Quadrant 1 and 3 take the cosine, 2 and 3 the negated value. NaN and infinity give NaN.
        const __m512i quadrant = _mm512_and_si512(_mm512_cvtpd_epi64(k), _mm512_set1_epi64(3));
        const __mmask8 odd = _mm512_test_epi64_mask(quadrant, _mm512_set1_epi64(1));
        const __mmask8 negated = _mm512_test_epi64_mask(quadrant, _mm512_set1_epi64(2));
        __m512d result = _mm512_mask_blend_pd(odd, s, c);
        result = _mm512_mask_sub_pd(result, negated, _mm512_setzero_pd(), result);
        // The reduction turns -0 into +0; zeros are their own sines.
        result = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, _mm512_setzero_pd(), _CMP_EQ_OQ), result, x);
        _mm256_storeu_ps(out + i, _mm512_cvtpd_ps(result));
    }
    for (; i < n; ++i) out[i] = std::sin(a[i]);
}

// Sixteen roots at a time; the square root instruction rounds correctly, as the C library does.
VOXTIL_TARGET_AVX512 void sqrtAvx512(const float* a, float* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, _mm512_sqrt_ps(_mm512_loadu_ps(a + i)));
    for (; i < n; ++i) out[i] = std::sqrt(a[i]);
}
#pragma GCC diagnostic pop
#endif

}  // namespace

void vsin(const float* a, float* out, std::size_t n) {
#if defined(__x86_64__)
    if (vectorIsa() == Isa::avx512) return sinAvx512(a, out, n);
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = std::sin(a[i]);
}

void vsqrt(const float* a, float* out, std::size_t n) {
#if defined(__x86_64__)
    if (vectorIsa() == Isa::avx512) return sqrtAvx512(a, out, n);
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = std::sqrt(a[i]);
}

void vatan2(const float* y, const float* x, float* out, std::size_t n) {
#if defined(__x86_64__)
    if (vectorIsa() == Isa::avx512) return atan2Avx512(y, x, out, n);
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = atan2Double(y[i], x[i]);
}

void vflt16(const std::int16_t* __restrict a, float scale, float* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(a[i]) * scale;
}

namespace {

// The largest value that is not NaN, or -infinity when there is none. A NaN loses every comparison,
// so it never enters a lane; eight independent lanes let the loop run on vector registers.
VOXTIL_VECTOR_CLONES float largestNumber(const float* a, std::size_t n) {
    constexpr float lowest = -std::numeric_limits<float>::infinity();
    float lanes[8] = {lowest, lowest, lowest, lowest, lowest, lowest, lowest, lowest};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t l = 0; l < 8; ++l) lanes[l] = a[i + l] > lanes[l] ? a[i + l] : lanes[l];
    float largest = lowest;
    for (const float lane : lanes) largest = lane > largest ? lane : largest;
    for (; i < n; ++i) largest = a[i] > largest ? a[i] : largest;
    return largest;
}

}  // namespace

std::pair<float, std::size_t> maxvi(const float* a, std::size_t n, std::size_t stride) {
    if (stride == 1 && n > 1) {
        // The first index of the largest number; every value NaN gives the first one.
        const float largest = largestNumber(a, n);
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] == largest) return {largest, i};
        return {a[0], 0};
    }
    std::size_t best = 0;
    float value = a[0];
    for (std::size_t i = 1; i < n; ++i) {
        const float v = a[i * stride];
        if (v > value || (std::isnan(value) && !std::isnan(v))) {
            value = v;
            best = i;
        }
    }
    return {value, best};
}

float maxmgv(const float* a, std::size_t n) {
    float peak = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float m = std::fabs(a[i]);
        if (m > peak) peak = m;
    }
    return peak;
}

bool allFinite(const float* a, std::size_t n) {
    // Summing a * 0 stays 0 for finite values and turns NaN for infinities and NaNs; the loop
    // vectorises where an early exit would not.
    float probe = 0.0f;
    for (std::size_t i = 0; i < n; ++i) probe += a[i] * 0.0f;
    return probe == 0.0f;
}

namespace {

// Eight independent accumulators let the compiler keep the sum in vector registers without
// reassociating floating-point additions itself.
inline float laneSum(const float (&lanes)[8]) {
    return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
}

}  // namespace

float dotpr(const float* __restrict a, const float* __restrict b, std::size_t n) {
    float lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) lanes[k] += a[i + k] * b[i + k];
    for (std::size_t k = 0; i < n; ++i, ++k) lanes[k] += a[i] * b[i];
    return laneSum(lanes);
}

float svesq(const float* a, std::size_t n) {
    float lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) lanes[k] += a[i + k] * a[i + k];
    for (std::size_t k = 0; i < n; ++i, ++k) lanes[k] += a[i] * a[i];
    return laneSum(lanes);
}

float sve(const float* a, std::size_t n) {
    float lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) lanes[k] += a[i + k];
    for (std::size_t k = 0; i < n; ++i, ++k) lanes[k] += a[i];
    return laneSum(lanes);
}

float dotprSvesq(const float* a, const float* b, std::size_t n, float* squaresOfB) {
    // The same eight lanes as dotpr and svesq, spelled as two four-float vectors each: written as
    // plain loops over two lane arrays the compiler spills them to memory on every step.
    using Vector = float __attribute__((vector_size(16)));
    const auto load = [](const float* p) {
        Vector v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    Vector dotLow = {}, dotHigh = {}, squaresLow = {}, squaresHigh = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const Vector bLow = load(b + i), bHigh = load(b + i + 4);
        dotLow += load(a + i) * bLow;
        dotHigh += load(a + i + 4) * bHigh;
        squaresLow += bLow * bLow;
        squaresHigh += bHigh * bHigh;
    }
    float dot[8], squares[8];
    std::memcpy(dot, &dotLow, sizeof dotLow);
    std::memcpy(dot + 4, &dotHigh, sizeof dotHigh);
    std::memcpy(squares, &squaresLow, sizeof squaresLow);
    std::memcpy(squares + 4, &squaresHigh, sizeof squaresHigh);
    for (std::size_t k = 0; i < n; ++i, ++k) {
        dot[k] += a[i] * b[i];
        squares[k] += b[i] * b[i];
    }
    *squaresOfB = laneSum(squares);
    return laneSum(dot);
}

}  // namespace platform::accelerate
