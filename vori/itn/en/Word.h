#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vori::itn::en::word {

// Spelled letters joined with a following number ("b two" "b2"), and a number that carries a
// trailing punctuation mark ("twenty one," "21 ,"). The span comes without surrounding white space.
std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::en::word
