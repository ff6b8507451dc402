#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Written dates read aloud: decades ("1980s"), dates with month names ("January 5, 2024"), numeric
// dates ("12/25/2024", "2024-01-05"), quarters ("3Q 2024"), years with an era ("500 BC") and bare
// years ("1999"). Output is lower case except the era words "AD" and "BC".
namespace vori::tn::en::date {

std::optional<std::string> parse(std::string_view span);

// A year in pairs of digits: 1987 "nineteen eighty seven", 1905 "nineteen oh five", 2005 "two
// thousand five", 1900 "nineteen hundred", 2000 "two thousand".
std::string verbalize_year(std::uint32_t y);

std::optional<std::string> parse_word_date(std::string_view text);
std::optional<std::string> parse_numeric_date(std::string_view text);
std::optional<std::string> parse_month(std::string_view text);
std::optional<std::string> month_num_name(std::uint32_t n);
std::string ordinal_word(std::uint32_t n);
std::optional<std::uint32_t> parse_day(std::string_view text);
std::optional<std::string> parse_year_field(std::string_view text);
std::optional<std::string> pluralize_decade_word(std::string_view word);
std::string with_year(std::string_view base, const std::optional<std::string>& year, bool comma);

}  // namespace vori::tn::en::date
