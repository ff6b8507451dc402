/*
 * Replaces a span with a punctuation mark when, after trimming and lower-casing, the whole span
 * equals one name in a fixed table.
 */
#include "vori/itn/de/Punctuation.h"

#include <array>

#include "vori/itn/de/Words.h"

namespace vori::itn::de::punctuation {

std::optional<std::string> parse(std::string_view span) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kMarks{{
        {"fragezeichen", "?"},
        {"ausrufezeichen", "!"},
        {"doppelpunkt", ":"},
        {"semikolon", ";"},
        {"punkt", "."},
        {"komma", ","},
        {"bindestrich", "-"},
        {"gedankenstrich", "\u2014"},
        {"anführungszeichen", "\""},
    }};
    const std::string text = words::lower_trim(span);
    // Equality, not a search: "punkt" gives "." but "punkt komma" runs through the table and
    // declines.
    for (const auto& [spoken, written] : kMarks) {
        if (text == spoken) return std::string(written);
    }
    return std::nullopt;
}

}  // namespace vori::itn::de::punctuation
