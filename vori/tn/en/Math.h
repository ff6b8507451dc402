#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vori::tn::en::math {

// A written equation of plain whole numbers, plain words and the operators = + - * / in words
// ("2+2=4" gives "two plus two equals four"); anything without "=" or with another piece declines.
std::optional<std::string> parse(std::string_view text);

}  // namespace vori::tn::en::math
