/*
 * Looks up a whole span, lowered and trimmed, in a fixed table of spoken mark names and returns
 * the mark, or no value when the name is not listed.
 */
#include "vori/itn/fr/Punctuation.h"

#include <array>

#include "vori/itn/de/Words.h"

namespace vori::itn::fr::punctuation {

std::optional<std::string> parse(std::string_view span) {
    // The array size must equal the number of entries: a spare slot would hold an empty name,
    // which an empty span would match.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kMarks{{
        {"point d'interrogation", "?"},
        {"point dinterrogation", "?"},
        {"point d'exclamation", "!"},
        {"point dexclamation", "!"},
        {"guillemet ouvrant", "«"},
        {"guillemet fermant", "»"},
        {"parenthèse ouvrante", "("},
        {"parenthèse fermante", ")"},
        {"crochet ouvrant", "["},
        {"crochet fermant", "]"},
        {"accolade ouvrante", "{"},
        {"accolade fermante", "}"},
        {"deux points", ":"},
        {"point virgule", ";"},
        {"trait d'union", "-"},
        {"barre oblique", "/"},
        {"point", "."},
        {"virgule", ","},
        {"tiret", "-"},
        {"arobase", "@"},
        {"dièse", "#"},
        {"pourcent", "%"},
        {"plus", "+"},
        {"égal", "="},
        {"astérisque", "*"},
        {"slash", "/"},
    }};
    const std::string t = words::lower_trim(span);
    // Names are compared whole, so "point" cannot take "point virgule" and the order of entries
    // does not matter.
    for (const auto& [spoken, mark] : kMarks) {
        if (t == spoken) return std::string(mark);
    }
    return std::nullopt;
}

}  // namespace vori::itn::fr::punctuation
