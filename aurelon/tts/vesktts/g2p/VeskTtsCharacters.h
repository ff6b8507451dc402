#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Character-level helpers of the VeskTts front end. Its rules speak of characters as a reader sees
// them (extended grapheme clusters: "ə̃" is one character, not "ə"), and they run for every word, so
// these avoid building strings: boundaries come from one break iterator per thread over the UTF-8.
namespace aurelon::vesktts {

// Byte offsets at which the characters of `text` start, followed by text.size(); {0} for "".
std::vector<std::size_t> characterBoundaries(std::string_view text);
std::size_t characterCount(std::string_view text);
// The first and the last character; "" for an empty text.
std::string_view firstCharacter(std::string_view text);
std::string_view lastCharacter(std::string_view text);

// The first scalar of a text (U+FFFD for a bad byte); 0 for an empty text.
char32_t firstScalar(std::string_view text);

// Whether a character counts as a letter, an upper-case or a lower-case character: by its first scalar.
bool isLetterCharacter(std::string_view character);
bool isUppercaseCharacter(std::string_view character);
bool isLowercaseCharacter(std::string_view character);

// Case mapping (root locale) with a fast path for ASCII.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// Every "’" replaced by "'".
std::string straightApostrophes(std::string_view text);

}  // namespace aurelon::vesktts
