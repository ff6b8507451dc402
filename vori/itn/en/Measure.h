#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Spoken quantities with a unit written with digits and a unit symbol: "five kilograms" "5 kg",
// "minus three degrees celsius" "-3 °C", "sixty miles per hour" "60 mph".
namespace vori::itn::en::measure {

std::optional<std::string> parse(std::string_view span);

// (number text, unit symbol) of a lower-cased, trimmed text.
std::optional<std::pair<std::string, std::string>> parse_number_and_unit(std::string_view text);

std::optional<std::string> get_unit_symbol(std::string_view words);

// The ordered unit table: each spoken phrase (with one leading space) and its symbol; longer
// phrases come before the shorter phrases they end with.
const std::vector<std::pair<std::string_view, std::string_view>>& get_unit_mappings();

}  // namespace vori::itn::en::measure
