#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vori::itn::zh::money {

// Writes amounts before a currency word as the currency symbol and plain ASCII digits (三元 gives ¥3,
// 五十美元 gives US$50, 三点五万元 gives ¥3.5万).
std::string process(std::string_view text);

// An amount with a decimal point (三点五, 三点五万): its written form, or nothing when it does not read.
std::optional<std::string> format_money_decimal(std::u32string_view amount);

}  // namespace vori::itn::zh::money
