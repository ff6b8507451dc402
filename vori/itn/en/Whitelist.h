#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vori::itn::en::whitelist {

// Fixed phrases written in their usual form inside a span ("for example" "e.g.", "Doctor Smith" "Dr.
// Smith", "seven eleven" "7-eleven"); a few product names only as the whole span ("c u d n n" "cuDNN").
std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::en::whitelist
