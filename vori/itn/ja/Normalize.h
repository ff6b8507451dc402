#pragma once

#include <string>
#include <string_view>

namespace vori::itn::ja {

// The Japanese spoken-to-written chain: the trimmed text goes through the fraction, decimal, date,
// time and ordinal rewriters, and every kanji number left is then written with digits.
std::string normalize(std::string_view text);

}  // namespace vori::itn::ja
