#pragma once

#include <optional>
#include <string>
#include <string_view>

// Fixed German phrases and titles written as their abbreviation ("zum beispiel" is "z.B.").
namespace vori::itn::de::whitelist {

// The span with the first fitting phrase replaced, the rest kept as it was.
std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::de::whitelist
