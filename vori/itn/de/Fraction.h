#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vori/itn/de/Words.h"

// German fractions ("drei viertel" is written "3/4") and mixed numbers ("zwei ein halb", "2 1/2").
namespace vori::itn::de::fraction {

std::optional<std::string> parse(std::string_view span);
// Numerator "/" denominator for lower-case, trimmed text.
std::optional<std::string> parse_simple_fraction(std::string_view text);
// Value of a denominator word of the table ("viertel" is 4).
std::optional<words::i128> parse_denominator(std::string_view word);

}  // namespace vori::itn::de::fraction
