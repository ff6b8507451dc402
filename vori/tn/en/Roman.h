#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vori::tn::en::roman {

// One list enumerator found in a text; positions are character (code point) indices, end exclusive.
struct Enumerator {
    std::string text;
    std::size_t start = 0;
    std::size_t end = 0;
    std::uint32_t value = 0;

    bool operator==(const Enumerator&) const = default;
};

// Value 1 to 39 of a numeral written canonically with I, V and X, in any letter case.
std::optional<std::uint32_t> strict_value(std::string_view text);

// Value 1 to 3999 of a numeral that is exactly the canonical writing of its value, in any letter case.
std::optional<std::uint32_t> canonical_value(std::string_view text);

// A numeral after a heading word ("Chapter XIV") or after a capitalised name ("Louis XIV", read as
// an ordinal).
std::optional<std::string> parse(std::string_view span);

// The text with its list enumerators ("(ii)", "iv." at a line start) replaced by number words.
std::string spell_enumerators(std::string_view text);

}  // namespace vori::tn::en::roman
