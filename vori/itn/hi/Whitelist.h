#pragma once

#include <string>
#include <string_view>

namespace vori::itn::hi::whitelist {

// Replaces the fixed words (titles, पाव and आधा) by their written abbreviations or signs.
std::string process(std::string_view text);

}  // namespace vori::itn::hi::whitelist
