#pragma once

#include <string>
#include <string_view>

namespace vori::itn::ja {

// The Japanese spoken-to-written chain: the trimmed text goes through the fraction, decimal, date,
// time and ordinal rewriters, and every kanji number left is then written with digits.
std::string normalize(std::string_view text);
// The same chain on a text already trimmed (the sentence layer trims with its own rules, which keep
// every byte; this copies the text as it comes).
std::string normalize_trimmed(std::string_view text);

}  // namespace vori::itn::ja
