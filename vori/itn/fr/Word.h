#pragma once

#include <optional>
#include <string>
#include <string_view>

// A run of spelled-out French letter names as one word of capitals ("a bé cé" is written "ABC").
namespace vori::itn::fr::word {

std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::fr::word
