#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vori::tn::en::decimal {

// A decimal number with "point" and its fraction digits one by one, optionally followed by a scale
// word or letter ("3.14", "1.5 million", "7 K"); the scale is repeated as matched.
std::optional<std::string> parse(std::string_view span);

}  // namespace vori::tn::en::decimal
