#pragma once

#include <optional>
#include <string>
#include <string_view>

// A spoken French title as its abbreviation ("madame" is written "Mᵐᵉ").
namespace vori::itn::fr::whitelist {

std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::fr::whitelist
