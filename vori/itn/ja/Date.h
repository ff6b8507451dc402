#pragma once

#include <string>
#include <string_view>

namespace vori::itn::ja::date {

// The kanji number right before each occurrence of `suffix` in plain ASCII digits.
std::string process_suffix(std::string_view text, std::u32string_view suffix);

// Shortens weekday names (月曜日 gives (月)) and writes the numbers of ranges, centuries, decades,
// years, months and days in plain ASCII digits (二千二十四年三月五日 gives 2024年3月5日).
std::string process(std::string_view text);

}  // namespace vori::itn::ja::date
