#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vori::tn::en::time {

// A written clock time ("10:30", "9:05 pm", "10.30 a.m.", "7pm EST", "1:02:03") in words.
std::optional<std::string> parse(std::string_view span);

// Hour and minute in words: "ten thirty", "ten oh five", "ten o'clock" (with `oclock`) or "ten".
std::string spell_hour_minute(std::uint32_t hour, std::uint32_t minute, bool oclock);

// Trimmed, non-empty, ASCII digits only, fitting 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The reading of a time written with colons ("10:30", "1:02:03"); every field, trimmed, must be a
// non-empty run of ASCII digits that fits 32 bits. `oclock` is set when no day half follows.
std::optional<std::string> spell_colon_time(std::string_view body, bool oclock);

}  // namespace vori::tn::en::time
