#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vori::itn::en::fraction {

// A spoken fraction written with a slash: "three quarters" "3/4", "two and three fifths" "2 3/5".
std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::en::fraction
