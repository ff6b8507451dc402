#pragma once

#include <cstdint>
#include <cstring>

namespace platform::accelerate {

// bfloat16 (the upper half of a single-precision value) as its bit pattern: rounded to nearest, ties
// to even, NaNs kept quiet; the vector conversions of AVX512_BF16 give the same bits for normal values.
inline std::uint16_t floatToBfloat16Bits(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
    bits += 0x7FFFu + ((bits >> 16) & 1u);
    return static_cast<std::uint16_t>(bits >> 16);
}

inline float bfloat16BitsToFloat(std::uint16_t bits) {
    const std::uint32_t wide = std::uint32_t{bits} << 16;
    float value = 0.0f;
    std::memcpy(&value, &wide, sizeof value);
    return value;
}

}  // namespace platform::accelerate
