#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spanish amounts of money with the currency symbol in front: "veinte euros" is written "€20",
// "cinco dólares con cincuenta centavos" "$5,50", "dos millones de euros" "€2 millones".
namespace vori::itn::es::money {

std::optional<std::string> parse(std::string_view span);

// The simple shapes, each on lower-case, trimmed text.
std::optional<std::string> parse_con_amount(std::string_view text);
std::optional<std::string> parse_simple(std::string_view text);
std::optional<std::string> parse_cents_only(std::string_view text);
std::optional<std::string> parse_subunit_only(std::string_view text);

}  // namespace vori::itn::es::money
