#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vori::tn::en::money {

// A written amount with a leading currency symbol ("$5", "£1.50", "€2.5m", "US$10 billion",
// "$15/hr") in words.
std::optional<std::string> parse(std::string_view span);

// A whole amount in words, with "and" before a last group below one hundred ("one thousand and five").
std::string amount_words(std::int64_t n);

}  // namespace vori::tn::en::money
