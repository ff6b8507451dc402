#pragma once

#include <optional>
#include <string>
#include <string_view>

// French ordinals as digits with superscript endings ("premier" is written 1ᵉʳ, "vingt et
// unième" 21ᵉ) and centuries as roman numerals ("dix-neuvième siècle", XIXᵉ siècle).
namespace vori::itn::fr::ordinal {

std::optional<std::string> parse(std::string_view span);
// Cardinal words for the stem left when "ième" is cut off ("cinqu" gives "cinq").
std::optional<std::string> reconstruct_cardinal(std::string_view stem);

}  // namespace vori::itn::fr::ordinal
