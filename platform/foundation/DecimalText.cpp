/*
 * Writes numbers with std::to_chars, which ignores the locale, after handling NaN and infinities
 * by hand. The two shortest forms then add ".0" to text that would otherwise read as an integer.
 */
#include "platform/foundation/DecimalText.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace platform::foundation {

std::string shortestDecimal(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    // 16000 comes out as "16000" and gains ".0"; "1e+16" has an exponent and stays as it is.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string shortestFloatDecimal(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    const float magnitude = std::fabs(value);
    // Zero is named separately, as it lies below the lower limit yet should print as "0.0".
    const bool plain = magnitude == 0.0f || (magnitude >= 1e-4f && magnitude < 16777216.0f);
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value,
                                      plain ? std::chars_format::fixed : std::chars_format::scientific);
    std::string out(text, result.ptr);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string fixedDecimal(double value, int decimals) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Counts below 0 act as 0 and those above 60 as 60, so sign, digits, point and decimals need
    // at most 371 characters.
    char text[400];  // the largest double in fixed notation (309 digits) with up to 60 decimals
    const auto result =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, std::clamp(decimals, 0, 60));
    if (result.ec != std::errc()) return shortestDecimal(value);
    return std::string(text, result.ptr);
}

}  // namespace platform::foundation
