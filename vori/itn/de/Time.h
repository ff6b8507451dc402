#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// German clock times in digits with "Uhr": "zwölf uhr dreißig" is written "12:30 Uhr".
namespace vori::itn::de::time {

std::optional<std::string> parse(std::string_view span);
// An hour, minute or second count: "null" is 0, "ein"/"eine"/"eins"/"einer" are 1.
std::optional<std::int64_t> parse_time_number(std::string_view text);
// Takes a trailing "nachts", "mittags", "morgens" or "abends" off the text.
std::pair<std::string, std::optional<std::string>> extract_time_modifier(std::string_view text);
// Takes a trailing spelled-out zone ("m e z") off the text.
std::pair<std::string, std::optional<std::string>> extract_timezone(std::string_view text);

}  // namespace vori::itn::de::time
