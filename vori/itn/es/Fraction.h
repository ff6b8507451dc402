#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spanish fractions with a slash ("tres cuartos" is written "3/4") and mixed numbers
// ("dos y un medio", "2 1/2").
namespace vori::itn::es::fraction {

std::optional<std::string> parse(std::string_view span);
// Numerator "/" denominator, or nothing.
std::optional<std::string> parse_simple_fraction(std::string_view text);
// Value 1 to 9 of a unit word inside a compound denominator.
std::optional<int> parse_denom_unit(std::string_view word);

}  // namespace vori::itn::es::fraction
