#pragma once

#include <optional>
#include <string>
#include <string_view>

// French quantities with a unit symbol ("cent kilomètres par heure" is written "100 km/h",
// "moins cinq degrés celsius" "-5 °C").
namespace vori::itn::fr::measure {

std::optional<std::string> parse(std::string_view span);
// The digits of one quantity (lower-case, trimmed text).
std::optional<std::string> parse_number_value(std::string_view text);

}  // namespace vori::itn::fr::measure
