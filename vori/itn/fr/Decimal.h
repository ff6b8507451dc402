#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// French decimals with "virgule" ("trois virgule quatorze" is written 3,14) and numbers before a
// large scale word ("deux millions" is written "2 millions").
namespace vori::itn::fr::decimal {

std::optional<std::string> parse(std::string_view span);
// Lower-case text of the form [moins] [integer words] virgule fractional words.
std::optional<std::string> parse_virgule_decimal(std::string_view text);
// Trims and lower-cases; "zero"/"zéro" is 0; otherwise the number words, within 64 bits.
std::optional<std::int64_t> parse_integer_part(std::string_view text);

}  // namespace vori::itn::fr::decimal
