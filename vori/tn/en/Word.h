#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vori::tn::en::word {

// A single token that mixes letters with symbols or digits: "R&D" "R and D", "mp3" "mp three".
std::optional<std::string> parse(std::string_view span);

}  // namespace vori::tn::en::word
