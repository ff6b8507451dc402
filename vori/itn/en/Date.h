#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Spoken dates, years, decades and quarters in digits: "may fifth twenty twenty" "may 5 2020", "the
// fifth of May" "5 May", "nineteen nineties" "1990s", "first quarter of twenty twenty" "Q1 2020",
// "five hundred b c" "500BC".
namespace vori::itn::en::date {

std::optional<std::string> parse(std::string_view span);

// A spoken year in lower case: "nineteen ninety nine" 1999, "two thousand and five" 2005.
std::optional<std::int64_t> parse_year_number(std::string_view text);

bool find_month(std::string_view word);

// Only the ASCII digits of a written ordinal: "21st" gives "21".
std::string parse_day_of_month(std::string_view ordinal);

}  // namespace vori::itn::en::date
