/*
 * Turns floating-point values into the shortest text that reads back as the same value, always
 * recognisable as a real number. Non-finite values leave early as fixed words, so the digit
 * conversion handles only finite input.
 */
#include "aurelon/shared/DecimalText.h"

#include <charconv>
#include <cmath>

namespace aurelon {

std::string shortestDecimal(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    // A whole number such as 4 comes out of the conversion as "4" and gains ".0"; text with an
    // exponent stays as it is.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string shortestFloatDecimal(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    const float magnitude = std::fabs(value);
    // Zero needs its own test because it lies below the lower bound: 0.0001 prints plainly,
    // 0.00001 as "1e-05".
    const bool plain = magnitude == 0.0f || (magnitude >= 1e-4f && magnitude < 16777216.0f);
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value,
                                      plain ? std::chars_format::fixed : std::chars_format::scientific);
    std::string out(text, result.ptr);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

}  // namespace aurelon
