#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Spanish clock times in digits with the article kept: "las tres y cuarto" is written "las 3:15",
// "diez para las tres" "las 2:50", "las diez de la mañana" "las 10:00 a.m.".
namespace vori::itn::es::time {

std::optional<std::string> parse(std::string_view span);
std::optional<std::int64_t> parse_hour_word(std::string_view text);
std::optional<std::int64_t> parse_minutes_before(std::string_view text);
std::string format_time(std::string_view article, std::int64_t hour, std::int64_t minutes,
                        std::optional<std::string_view> period, std::optional<std::string_view> zone);

}  // namespace vori::itn::es::time
