#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vori/itn/de/Words.h"

// German decimal numbers with a decimal comma ("drei komma eins vier" is written "3,14") and
// amounts ending in a large scale word ("zwei millionen" is written "2 millionen").
namespace vori::itn::de::decimal {

std::optional<std::string> parse(std::string_view span);

// Whether a number counts the scale word after it: only one below the scale does, as one that
// already holds that scale or a larger one ("eine milliarde zwei" before "millionen") is summed with
// the group the scale counts, not multiplied by it. A word that is no scale counts as counted.
bool counts_scale(words::i128 number, std::string_view scale);

}  // namespace vori::itn::de::decimal
