#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vori::itn::ja::decimal {

// Whether a character is the point word (点) between a decimal's integer and its digits.
bool is_point(char32_t c);

// A decimal spoken with 点 at the start of the text: the written decimal (三点一四 gives 3.14) and the
// number of bytes read.
std::optional<std::pair<std::string, std::size_t>> parse_decimal_at(std::string_view text);

// Writes every kanji decimal in plain ASCII digits, with マイナス as a leading "-".
std::string process(std::string_view text);

}  // namespace vori::itn::ja::decimal
