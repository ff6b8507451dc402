#pragma once

#include <optional>
#include <string>
#include <string_view>

// German amounts of dollars, euros and pounds: symbol in front, decimal comma
// ("fünf euro fünfzig" is written "€5,50").
namespace vori::itn::de::money {

std::optional<std::string> parse(std::string_view span);
// Symbol and whole amount for number words followed by a currency word ("fünf euro", "€5").
std::optional<std::string> parse_simple_money(std::string_view text);
// Amount for number words followed by a subunit word ("zwanzig cent", "€0,20").
std::optional<std::string> parse_cents_only(std::string_view text);
// Digit string of a run of digit words ("neun neun", "99").
std::optional<std::string> parse_decimal_digits(std::string_view text);

}  // namespace vori::itn::de::money
