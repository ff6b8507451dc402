#pragma once

#include <string_view>
#include <vector>

// List builders with which the written-to-spoken readers take a written form apart. The results are
// views into the caller's text or into constant words; nothing is copied.
namespace vori::tn::en {

// The word ("zero" to "nine") of each ASCII digit of the text, in text order. Digits of other
// scripts and forms add nothing, and no byte of a multi-byte character is taken for a digit.
std::vector<std::string_view> digit_word_list(std::string_view text);

// The pieces between every occurrence of `separator` (one character, matched as a whole UTF-8
// sequence), each trimmed of white space. Empty pieces stay; a text without the separator is one piece.
std::vector<std::string_view> trimmed_pieces(std::string_view text, std::string_view separator);

// The pieces between spaces (U+0020), each piece that is exactly "oh" replaced by "zero". A house
// number spoken the way a year is spoken says "zero" where the year says "oh".
std::vector<std::string_view> house_number_pieces(std::string_view text);

}  // namespace vori::tn::en
