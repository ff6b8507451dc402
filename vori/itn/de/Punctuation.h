#pragma once

#include <optional>
#include <string>
#include <string_view>

// A German span that is exactly the name of a punctuation mark becomes the mark.
namespace vori::itn::de::punctuation {

std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::de::punctuation
