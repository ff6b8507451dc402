#pragma once

#include <optional>
#include <string>
#include <string_view>

// French dates with digits for day and year and the month in words ("quatorze juillet mille sept
// cent quatre-vingt-neuf" is written "14 juillet 1789", "premier mai" "1ᵉʳ mai").
namespace vori::itn::fr::date {

std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::fr::date
