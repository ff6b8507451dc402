#pragma once

#include <string>
#include <string_view>
#include <vector>

// Character questions shared by the French and Spanish converters. A character is an extended
// grapheme cluster; its properties are those of its first scalar (so "é" written as e plus a
// combining accent is a letter).
namespace aurelon::kokoro_g2p {

// The text as valid UTF-8 (ill-formed bytes as U+FFFD) in canonical composition.
std::string composed(std::string_view text);
std::vector<std::string> characters(std::string_view text);

bool isLetter(std::string_view character);      // Alphabetic
bool isNumber(std::string_view character);      // any numeric type
bool isWhitespace(std::string_view character);  // White_Space

// The Unicode default lower-case mapping (ASCII without a round trip through ICU).
std::string lowercased(std::string_view text);

// Every occurrence of `from` replaced by `to`.
void replaceAll(std::string& text, std::string_view from, std::string_view to);

}  // namespace aurelon::kokoro_g2p
