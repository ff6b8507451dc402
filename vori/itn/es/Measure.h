#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spanish quantities with a unit symbol ("cinco kilómetros" is written "5 km") and spoken sums
// ("dos más tres es igual a cinco", "2 + 3 = 5").
namespace vori::itn::es::measure {

std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::es::measure
