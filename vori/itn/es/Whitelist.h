#pragma once

#include <optional>
#include <string>
#include <string_view>

// Common Spanish phrases and titles in their abbreviated form ("estados unidos" is "EE. UU.").
namespace vori::itn::es::whitelist {

std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::es::whitelist
