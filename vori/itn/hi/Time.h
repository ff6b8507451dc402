#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vori/itn/hi/Cardinal.h"

namespace vori::itn::hi::time {

// Rewrites clock times and durations into digits with colons (पाँच बजकर दस मिनट gives ५:१०).
std::string process(std::string_view text);

// Hours without padding, then minutes and (when given) seconds in two digits, joined by ":".
std::string format_time(int64_t hours, int64_t minutes, std::optional<int64_t> seconds);
// The value padded to two digits, in Devanagari digits.
std::string format_two_digit_devanagari(int64_t value);

bool is_minute_word(std::string_view word);
bool is_second_word(std::string_view word);
// Unit words after which a number is a quantity, not a time.
bool is_measure_unit(std::string_view word);

}  // namespace vori::itn::hi::time
