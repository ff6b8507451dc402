#pragma once

#include <optional>
#include <string>
#include <string_view>

// French fractions with a slash ("trois quarts" is written 3/4, "demi" 1/2) and mixed numbers
// joined by "et" ("deux et demi", "2 1/2").
namespace vori::itn::fr::fraction {

std::optional<std::string> parse(std::string_view span);
// A fraction without a whole part: numerator "/" denominator.
std::optional<std::string> parse_simple_fraction(std::string_view text);

}  // namespace vori::itn::fr::fraction
