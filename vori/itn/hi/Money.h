#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vori/itn/hi/Cardinal.h"

namespace vori::itn::hi::money {

// Rewrites amounts spoken before a currency name into the currency symbol and Devanagari digits.
std::string process(std::string_view text);

// The amount spoken before a currency name, in Devanagari digits (with a "." when दशमलव was said).
std::optional<std::string> parse_money_amount(Words words);

// Number words ending in पैसे or पैसा from `start`: the paise in two Devanagari digits and the number
// of words read, paise word included. Nothing when no such words stand there or the count is not a
// paise amount below one rupee.
std::optional<std::pair<std::string, std::size_t>> try_parse_paise(Words words, std::size_t start);

}  // namespace vori::itn::hi::money
