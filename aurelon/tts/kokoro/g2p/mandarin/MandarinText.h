#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon::MandarinText {

// Characters of Mandarin text as the reading rules see them: user-perceived characters (grapheme
// clusters), compared under canonical equivalence, so a decomposed "u" + combining macron is the
// table's "ū" and a compatibility ideograph is the unified ideograph it decomposes to.

// Byte offsets where the characters begin, followed by the text's size ({0} for the empty text).
// Text made only of scalars that always stand alone (ASCII but CR, Latin letters, spacing tone marks,
// bopomofo, CJK punctuation and ideographs, full-width forms) is cut per scalar without asking ICU;
// anything else goes through the grapheme break rules. Ill-formed bytes count as U+FFFD.
std::vector<std::size_t> characterBoundaries(std::string_view text);

// The number of characters, as characterBoundaries counts them; text of scalars that stand alone is
// counted without building the boundaries.
std::size_t characterCount(std::string_view text);

// The characters themselves, as views into the text.
std::vector<std::string_view> characters(std::string_view text);

// The canonical (NFC) form of a text; the text itself when it already is.
std::string canonical(std::string_view text);

// The single scalar a character is canonically equal to, or nothing when its canonical form has
// more than one scalar (a base with a mark that has no precomposed letter) or none.
std::optional<char32_t> canonicalScalar(std::string_view character);

// Whether some scalar of the text is a CJK ideograph (the unified blocks, extension A and later
// extensions, compatibility ideographs) or U+3007 (〇); false for the empty text. Ill-formed bytes
// count as U+FFFD.
bool looksLikeHanzi(std::string_view text);
// Whether a scalar is its own canonical form for certain without asking ICU (ASCII and the main
// ideograph blocks); false only means "ask".
constexpr bool isPlainlyCanonical(char32_t c) {
    return c < 0x80 || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF);
}

}  // namespace aurelon::MandarinText
