#pragma once

#include "vori/tn/en/TextUtil.h"

#include <optional>
#include <string>
#include <string_view>

// Spoken amounts of money with a currency sign: "five dollars and fifty cents" "$5.50", "two million
// dollars" "$2 million", "five million won" "₩5 million".
namespace vori::itn::en::money {

std::optional<std::string> parse(std::string_view span);

// The dollar amount of a text without the currency word: "fifteen hundred" 1500, "two fifty" 250.
std::optional<vori::en::Int128> parse_money_number(std::string_view text);

// Digit words ("o", "oh", "zero" to "nine") as a digit string; any other word gives no result.
std::optional<std::string> parse_decimal_digits(std::string_view text);

}  // namespace vori::itn::en::money
