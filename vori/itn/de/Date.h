#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vori/itn/de/Words.h"

// German dates with a numeric day and abbreviated month ("erster januar zweitausendzwanzig" is
// written "1. Jan. 2020"), months with a year, decades and years alone.
namespace vori::itn::de::date {

std::optional<std::string> parse(std::string_view span);
// Value of a spoken ordinal day ("dritten" is 3), without a range check.
std::optional<words::i128> parse_ordinal_day(std::string_view text);
// A year from 1000 to 9999 ("neunzehn neunzig" is 1990).
std::optional<words::i128> parse_year(std::string_view text);

}  // namespace vori::itn::de::date
