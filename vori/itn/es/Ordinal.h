#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spanish ordinal words as digits with the ordinal indicator of their gender: "décimo" is
// written "10.º", "vigésima primera" "21.ª", "vigésimo primer" "21.ᵉʳ".
namespace vori::itn::es::ordinal {

std::optional<std::string> parse(std::string_view span);
// The prefix, a space and the text; the text alone without a prefix.
std::string with_prefix(std::optional<std::string_view> prefix, std::string_view text);

}  // namespace vori::itn::es::ordinal
