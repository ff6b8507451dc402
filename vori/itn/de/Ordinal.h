#pragma once

#include <optional>
#include <string>
#include <string_view>

// German ordinals of ten or more: "zwanzigste" is written "20.", "der einundzwanzigste" "der 21.".
namespace vori::itn::de::ordinal {

std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::de::ordinal
