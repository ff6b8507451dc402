/*
 * Classifies characters and rewrites text with a cheap ASCII path first, handing other input to
 * the platform's Unicode functions. The three character tests share one decoder and judge a string
 * by its first code point alone, while the text functions return early when nothing needs
 * changing.
 */
#include "aurelon/tts/kokoro/g2p/KokoroAneG2PText.h"

#include <utility>

#include "platform/foundation/Unicode.h"

namespace aurelon::kokoro_g2p {

namespace unicode = platform::foundation::unicode;

namespace {

// Empty input gives U+0000, which lies in none of the ASCII ranges tested below.
char32_t firstScalar(std::string_view character) {
    std::size_t index = 0;
    return character.empty() ? U'\0' : unicode::nextCodePoint(character, index);
}

}  // namespace

std::string composed(std::string_view text) {
    const std::string valid = unicode::validUtf8(text);
    // The check runs on the repaired text, so text already in NFC is returned without being
    // normalised again.
    return unicode::isNfc(valid) ? valid : unicode::nfc(valid);
}

std::vector<std::string> characters(std::string_view text) {
    return unicode::graphemes(text);
}

bool isLetter(std::string_view character) {
    const char32_t c = firstScalar(character);
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return unicode::isAlphabetic(c);
}

bool isNumber(std::string_view character) {
    const char32_t c = firstScalar(character);
    if (c < 0x80) return c >= '0' && c <= '9';
    return unicode::hasNumericType(c);
}

bool isWhitespace(std::string_view character) {
    const char32_t c = firstScalar(character);
    if (character.empty()) return false;
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return unicode::isWhitespace(c);
}

std::string lowercased(std::string_view text) {
    bool ascii = true;
    // One byte of 0x80 or above sends the whole text to the Unicode mapping, which can change a
    // character's byte length.
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) return unicode::lowercased(text);
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // An empty pattern matches at every position without advancing, so the loop below would never
    // end.
    if (from.empty()) return;
    std::size_t at = text.find(from);
    if (at == std::string::npos) return;
    // One pass into a new string: replacing in place would move the tail once per occurrence.
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    // The search resumes in the original text, so inserted text is never matched again: "aa" with
    // "a" replaced by "ab" gives "abab".
    for (; at != std::string::npos; at = text.find(from, done)) {
        out.append(text, done, at - done);
        out.append(to);
        done = at + from.size();
    }
    out.append(text, done, std::string::npos);
    text = std::move(out);
}

}  // namespace aurelon::kokoro_g2p
