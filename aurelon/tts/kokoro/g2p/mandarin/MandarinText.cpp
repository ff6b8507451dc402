/*
 * Cuts text into user-perceived characters and answers canonical-form questions about them.
 * Cutting and counting share a quick per-scalar scan and hand the whole text to the grapheme rules
 * at the first scalar outside its set. The canonical helpers likewise try a cheap check before
 * normalising.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinText.h"

#include "platform/foundation/Unicode.h"

namespace aurelon::MandarinText {

namespace unicode = platform::foundation::unicode;

namespace {

// Scalars whose grapheme-cluster break property is "Other" (or a control other than CR), so that
// between two of them there is always a character boundary.
bool standsAlone(char32_t c) {
    // CR is left out because CR LF is one character. LF may stay in, since any text with a CR
    // before it has already left the quick path.
    if (c < 0x80) return c != U'\r';
    // The gap from U+302A to U+302F leaves out marks that join the character before them. Widening
    // a range to take in a joining scalar would produce false boundaries.
    return (c >= 0x00A0 && c <= 0x024F) || (c >= 0x02B0 && c <= 0x02FF) || (c >= 0x1E00 && c <= 0x1EFF) ||
           (c >= 0x3000 && c <= 0x3029) || (c >= 0x3030 && c <= 0x303F) || (c >= 0x3100 && c <= 0x312F) ||
           (c >= 0x31A0 && c <= 0x31BF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xFF01 && c <= 0xFF60);
}

}  // namespace

std::vector<std::size_t> characterBoundaries(std::string_view text) {
    std::vector<std::size_t> out;
    out.reserve(text.size() + 1);
    out.push_back(0);
    // The boundaries gathered so far are dropped on fallback, because the new scalar may join the
    // character before it and make the last recorded boundary wrong.
    for (std::size_t i = 0; i < text.size();) {
        // Ill-formed bytes read as U+FFFD, which is not in the set: the general rules place them.
        if (!standsAlone(unicode::nextCodePoint(text, i))) return unicode::graphemeBoundaries(text);
        out.push_back(i);
    }
    return out;
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count)
        if (!standsAlone(unicode::nextCodePoint(text, i)))
            return unicode::graphemeBoundaries(text).size() - 1;
    return count;
}

// The views point into the caller's text, which must outlive them. The boundary list has at least
// the leading 0, so the reserve size cannot wrap below zero.
std::vector<std::string_view> characters(std::string_view text) {
    const std::vector<std::size_t> bounds = characterBoundaries(text);
    std::vector<std::string_view> out;
    out.reserve(bounds.size() - 1);
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
        out.push_back(text.substr(bounds[k], bounds[k + 1] - bounds[k]));
    return out;
}

std::string canonical(std::string_view text) {
    if (unicode::isNfc(text)) return std::string(text);
    return unicode::nfc(text);
}

std::optional<char32_t> canonicalScalar(std::string_view character) {
    if (character.empty()) return std::nullopt;
    std::size_t i = 0;
    const char32_t first = unicode::nextCodePoint(character, i);
    // One scalar that is already canonical is returned without normalising. U+F900 is also one
    // scalar but not canonical, so it goes on and becomes U+8C48.
    if (i == character.size() && (isPlainlyCanonical(first) || unicode::isNfc(character))) return first;
    const std::string normal = unicode::nfc(character);
    std::size_t j = 0;
    const char32_t only = unicode::nextCodePoint(normal, j);
    // "o" plus a combining macron composes to ō, two bytes read in one step, so j equals the size.
    // Anything left over means more than one scalar.
    if (normal.empty() || j != normal.size()) return std::nullopt;
    return only;
}

bool looksLikeHanzi(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        const char32_t c = unicode::nextCodePoint(text, index);
        if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
            (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x30000 && c <= 0x3134F) || c == 0x3007)
            return true;
    }
    return false;
}

}  // namespace aurelon::MandarinText
