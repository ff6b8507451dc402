#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vori::tn::en::cardinal {

// A written whole number (digits, optionally grouped in thousands by commas, optionally with one
// leading "-") in words; no result for anything else or for a value above 2^128 - 1.
std::optional<std::string> parse(std::string_view span);

}  // namespace vori::tn::en::cardinal
