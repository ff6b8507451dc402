#pragma once

#include <optional>
#include <string>
#include <string_view>

// German decimal numbers with a decimal comma ("drei komma eins vier" is written "3,14") and
// amounts ending in a large scale word ("zwei millionen" is written "2 millionen").
namespace vori::itn::de::decimal {

std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::de::decimal
