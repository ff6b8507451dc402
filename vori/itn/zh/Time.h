#pragma once

#include <string>
#include <string_view>

namespace vori::itn::zh::time {

// Writes clock times and durations in ASCII digits (三点十五分 gives 03:15, 下午三点 gives 下午3点,
// 三点半 gives 3点半, 十分钟 gives 10分钟). A digit right after the hour word (三点五) is left for the
// decimal rewriter.
std::string process(std::string_view text);

}  // namespace vori::itn::zh::time
