#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vori::tn::en::fraction {

// A common fraction or mixed number with denominator words ("3/4" "three quarters", "2 1/2" "two
// and a half").
std::optional<std::string> parse(std::string_view span);

// One fraction written as a numerator, "/" and a denominator; "a half" only when `allow_half` (the
// fraction part of a mixed number).
std::optional<std::string> parse_simple(std::string_view text, bool allow_half);

}  // namespace vori::tn::en::fraction
