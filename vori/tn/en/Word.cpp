/*
 * Reads one token by cutting it into runs of ASCII letters, runs of ASCII digits and single
 * symbols, then joining their words with blanks. A character outside these groups makes the whole
 * token fail. While cutting, parse notes which kinds it met, and afterwards uses that to decide
 * whether the token is mixed enough to be read here.
 */
#include "vori/tn/en/Word.h"

#include "vori/tn/en/NumberWords.h"
#include "vori/tn/en/TextUtil.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vori::tn::en::word {

namespace {

struct Symbol {
    char32_t character;
    std::string_view word;
};

// The size must equal the number of entries: a larger one would leave zeroed entries at the end,
// which would match U+0000 with an empty word.
constexpr std::array<Symbol, 23> kSymbols = {
    {{0x23, "hash"},       {0x24, "dollar"},     {0x25, "percent"},
     {0x26, "and"},        {0x2A, "asterisk"},   {0x2B, "plus"},
     {0x2F, "slash"},      {0x3D, "equal sign"}, {0x40, "at"},
     {0x5E, "circumflex"}, {0x5F, "underscore"}, {0x7C, "vertical bar"},
     {0x7E, "tilde"},      {0xA3, "pound"},      {0xA5, "yen"},
     {0xA7, "section"},    {0xA9, "copyright"},  {0xAE, "registered trademark"},
     {0xB0, "degree"},     {0xBA, "degree"},     {0x20A9, "won"},
     {0x20AC, "euro"},     {0x2122, "trademark"}}};

std::optional<std::string_view> symbolWord(char32_t c) {
    for (const Symbol& symbol : kSymbols) {
        if (symbol.character == c) return symbol.word;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse(std::string_view span) {
    const std::string_view text = vori::en::trim(span);
    if (text.empty() || vori::en::containsWhitespace(text)) return std::nullopt;
    // Without this the slash would be spoken, giving "and slash or".
    if (vori::en::equalsIgnoreAsciiCase(text, "and/or")) return std::nullopt;

    std::vector<std::string> pieces;
    bool letters = false;
    bool digits = false;
    bool symbol = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = vori::en::decodeNext(text, pos);
        // The range test must come before the cast: cut down to one byte, U+0141 would become 0x41
        // and pass for "A".
        if (c < 0x80 && vori::en::isAsciiLetter(static_cast<char>(c))) {
            while (pos < text.size() && vori::en::isAsciiLetter(text[pos])) ++pos;
            pieces.emplace_back(text.substr(start, pos - start));
            letters = true;
        } else if (c < 0x80 && vori::en::isAsciiDigit(static_cast<char>(c))) {
            while (pos < text.size() && vori::en::isAsciiDigit(text[pos])) ++pos;
            // Digits are read one at a time, so "iPhone15" ends in "one five", not "fifteen".
            pieces.push_back(spell_digits(text.substr(start, pos - start)));
            digits = true;
        } else if (std::optional<std::string_view> word = symbolWord(c)) {
            pieces.emplace_back(*word);
            symbol = true;
        } else {
            // The hyphen has no entry in the table, so "e-mail" is refused as a whole.
            return std::nullopt;
        }
    }
    const bool hasLower = std::any_of(text.begin(), text.end(), vori::en::isAsciiLower);
    // One symbol is enough, as in "50%". Otherwise the token needs digits, letters and at least
    // one lowercase letter: "mp3" passes, while "B2B", "A4", "123" and "hello" are refused.
    if (!symbol && !(digits && letters && hasLower)) return std::nullopt;
    std::string out = vori::en::join(pieces, " ");
    if (out == text) return std::nullopt;
    return out;
}

}  // namespace vori::tn::en::word
