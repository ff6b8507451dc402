#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small text helpers shared by the English taggers of both directions. Every tagger works on UTF-8
// spans; these helpers answer the few questions that need more than bytes (white space, case) and
// read and write the wide integers the number readers use.
namespace vori::en {

using Int128 = __int128;
using UInt128 = unsigned __int128;

inline constexpr Int128 kInt128Max = static_cast<Int128>(~static_cast<UInt128>(0) >> 1);

// The Unicode White_Space set (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isWhitespace(char32_t c);

inline bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
inline bool isAsciiUpper(char c) {
    return c >= 'A' && c <= 'Z';
}
inline bool isAsciiLower(char c) {
    return c >= 'a' && c <= 'z';
}
inline bool isAsciiLetter(char c) {
    return isAsciiUpper(c) || isAsciiLower(c);
}
inline bool isAsciiAlnum(char c) {
    return isAsciiLetter(c) || isAsciiDigit(c);
}
// The 32 ASCII punctuation characters U+0021..U+002F, U+003A..U+0040, U+005B..U+0060, U+007B..U+007E.
bool isAsciiPunct(char c);

// Non-empty and ASCII digits only.
bool allDigits(std::string_view text);
// Non-empty and ASCII letters only.
bool allLetters(std::string_view text);

// Decodes the code point starting at `pos` and advances `pos`; an invalid byte reads as U+FFFD.
char32_t decodeNext(std::string_view text, std::size_t& pos);
// Decodes the code point that ends at `end` (exclusive) and moves `end` to its start.
char32_t decodePrevious(std::string_view text, std::size_t& end);
std::u32string codePoints(std::string_view text);
std::string fromCodePoints(std::u32string_view points);
void appendUtf8(std::string& out, char32_t c);

std::string_view trim(std::string_view text);
std::string_view trimStart(std::string_view text);
std::string_view trimEnd(std::string_view text);
bool containsWhitespace(std::string_view text);
// Pieces between runs of white space, empty pieces left out.
std::vector<std::string_view> splitWhitespace(std::string_view text);
// Pieces between every occurrence of `separator` (non-empty); empty pieces stay.
std::vector<std::string_view> split(std::string_view text, std::string_view separator);

// Full Unicode lower and upper case (root locale); ASCII text takes a fast path.
std::string lowercase(std::string_view text);
std::string uppercase(std::string_view text);
std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b);
// Unicode upper-case letter (general category Lu).
bool isUppercaseLetter(char32_t c);
bool isAlphabetic(char32_t c);
bool isAlphanumeric(char32_t c);

inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}
inline bool contains(std::string_view text, char c) {
    return text.find(c) != std::string_view::npos;
}
std::size_t countOf(std::string_view text, char c);
// Non-overlapping occurrences.
std::size_t countOf(std::string_view text, std::string_view part);
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string join(const std::vector<std::string_view>& parts, std::string_view separator);

// The standard decimal parses: an optional sign ("+" only for unsigned), then one or more ASCII
// digits and nothing else; a value that does not fit gives no result. Checked arithmetic throughout.
std::optional<std::uint32_t> parseU32(std::string_view text);
std::optional<std::int64_t> parseI64(std::string_view text);
std::optional<UInt128> parseU128(std::string_view text);
std::optional<Int128> parseI128(std::string_view text);

// The value when it fits 64 bits, else nothing (nothing stays nothing).
std::optional<std::int64_t> toInt64(std::optional<Int128> value);

std::string toDecimal(UInt128 value);
std::string toDecimal(Int128 value);
// The decimal text of a value with at least `width` digits, zero-padded after any sign.
std::string toDecimalPadded(Int128 value, std::size_t width);

}  // namespace vori::en
