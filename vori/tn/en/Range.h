#pragma once

#include <optional>
#include <string>
#include <string_view>

// Two written values joined by a connecting character: "mid-" before a date, a sum with "+", a
// product with "x" and a range with "-". Each side is read by the matching tagger.
namespace vori::tn::en::range {

std::optional<std::string> parse(std::string_view span);

}  // namespace vori::tn::en::range
