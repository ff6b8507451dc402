#pragma once

#include <string>
#include <string_view>

namespace vori::itn::zh::fraction {

// Writes fractions spoken with 分之 (denominator first) as N/D in plain ASCII digits, keeping 又
// between a whole part and its fraction (二又三分之一 gives 2又1/3).
std::string process(std::string_view text);

}  // namespace vori::itn::zh::fraction
