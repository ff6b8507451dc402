#pragma once

#include <string>
#include <string_view>

namespace vori::itn::zh::date {

// The Chinese number right before each occurrence of `suffix` in plain digits.
std::string process_suffix(std::string_view text, std::u32string_view suffix);

// Writes 纪元 as 公元, years digit by digit (二〇二四年 gives 2024年) and months and days as numbers
// (十二月二十五日 gives 12月25日).
std::string process(std::string_view text);

}  // namespace vori::itn::zh::date
