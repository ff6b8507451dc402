#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spoken German e-mail and web addresses joined into one word ("info at firma punkt de").
namespace vori::itn::de::electronic {

std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::de::electronic
