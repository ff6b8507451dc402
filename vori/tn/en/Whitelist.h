#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vori::tn::en::whitelist {

// Fixed abbreviations ("Dr." as "doctor"), a number sign ("No. 5"), the saint abbreviation before a
// name ("St. Louis") and capital initials ("U.S.A." as "USA").
std::optional<std::string> parse(std::string_view span);

}  // namespace vori::tn::en::whitelist
