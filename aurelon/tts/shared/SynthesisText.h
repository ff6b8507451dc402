#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Character-level helpers shared by the synthesis text processors (say-as, the English normaliser,
// SSML). A "character" is an extended grapheme cluster, as a reader sees it; texts are valid UTF-8.
namespace aurelon::synthesis_text {

// A Unicode space separator or the tab; line breaks are not.
bool isSpaceOrTab(char32_t c);
// The text without leading and trailing spaces and tabs.
std::string_view trimSpacesAndTabs(std::string_view text);

// The byte offsets where the characters of `text` begin, followed by its size.
std::vector<std::size_t> characterBoundaries(std::string_view text);

// A character whose first scalar has a numeric type ("7", "٣", "½", "五").
bool isNumberCharacter(std::string_view character);
bool containsNumberCharacter(std::string_view text);

// A base-10 signed 64-bit integer: ASCII digits with an optional leading "+" or "-", nothing else,
// without overflow. The empty text does not parse.
std::optional<std::int64_t> parseInteger(std::string_view text);

// The pieces of `text` between the separators, empty pieces dropped.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator);

bool isAscii(std::string_view text);

}  // namespace aurelon::synthesis_text
