#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace voxtil::textscan {

// Small character helpers shared by the dictionary, screen-term and piece parsers. "Characters"
// are user-perceived characters (grapheme clusters) unless a function says code points.

// True for the horizontal white space that line trimming removes: space separators and tab.
bool isHorizontalSpace(char32_t c);
// Trims space separators and tabs (not line breaks) from both ends.
std::string trimHorizontalSpace(std::string_view text);
// True when every code point of the character is white space (line breaks included).
bool isWhitespaceCharacter(std::string_view character);
// Splits at every line break (LF, VT, FF, CR, CR LF as one, NEL, LS, PS).
std::vector<std::string> splitLines(std::string_view text);
// Counts the non-empty parts between space characters (U+0020); tabs and line breaks do not separate.
std::size_t wordCount(std::string_view text);

}  // namespace voxtil::textscan
