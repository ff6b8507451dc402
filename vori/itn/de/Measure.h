#pragma once

#include <optional>
#include <string>
#include <string_view>

// German quantities with a unit symbol: "fünf kilometer" is written "5 km".
namespace vori::itn::de::measure {

std::optional<std::string> parse(std::string_view span);
// Written number of a lower-case, trimmed number phrase: fraction, decimal, scale amount or cardinal.
std::optional<std::string> parse_number_value(std::string_view text);

}  // namespace vori::itn::de::measure
