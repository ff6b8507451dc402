#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vori::itn::en::time {

// A spoken time of day as a clock time: "seven thirty" "07:30", "quarter past seven p m" "07:15
// p.m.", "ten to seven in the evening" "06:50 p.m.". With `small_numbers_as_words` a bare "ten to
// seven" (no period) stays words.
std::optional<std::string> parse_with_options(std::string_view span, bool small_numbers_as_words);

// "07:05", then " p.m." and " EST" when given.
std::string format_time(std::int64_t hour, std::int64_t minute, std::string_view period,
                        std::string_view zone);

}  // namespace vori::itn::en::time
