/*
 * Maps a span that is exactly one spoken mark to its written sign, and declines everything else
 * with nullopt.
 */
#include "vori/itn/es/Punctuation.h"

#include <array>

#include "vori/itn/de/Words.h"

namespace vori::itn::es::punctuation {

std::optional<std::string> parse(std::string_view span) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kMarks{{
        {"signo de interrogación", "?"},
        {"signo de exclamación", "!"},
        {"dos puntos", ":"},
        {"punto y coma", ";"},
        {"punto", "."},
        {"coma", ","},
        {"guión", "-"},
    }};
    const std::string t = words::lower_trim(span);
    // The whole span is compared, so "punto" cannot match inside "punto y coma" and the order of
    // the table does not matter. Accents must match too.
    for (const auto& [spoken, written] : kMarks) {
        if (t == spoken) return std::string(written);
    }
    return std::nullopt;
}

}  // namespace vori::itn::es::punctuation
