#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vori::itn::en::decimal {

// A spoken decimal number in digits ("one point five" "1.5", "point five" ".5"), keeping a large scale
// word ("two point five million" "2.5 million", "five thousand" "5 thousand").
std::optional<std::string> parse(std::string_view span);

// A lower-cased text with "point" (or starting with "point ") in digits.
std::optional<std::string> parse_point_decimal(std::string_view text);

}  // namespace vori::itn::en::decimal
