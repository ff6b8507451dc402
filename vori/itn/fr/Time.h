#pragma once

#include <optional>
#include <string>
#include <string_view>

// French clock times on a 24-hour clock ("trois heures moins le quart" is written "2 h 45",
// "dix heures et demie du soir" "22 h 30", "midi" "12 h").
namespace vori::itn::fr::time {

std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::fr::time
