#pragma once

#include <string>
#include <string_view>

namespace vori::itn::hi::measure {

// Rewrites quantities spoken before a unit name into Devanagari digits and the unit symbol
// (पाँच किलोमीटर gives ५ km), and dimensions spoken with बाई into X x Y form.
std::string process(std::string_view text);

}  // namespace vori::itn::hi::measure
