#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vori/itn/de/Words.h"

// Spanish decimals: "tres coma catorce" is written "3,14", "dos punto cinco" "2.5", and a number
// before a large scale word keeps the word ("veinte millones", "20 millones").
namespace vori::itn::es::decimal {

std::optional<std::string> parse(std::string_view span);

// Digits after the decimal mark, read group by group ("catorce quince" gives "1415").
std::optional<std::string> parse_decimal_part(std::string_view text);
// Takes a trailing scale word ("millones") off the text: (rest, word or empty).
std::pair<std::string, std::string> extract_scale_suffix(std::string_view text);
// Whether a number counts the scale word after it: only one below the scale does, as one that
// already holds that scale or a larger one ("un billón doscientos mil" before "millones") is summed
// with the group the scale counts, not multiplied by it. A word that is no scale counts as counted.
bool counts_scale(words::i128 number, std::string_view scale);
std::optional<int> try_parse_single(std::string_view word);
std::optional<int> try_parse_unit(std::string_view word);
std::optional<int> try_parse_tens(std::string_view word);

}  // namespace vori::itn::es::decimal
