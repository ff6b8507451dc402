#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Spanish telephone numbers as grouped digits: "cinco cinco cinco uno dos tres cuatro" is written
// "555-1234"; a country code ("más cincuenta y dos") and an extension are kept.
namespace vori::itn::es::telephone {

std::optional<std::string> parse(std::string_view span);
std::optional<int> single_digit(std::string_view word);
std::string format_phone_number(const std::vector<int>& digits);

}  // namespace vori::itn::es::telephone
