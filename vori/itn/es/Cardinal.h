#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vori/itn/de/Words.h"

// Spanish cardinal numbers in words: "veinticinco" is written 25, "dos mil trescientos" 2300.
namespace vori::itn::es::cardinal {

// The cardinal tagger: digits for a whole span, or nothing. Unit words stay words.
std::optional<std::string> parse(std::string_view span);

// Value of a run of Spanish number words (not lower-cased here; trimmed). Words that do not form
// one number ("dos y tres", "cinco veinte") give nothing; "cero" alone gives 0.
std::optional<words::i128> words_to_number(std::string_view text);

// The value of a scale word ("millones" is 1000000, "mil" 1000), or nothing for any other word.
std::optional<words::i128> scale_value(std::string_view word);

// Digit of one unit word ("cero" to "nueve", "un", "uno", "una"), compared exactly.
std::optional<int> word_to_digit(std::string_view word);

// True when some word of the text is a hundreds or scale word.
bool contains_heavy_structure(std::string_view text);

}  // namespace vori::itn::es::cardinal
