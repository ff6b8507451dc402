#pragma once

#include <string>
#include <string_view>

namespace vori::itn::zh {

// The Chinese spoken-to-written chain: the trimmed text goes through the fixed phrases and the money,
// fraction, time, decimal, date and ordinal rewriters, and every Chinese number left is then written
// with digits.
std::string normalize(std::string_view text);
// The same chain on a text already trimmed (the sentence layer trims with its own rules, which keep
// every byte; this copies the text as it comes).
std::string normalize_trimmed(std::string_view text);

}  // namespace vori::itn::zh
