#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// United States street addresses: house number, optional compass direction, street name, street type
// abbreviation, then after a comma city, state code and ZIP code ("123 Main St, Springfield, IL 62704").
namespace vori::tn::en::address {

std::optional<std::string> parse(std::string_view span);

// Joins the pieces with single spaces, a "," attached to the piece before it.
std::string assemble(const std::vector<std::string>& pieces);

// A house number read like a year, with "zero" for a zero digit: 105 "one zero five".
std::string read_house_number(std::uint32_t n);

}  // namespace vori::tn::en::address
