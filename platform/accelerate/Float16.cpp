#include "platform/accelerate/Float16.h"

#include "platform/accelerate/Isa.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::accelerate {

std::uint16_t floatToHalfBits(float value) {
    std::uint32_t f;
    std::memcpy(&f, &value, sizeof f);
    const std::uint32_t sign = (f >> 16) & 0x8000u;
    const std::uint32_t exponent = (f >> 23) & 0xFFu;
    std::uint32_t mantissa = f & 0x7FFFFFu;

    if (exponent == 0xFF) {  // infinity or NaN
        if (mantissa == 0) return static_cast<std::uint16_t>(sign | 0x7C00u);
        return static_cast<std::uint16_t>(sign | 0x7E00u | (mantissa >> 13));
    }
    const int unbiased = static_cast<int>(exponent) - 127;
    if (unbiased > 15) return static_cast<std::uint16_t>(sign | 0x7C00u);  // overflow to infinity
    if (unbiased >= -14) {
        // Normal half: keep 10 mantissa bits, round the 13 dropped bits to nearest even.
        std::uint32_t half = (static_cast<std::uint32_t>(unbiased + 15) << 10) | (mantissa >> 13);
        const std::uint32_t dropped = mantissa & 0x1FFFu;
        if (dropped > 0x1000u || (dropped == 0x1000u && (half & 1u)))
            ++half;  // may carry into exponent: fine
        return static_cast<std::uint16_t>(sign | half);
    }
    if (unbiased < -25) return static_cast<std::uint16_t>(sign);  // underflows to zero
    // Subnormal half: shift the full significand (with its implicit 1) into place.
    mantissa |= 0x800000u;
    const int shift = -unbiased - 14 + 13;  // 14..24 +13
    std::uint32_t half = mantissa >> shift;
    const std::uint32_t remainder = mantissa & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (remainder > halfway || (remainder == halfway && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
}

float halfBitsToFloat(std::uint16_t bits) {
    const std::uint32_t sign = (static_cast<std::uint32_t>(bits) & 0x8000u) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
    std::uint32_t mantissa = bits & 0x3FFu;
    std::uint32_t f;
    if (exponent == 0) {
        if (mantissa == 0) {
            f = sign;
        } else {  // subnormal: normalise
            int e = -1;
            do {
                ++e;
                mantissa <<= 1;
            } while ((mantissa & 0x400u) == 0);
            f = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mantissa & 0x3FFu) << 13);
        }
    } else if (exponent == 0x1F) {
        f = sign | 0x7F800000u | (mantissa << 13);
    } else {
        f = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    }
    float value;
    std::memcpy(&value, &f, sizeof value);
    return value;
}

#if defined(__x86_64__)
namespace {

// The processor's conversion rounds to nearest even and quiets NaNs keeping the payload's top bits,
// as floatToHalfBits does, so both give the same bits for every float.
__attribute__((target("avx,f16c"))) void convertFloatsF16c(const float* source, std::uint16_t* destination,
                                                           std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i half = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), half);
    }
    for (; i < count; ++i) destination[i] = floatToHalfBits(source[i]);
}

bool hasF16c() {
    return kernelsUse(KernelFamily::avx2);
}

}  // namespace
#endif

void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count) {
#if defined(__x86_64__)
    if (hasF16c()) {
        convertFloatsF16c(source, destination, count);
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i) destination[i] = floatToHalfBits(source[i]);
}

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define VOXTIL_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VOXTIL_VECTOR_CLONES
#endif

// The same values as halfBitsToFloat without a branch, so the loop runs on vector registers: the
// exponent and mantissa moved into a float's places and scaled by 2^112 give every finite half
// exactly (subnormal halves land on float subnormals, which the power-of-two scale makes normal);
// infinities and NaNs then get the all-ones exponent.
namespace {

VOXTIL_VECTOR_CLONES void convertHalves(const std::uint16_t* __restrict source, float* __restrict destination,
                                        std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t bits = source[i];
        const std::uint32_t magnitude = bits & 0x7FFFu;
        float scaled;
        const std::uint32_t shifted = magnitude << 13;
        std::memcpy(&scaled, &shifted, sizeof scaled);
        scaled *= 0x1p112f;
        std::uint32_t f;
        std::memcpy(&f, &scaled, sizeof f);
        f |= magnitude >= 0x7C00u ? 0x7F800000u : 0u;
        f |= (bits & 0x8000u) << 16;
        std::memcpy(&destination[i], &f, sizeof f);
    }
}

}  // namespace

void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count) {
    convertHalves(source, destination, count);
}

}  // namespace platform::accelerate
