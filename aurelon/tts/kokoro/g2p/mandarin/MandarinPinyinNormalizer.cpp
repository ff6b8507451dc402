/*
 * Splits a written pinyin syllable into base letters and a tone number. parseDigitForm reads a
 * trailing digit, as in "zhong1", and returns nothing when the text does not fit, while normalize
 * reads tone marks, as in "zhōng", and copies whatever it does not recognise. Both write ü as 'v'.
 * normalize goes scalar by scalar when it can and character by character otherwise, using the same
 * table either way.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.h"

#include <array>
#include <vector>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinText.h"
#include "platform/foundation/Unicode.h"

namespace aurelon::MandarinPinyinNormalizer {

namespace unicode = platform::foundation::unicode;

namespace {

// One row of the lookup: U+01DA (ǚ), for example, becomes base 'v' with tone 3.
struct MarkedLetter {
    char32_t marked;
    char base;
    std::int64_t tone;  // 0: the letter leaves the tone as it is
};

// Every tone-marked letter of pinyin, and ü, which carries no tone of its own.
constexpr std::array<MarkedLetter, 29> table{{
    {U'\u0101', 'a', 1}, {U'\u00E1', 'a', 2}, {U'\u01CE', 'a', 3}, {U'\u00E0', 'a', 4}, {U'\u0113', 'e', 1},
    {U'\u00E9', 'e', 2}, {U'\u011B', 'e', 3}, {U'\u00E8', 'e', 4}, {U'\u012B', 'i', 1}, {U'\u00ED', 'i', 2},
    {U'\u01D0', 'i', 3}, {U'\u00EC', 'i', 4}, {U'\u014D', 'o', 1}, {U'\u00F3', 'o', 2}, {U'\u01D2', 'o', 3},
    {U'\u00F2', 'o', 4}, {U'\u016B', 'u', 1}, {U'\u00FA', 'u', 2}, {U'\u01D4', 'u', 3}, {U'\u00F9', 'u', 4},
    {U'\u01D6', 'v', 1}, {U'\u01D8', 'v', 2}, {U'\u01DA', 'v', 3}, {U'\u01DC', 'v', 4}, {U'\u00FC', 'v', 0},
    {U'\u0144', 'n', 2}, {U'\u0148', 'n', 3}, {U'\u01F9', 'n', 4}, {U'\u1E3F', 'm', 2},
}};

const MarkedLetter* markedLetter(char32_t c) {
    // U+00E0 is the smallest marked letter in the table, so this skips the search for ASCII. A row
    // with a lower code point would never be found unless this bound moved too.
    if (c < 0xE0) return nullptr;
    for (const MarkedLetter& entry : table) {
        if (entry.marked == c) return &entry;
    }
    return nullptr;
}

// The text as scalars when each scalar is a character of its own that the table can be asked about
// directly: ASCII and the table's precomposed letters. Anything else (marks, ill-formed bytes) needs
// the character-by-character reading.
bool scalarsAreCharacters(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        if (markedLetter(unicode::nextCodePoint(text, i)) == nullptr) return false;
    }
    return true;
}

}  // namespace

std::optional<Syllable> parseDigitForm(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const std::vector<std::size_t> bounds = MandarinText::characterBoundaries(text);
    // The last bound is the end of the text and the one before it starts the final character; the
    // empty check above ensures that both exist.
    const std::size_t lastStart = bounds[bounds.size() - 2];
    const std::string_view last = text.substr(lastStart);
    // The size test also refuses a digit that carries a combining mark, since such a character is
    // longer than one byte.
    if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
    const std::string rest = unicode::lowercased(text.substr(0, lastStart));
    // A lone digit such as "3" has no letters and is not a syllable.
    if (rest.empty()) return std::nullopt;
    Syllable syllable;
    syllable.tone = last[0] - '0';
    for (const std::string_view character : MandarinText::characters(rest)) {
        const std::string normal = MandarinText::canonical(character);
        if (normal == "\u00FC") {
            syllable.base += 'v';
        } else if (normal >= "a" && normal <= "z") {
            // Byte order of UTF-8 is scalar order, the order characters compare in.
            syllable.base += character;
        } else {
            // One unsuitable character rejects the whole text: "ab12" leaves "ab1", and '1' sorts
            // below "a".
            return std::nullopt;
        }
    }
    return syllable;
}

Syllable normalize(std::string_view text) {
    Syllable syllable;
    syllable.base.reserve(text.size());
    if (scalarsAreCharacters(text)) {
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t start = i;
            const MarkedLetter* entry = markedLetter(unicode::nextCodePoint(text, i));
            if (entry == nullptr) {
                syllable.base.append(text.substr(start, i - start));
                continue;
            }
            syllable.base += entry->base;
            // The last toned letter wins, and ü with its 0 keeps an earlier tone. With no toned
            // letter the tone keeps its initial value.
            if (entry->tone != 0) syllable.tone = entry->tone;
        }
        return syllable;
    }
    for (const std::string_view character : MandarinText::characters(text)) {
        const std::optional<char32_t> scalar = MandarinText::canonicalScalar(character);
        const MarkedLetter* entry = scalar ? markedLetter(*scalar) : nullptr;
        // A character without a single canonical scalar, or with one outside the table, is copied
        // whole, including its marks.
        if (entry == nullptr) {
            syllable.base.append(character);
            continue;
        }
        syllable.base += entry->base;
        if (entry->tone != 0) syllable.tone = entry->tone;
    }
    return syllable;
}

}  // namespace aurelon::MandarinPinyinNormalizer
