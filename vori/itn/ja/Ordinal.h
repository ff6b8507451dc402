#pragma once

#include <string>
#include <string_view>

namespace vori::itn::ja::ordinal {

// Writes the kanji number before 番目 and after 第 in plain ASCII digits (三番目 gives 3番目,
// 第二十一回 gives 第21回).
std::string process(std::string_view text);

}  // namespace vori::itn::ja::ordinal
