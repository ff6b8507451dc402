#pragma once

#include <string>
#include <string_view>

namespace vori::itn::ja::fraction {

// Writes fractions spoken with 分の (denominator first) as N/D in plain ASCII digits, with a whole
// part joined by と or 荷 and a leading マイナス as "-" (二と三分の一 gives 2 1/3).
std::string process(std::string_view text);

}  // namespace vori::itn::ja::fraction
