#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vori/itn/de/Words.h"

// French cardinal numbers in words: "vingt-cinq" is written 25.
namespace vori::itn::fr::cardinal {

// The cardinal tagger: digits for a whole span, or nothing. The units un to neuf stay words.
std::optional<std::string> parse(std::string_view span);

// Value of lower-case French number words separated by spaces or hyphens, "et" allowed between
// words. Nothing for a word that is no number word, for words that form no single number
// ("deux trois"), and for zero.
std::optional<words::i128> words_to_number(std::string_view text);

// The value of a lower-case scale word ("millions" is 1000000), or nothing for any other word.
std::optional<words::i128> scale_value(std::string_view word);

}  // namespace vori::itn::fr::cardinal
