#pragma once

// Conversions between seconds and sample counts that never overflow: what does not fit a signed 64-bit
// integer is refused (std::invalid_argument) or, where positions only grow towards a limit they are
// clamped to anyway, saturated.

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace aurelon::vad {

inline constexpr int kSampleRate = 16000;
inline constexpr std::int64_t kChunkSize = 4096;

// 2^63, the first double past every signed 64-bit integer.
inline constexpr double kInt64Bound = 9223372036854775808.0;

// Whether value truncates to a signed 64-bit integer.
inline bool fitsInt64(double value) {
    return std::isfinite(value) && value > -kInt64Bound && value < kInt64Bound;
}

// Whether `seconds` at 16 kHz is a sample count that fits 64 bits.
inline bool fitsSampleCount(double seconds) {
    return fitsInt64(seconds * kSampleRate);
}

// The integer part of seconds x rate; std::invalid_argument naming `field` when it is not a number or
// does not fit.
inline std::int64_t samplesAt(const char* field, double seconds, int sampleRate) {
    const double product = seconds * sampleRate;
    if (!fitsInt64(product)) {
        throw std::invalid_argument(std::string(field) +
                                    " times the sample rate is not a finite sample position");
    }
    return static_cast<std::int64_t>(product);
}

// Seconds that passed validation, as a whole number of samples at 16 kHz.
inline std::int64_t samplesOf(double seconds) {
    return static_cast<std::int64_t>(seconds * kSampleRate);
}

inline std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

inline std::int64_t subtractSaturating(std::int64_t a, std::int64_t b) {
    std::int64_t difference;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

}  // namespace aurelon::vad
