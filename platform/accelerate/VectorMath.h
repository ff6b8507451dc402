#pragma once

// Vector maths for the kernels of this folder and of the model runtime, in AVX-512 and AVX2 forms.
// Include only from .cpp files; call only from functions compiled for the same target (the macros
// below), after checking the processor has it.

#if defined(__x86_64__)
#include <immintrin.h>

#define VOXTIL_TARGET_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma,f16c")))
#define VOXTIL_TARGET_AVX2 __attribute__((target("avx2,fma,f16c")))
#define VOXTIL_INLINE_AVX512 inline __attribute__((always_inline, target("avx512f,avx512dq,avx2,fma,f16c")))
#define VOXTIL_INLINE_AVX2 inline __attribute__((always_inline, target("avx2,fma,f16c")))

namespace platform::accelerate::simd {

// e^x to about one unit in the last place; 0 below the float range (e^-inf = 0), infinity above it,
// NaN for NaN.
// x = n ln2 + r with |r| <= ln2 / 2, e^r by a degree-6 polynomial, 2^n through the exponent bits.
VOXTIL_INLINE_AVX512 __m512 exp(__m512 x) {
    // Clamped where the result is already 0 or infinity, so n stays small; scalef makes both. NaN
    // is kept apart: the clamps would make it a number.
    const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
    const __m512 given = x;
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-104.0f)), _mm512_set1_ps(88.8f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    return _mm512_mask_mov_ps(_mm512_scalef_ps(p, n), nan, given);
}

VOXTIL_INLINE_AVX2 __m256 exp(__m256 x) {
    // Below e^-87.3 (the smallest normal float) the result is taken as 0; n stays within the
    // exponent field's range through the clamps. NaN is kept apart: the clamps would make it a
    // number.
    const __m256 underflow = _mm256_cmp_ps(x, _mm256_set1_ps(-87.33f), _CMP_LT_OQ);
    const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    const __m256 given = x;
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.3f)), _mm256_set1_ps(88.8f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // 2^n as 2^h * 2^(n - h) with h = floor(n / 2): n is within [-126, 128] after the clamp above,
    // more than one exponent field holds (2^(n - 1) * 2 made 2^-126 zero), and each half is a
    // normal power of two; 128 becomes infinity through the second multiply. Both multiplies are
    // exact wherever the result is a normal number.
    const __m256i whole = _mm256_cvtps_epi32(n), h = _mm256_srai_epi32(whole, 1);
    const __m256i e1 = _mm256_slli_epi32(_mm256_add_epi32(h, _mm256_set1_epi32(127)), 23);
    const __m256i e2 =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(whole, h), _mm256_set1_epi32(127)), 23);
    const __m256 result = _mm256_mul_ps(_mm256_mul_ps(p, _mm256_castsi256_ps(e1)), _mm256_castsi256_ps(e2));
    return _mm256_blendv_ps(_mm256_andnot_ps(underflow, result), given, nan);
}

// 1 / (1 + e^-x)
VOXTIL_INLINE_AVX512 __m512 sigmoid(__m512 x) {
    const __m512 one = _mm512_set1_ps(1.0f);
    return _mm512_div_ps(one, _mm512_add_ps(one, exp(_mm512_sub_ps(_mm512_setzero_ps(), x))));
}
VOXTIL_INLINE_AVX2 __m256 sigmoid(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    return _mm256_div_ps(one, _mm256_add_ps(one, exp(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// x / (1 + e^-x)
VOXTIL_INLINE_AVX512 __m512 silu(__m512 x) {
    return _mm512_mul_ps(x, sigmoid(x));
}
VOXTIL_INLINE_AVX2 __m256 silu(__m256 x) {
    return _mm256_mul_ps(x, sigmoid(x));
}

// tanh to within two units in the last place of the C library's. Below |x| = 0.625 an odd polynomial,
// x + x^3 P(x^2): there 1 - 2 / (e^2|x| + 1) would lose relative digits to cancellation. Above it the
// exponential form with the sign of x; beyond |x| = 9 tanh is ±1 in single precision, and clamping
// there keeps e^2|x| finite. NaN stays NaN.
VOXTIL_INLINE_AVX512 __m512 tanh(__m512 x) {
    const __m512 one = _mm512_set1_ps(1.0f), two = _mm512_set1_ps(2.0f);
    const __m512 magnitude = _mm512_abs_ps(x);
    const __m512 e = exp(_mm512_mul_ps(two, _mm512_min_ps(magnitude, _mm512_set1_ps(9.0f))));
    const __m512 large = _mm512_sub_ps(one, _mm512_div_ps(two, _mm512_add_ps(e, one)));
    const __m512 signedLarge = _mm512_or_ps(large, _mm512_and_ps(x, _mm512_set1_ps(-0.0f)));
    const __m512 s = _mm512_mul_ps(x, x);
    __m512 p = _mm512_set1_ps(-5.70498872745e-3f);
    p = _mm512_fmadd_ps(p, s, _mm512_set1_ps(2.06390887954e-2f));
    p = _mm512_fmadd_ps(p, s, _mm512_set1_ps(-5.37397155531e-2f));
    p = _mm512_fmadd_ps(p, s, _mm512_set1_ps(1.33314422036e-1f));
    p = _mm512_fmadd_ps(p, s, _mm512_set1_ps(-3.33332819422e-1f));
    // x + x^3 P turns -0 into +0; zero is its own tanh.
    __m512 small = _mm512_fmadd_ps(_mm512_mul_ps(p, s), x, x);
    small = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_EQ_OQ), small, x);
    const __mmask16 isSmall = _mm512_cmp_ps_mask(magnitude, _mm512_set1_ps(0.625f), _CMP_NGE_UQ);
    return _mm512_mask_blend_ps(isSmall, signedLarge, small);
}
VOXTIL_INLINE_AVX2 __m256 tanh(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f), sign = _mm256_set1_ps(-0.0f);
    const __m256 magnitude = _mm256_andnot_ps(sign, x);
    const __m256 e = exp(_mm256_mul_ps(two, _mm256_min_ps(magnitude, _mm256_set1_ps(9.0f))));
    const __m256 large = _mm256_sub_ps(one, _mm256_div_ps(two, _mm256_add_ps(e, one)));
    const __m256 signedLarge = _mm256_or_ps(large, _mm256_and_ps(x, sign));
    const __m256 s = _mm256_mul_ps(x, x);
    __m256 p = _mm256_set1_ps(-5.70498872745e-3f);
    p = _mm256_fmadd_ps(p, s, _mm256_set1_ps(2.06390887954e-2f));
    p = _mm256_fmadd_ps(p, s, _mm256_set1_ps(-5.37397155531e-2f));
    p = _mm256_fmadd_ps(p, s, _mm256_set1_ps(1.33314422036e-1f));
    p = _mm256_fmadd_ps(p, s, _mm256_set1_ps(-3.33332819422e-1f));
    __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(p, s), x, x);
    small = _mm256_blendv_ps(small, x, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_EQ_OQ));
    const __m256 isSmall = _mm256_cmp_ps(magnitude, _mm256_set1_ps(0.625f), _CMP_NGE_UQ);
    return _mm256_blendv_ps(signedLarge, small, isSmall);
}

// The nearest half-precision value (ties to even, overflow to infinity), as single precision.
VOXTIL_INLINE_AVX512 __m512 roundToHalf(__m512 x) {
    return _mm512_cvtph_ps(_mm512_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
VOXTIL_INLINE_AVX2 __m256 roundToHalf(__m256 x) {
    return _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

}  // namespace platform::accelerate::simd
#endif
