#pragma once

#include "vori/tn/en/TextUtil.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// English cardinal numbers spoken in words, read into signed 128-bit integers ("twenty five" 25,
// "a thousand and one" 1001, "one two three" 123).
namespace vori::itn::en::cardinal {

using NumberReader = std::optional<vori::en::Int128> (*)(std::string_view);

// The plain reader: the whole text as one number, or no value.
std::optional<vori::en::Int128> words_to_number(std::string_view text);

// The aviation-style reader: also reads digit groups ("seven forty seven" 747).
std::optional<vori::en::Int128> words_to_number_aviation(std::string_view text);

// The grammatical reading of lower-case words without "a" and "and".
std::optional<vori::en::Int128> grammatical_words_to_number(const std::vector<std::string_view>& words);

// "o", "oh", "zero" give '0'; "one" to "nine" give '1' to '9'.
std::optional<char> single_digit_char(std::string_view word);

// The value of a lower-case scale word ("million" is 1000000), or nothing for any other word.
std::optional<vori::en::Int128> scale_value(std::string_view word);

// True when every "a" in the list is an article directly before a scale word at the start.
bool article_only_before_scale(const std::vector<std::string_view>& words);

// The cardinal tagger: the span written in digits when the reader accepts it, with a spoken
// "minus"/"negative" sign; "zero" and a capitalised "Twelve" stay words.
std::optional<std::string> parse_with_reading(std::string_view span, NumberReader reader);

}  // namespace vori::itn::en::cardinal
