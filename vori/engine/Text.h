#pragma once

// Text helpers shared by the taggers, the chains and the grammar driver. Strings are UTF-8; "white
// space" is the Unicode White_Space set throughout.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vori/engine/Utf8.h"

namespace vori {

// Tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
constexpr bool is_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The 32 ASCII punctuation characters U+0021..U+002F, U+003A..U+0040, U+005B..U+0060, U+007B..U+007E.
constexpr bool is_ascii_punctuation(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// Decodes the code point at `pos` and advances past it. An invalid or truncated sequence reads as one
// U+FFFD for its longest valid prefix (at least one byte), the usual replacement practice.
char32_t next_code_point(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

// The text without white space at either end.
std::string_view trim(std::string_view text);

// The pieces between runs of white space, empty pieces left out.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Full Unicode lower case (multi-character results included), with a fast path for Latin-1.
std::string lowercase(std::string_view text);

std::string ascii_lowercase(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Replaces every occurrence of `from` (non-empty) by `to`, left to right, without rescanning.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Non-overlapping occurrences of `part`, left to right; 0 for an empty part.
std::size_t count_of(std::string_view text, std::string_view part);

// The parts with `separator` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string join(const std::vector<std::string_view>& parts, std::string_view separator);

}  // namespace vori
