#pragma once

#include <optional>
#include <string>
#include <string_view>

// German telephone numbers spoken digit by digit, written as grouped digits ("(0301) 234-567").
namespace vori::itn::de::telephone {

std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::de::telephone
