#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vori/itn/de/Words.h"

// German cardinal numbers in words: "fünfundzwanzig" is written 25.
namespace vori::itn::de::cardinal {

// The written cardinal of a whole span, or nothing. The single number words null to neun stay words.
std::optional<std::string> parse(std::string_view span);

// Value of a run of lower-case number words; never zero and never negative. Words that do not
// form one German number ("zwei zwei", "hundert hundert") give nothing.
std::optional<words::i128> words_to_number(std::string_view text);

// Whether a word is a scale word ("hundert", "tausend", "millionen"), which alone is no number but
// stands in one.
bool is_scale_word(std::string_view word);

// The value of a scale word ("millionen" is 1000000), or nothing for any other word.
std::optional<words::i128> scale_value(std::string_view word);

// Cuts every compound number word into its parts: "einundzwanzig" gives "ein und zwanzig".
std::string decompose_compound(std::string_view text);

}  // namespace vori::itn::de::cardinal
