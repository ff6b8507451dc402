#pragma once

#include <optional>
#include <string>
#include <string_view>

// Codes that mix letters, digits and a few symbols ("X123", "AB-1234", "R2D2", "#1") and counts per
// unit written with a slash and one letter ("60/s").
namespace vori::tn::en::serial {

std::optional<std::string> parse(std::string_view span);

// Appends the words of one segment (a piece between "-" and "/") to `spoken`; false when the
// segment cannot be read.
bool render_segment(std::string_view segment, std::string& spoken);

}  // namespace vori::tn::en::serial
