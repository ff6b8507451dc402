#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vori/itn/hi/Cardinal.h"

namespace vori::itn::hi::telephone {

// Joins the digits of a telephone number spoken digit by digit (९ ८ ७ ६ gives ९८७६), with a
// leading plus sign when one was said.
std::string process(std::string_view text);

// The spoken digits from `start` (each word a single Devanagari digit) joined, and the number of
// words read; nothing for fewer than four digits.
std::optional<std::pair<std::string, std::size_t>> try_concat_devanagari_digits(Words words,
                                                                                std::size_t start);

// "zero" to "nine" (lower case only) as a Devanagari digit.
std::optional<std::string> english_digit_to_devanagari(std::string_view word);

}  // namespace vori::itn::hi::telephone
