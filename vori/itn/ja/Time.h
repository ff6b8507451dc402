#pragma once

#include <string>
#include <string_view>

namespace vori::itn::ja::time {

// Writes the kanji numbers before 時 and 分 in plain ASCII digits (三時十五分 gives 3時15分). The 分
// of a fraction (三分の一) is left alone.
std::string process(std::string_view text);

}  // namespace vori::itn::ja::time
