#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vori::tn::en::decimal {

// An integer part of this many digits or more is read digit by digit ("one two ... point five"), as
// whole numbers of that length are, rather than as a number past the 64-bit range of the words.
inline constexpr std::size_t kLongIntegerDigits = 19;

// A decimal number with "point" and its fraction digits one by one, optionally followed by a scale
// word or letter ("3.14", "1.5 million", "7 K"); the scale is repeated as matched.
std::optional<std::string> parse(std::string_view span);

}  // namespace vori::tn::en::decimal
