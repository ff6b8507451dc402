#pragma once

#include <string>
#include <string_view>

namespace vori::itn::zh::ordinal {

// Writes the number after 第 in plain digits (第三 gives 第3, 第十万 gives 第10万).
std::string process(std::string_view text);

}  // namespace vori::itn::zh::ordinal
