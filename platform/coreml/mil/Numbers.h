#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::coreml::mil {

// Numbers in model files read and write the same whatever the process locale says: a program that
// loads in one locale loads in every other.

// A decimal or hexadecimal floating-point number ("0.5", "-2e-3", "0x1.8p+1"); a leading '+' is
// allowed. Values beyond the double range become infinities or zero, as they would when stored.
// Nothing for text that is not wholly a number.
std::optional<double> parseFloatingNumber(std::string_view text);

// A whole number in decimal or with "0x" in hexadecimal, with an optional sign. Nothing for text
// that is not one or that does not fit 64 bits; values above the signed range are read as unsigned
// and kept bit for bit.
std::optional<std::int64_t> parseWholeNumber(std::string_view text);

// `value` truncated toward zero to a whole number; nothing when it is NaN, infinite or beyond 64 bits,
// where a cast is undefined.
std::optional<std::int64_t> truncatedWholeNumber(double value);

// The product of `factors`; nothing when it passes 64 bits. Shapes from model files can declare
// counts no tensor holds (long axes beside an empty one), where a plain product is undefined.
std::optional<std::int64_t> checkedProduct(std::span<const std::int64_t> factors);
inline std::optional<std::int64_t> checkedProduct(std::initializer_list<std::int64_t> factors) {
    return checkedProduct(std::span<const std::int64_t>(factors.begin(), factors.size()));
}

// `value` as a float rounded to odd: an inexact value becomes the float toward zero with its last
// bit set. Converting that float to half precision rounds as converting `value` itself would, where
// the plain (nearest) float may land on a tie between two halves that `value` is not on and round
// it the wrong way.
float floatRoundedToOdd(double value);

// The shortest text that reads back as exactly `value` ("0.5", "1e-05", "inf", "-inf", "nan").
std::string formatNumber(double value);

}  // namespace platform::coreml::mil
