#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vori/itn/de/Words.h"

// Spanish dates with digits and the month name kept ("cinco de mayo de dos mil veinte" is written
// "5 de mayo de 2020"), centuries in roman numerals and years before Christ.
namespace vori::itn::es::date {

std::optional<std::string> parse(std::string_view span);
std::optional<words::i128> parse_day(std::string_view text);

}  // namespace vori::itn::es::date
