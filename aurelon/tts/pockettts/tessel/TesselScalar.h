#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// Scalar-level helpers of the Tessel English front end, which works on arrays of Unicode scalars so
// that every rule can look at single code points and their neighbours. Whitespace is the Unicode
// White_Space property. Stateless; safe from any thread.
namespace TesselScalar {

constexpr bool isAsciiDigit(char32_t c) {
    return c >= U'0' && c <= U'9';
}
constexpr bool isAsciiUpper(char32_t c) {
    return c >= U'A' && c <= U'Z';
}
constexpr bool isAsciiLetter(char32_t c) {
    return isAsciiUpper(c) || (c >= U'a' && c <= U'z');
}

// The White_Space property (ASCII answered without a property lookup).
bool isWhitespace(char32_t c);

// The Alphabetic property; false for unassigned code points and non-scalars.
bool isAlphabetic(char32_t c);

// ASCII: a digit or a letter. Beyond ASCII: Alphabetic, or a decimal (Nd), letter (Nl) or other
// (No) number, so "Ⅵ" and "½" count while punctuation and symbols do not.
bool isAlphanumeric(char32_t c);

// The text without leading and trailing whitespace (empty when it is all whitespace).
std::u32string trimWhitespace(std::u32string_view text);

// The pieces between runs of whitespace; never an empty piece.
std::vector<std::u32string> splitWhitespace(std::u32string_view text);

// The pieces between single occurrences of `separator`, empty pieces kept: n separators give n + 1
// pieces, an empty text one empty piece. A view serves both whole texts and slices of them.
std::vector<std::u32string> split(std::u32string_view text, char32_t separator);

}  // namespace TesselScalar

}  // namespace aurelon
