#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vori::itn::en::ordinal {

// A spoken ordinal in digits with its suffix: "first" "1st", "twenty-second" "22nd", "five
// thousandth" "5000th".
std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::en::ordinal
