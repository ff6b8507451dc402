#pragma once

#include <optional>
#include <string>
#include <string_view>

// French amounts with the currency symbol after the amount ("deux euros cinquante" is written
// "2,50 €"); large amounts with a scale word and "de" keep their words ("2 millions d'euros").
namespace vori::itn::fr::money {

std::optional<std::string> parse(std::string_view span);
// The digits of one amount, thousands grouped with a space.
std::optional<std::string> parse_money_number(std::string_view text);

}  // namespace vori::itn::fr::money
