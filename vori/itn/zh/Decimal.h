#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vori::itn::zh::decimal {

// Whether a character is a point word (点 or 點) between a decimal's integer and its digits.
bool is_point(char32_t c);

// A decimal spoken with 点 or 點 at the start of the text: the written decimal (一千二百点五 gives
// 1,200.5) and the number of bytes read.
std::optional<std::pair<std::string, std::size_t>> parse_decimal_at(std::string_view text);

// Writes every Chinese decimal in ASCII digits, with 负 or 負 as a leading "-".
std::string process(std::string_view text);

}  // namespace vori::itn::zh::decimal
