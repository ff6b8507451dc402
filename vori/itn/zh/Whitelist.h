#pragma once

#include <string>
#include <string_view>

namespace vori::itn::zh::whitelist {

// Replaces spelled-out terms by their usual Latin abbreviations (全球定位系统 gives GPS), longer
// phrases first so that 脱氧核糖核酸 is not read as 脱氧 and 核糖核酸.
std::string process(std::string_view text);

}  // namespace vori::itn::zh::whitelist
