#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::accelerate {

// IEEE 754 binary16 stored as its bit pattern. Conversions round to nearest, ties to even, keep
// infinities, NaNs (quiet) and subnormals.
struct Float16 {
    std::uint16_t bits = 0;

    Float16() = default;
    static Float16 fromBits(std::uint16_t b) {
        Float16 h;
        h.bits = b;
        return h;
    }
    explicit Float16(float value);
    explicit operator float() const;
    bool operator==(const Float16&) const = default;
};

std::uint16_t floatToHalfBits(float value);
float halfBitsToFloat(std::uint16_t bits);

// Bulk conversions (the compiler vectorises the loops).
void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count);
void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count);

inline Float16::Float16(float value) : bits(floatToHalfBits(value)) {}
inline Float16::operator float() const {
    return halfBitsToFloat(bits);
}

}  // namespace platform::accelerate
