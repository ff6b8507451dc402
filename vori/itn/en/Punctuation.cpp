/*
 * Maps a spoken punctuation name to its mark by comparing the trimmed, lowercased span with a
 * fixed table, and gives no result when no entry matches in full.
 */
#include "vori/itn/en/Punctuation.h"

#include "vori/tn/en/TextUtil.h"

#include <array>

namespace vori::itn::en::punctuation {

namespace {

struct Mark {
    std::string_view spoken;
    std::string_view written;
};

// The size must equal the number of rows. A larger size would leave entries with an empty spoken
// name, and a blank span would then match one of them. Names must be lowercase, because parse
// lowers the input before comparing.
constexpr std::array<Mark, 38> kMarks = {{
    {"exclamation point", "!"},
    {"exclamation mark", "!"},
    {"question mark", "?"},
    {"open parenthesis", "("},
    {"close parenthesis", ")"},
    {"left parenthesis", "("},
    {"right parenthesis", ")"},
    {"open bracket", "["},
    {"close bracket", "]"},
    {"left bracket", "["},
    {"right bracket", "]"},
    {"open brace", "{"},
    {"close brace", "}"},
    {"left brace", "{"},
    {"right brace", "}"},
    {"double quote", "\""},
    {"single quote", "'"},
    {"forward slash", "/"},
    {"back slash", "\\"},
    {"period", "."},
    {"dot", "."},
    {"comma", ","},
    {"colon", ":"},
    {"semicolon", ";"},
    {"hyphen", "-"},
    {"dash", "-"},
    {"ellipsis", "..."},
    {"ampersand", "&"},
    {"asterisk", "*"},
    {"at sign", "@"},
    {"hash", "#"},
    {"percent", "%"},
    {"plus", "+"},
    {"equals", "="},
    {"tilde", "~"},
    {"underscore", "_"},
    {"pipe", "|"},
    {"slash", "/"},
}};

}  // namespace

std::optional<std::string> parse(std::string_view span) {
    const std::string lower = vori::en::lowercase(span);
    // Only the ends are trimmed, and text is a view into lower, which therefore has to be a named
    // local.
    const std::string_view text = vori::en::trim(lower);
    for (const Mark& mark : kMarks) {
        if (mark.spoken == text) return std::string(mark.written);
    }
    return std::nullopt;
}

}  // namespace vori::itn::en::punctuation
