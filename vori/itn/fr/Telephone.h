#pragma once

#include <optional>
#include <string>
#include <string_view>

// French telephone numbers read digit by digit or in pairs, written in pairs
// ("zéro six douze trente-quatre cinquante-six soixante-dix-huit" is "06 12 34 56 78").
namespace vori::itn::fr::telephone {

std::optional<std::string> parse(std::string_view span);
std::optional<int> parse_single_digit(std::string_view word);

}  // namespace vori::itn::fr::telephone
