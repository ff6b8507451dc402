#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vori::itn::en::punctuation {

// A spoken punctuation name as its mark: "question mark" "?", "open parenthesis" "(". Only the whole
// span is compared.
std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::en::punctuation
