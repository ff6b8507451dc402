/*
 * Trims, splits, scans and parses UTF-8 text without keeping state between calls. Trimming decodes
 * whole code points and asks isSpaceOrTab about them, while the number scan of non-ASCII text
 * works on grapheme clusters and asks isNumberCharacter. Trimmed text and split pieces are views
 * into the caller's buffer, which must outlive them.
 */
#include "aurelon/tts/shared/SynthesisText.h"

#include <limits>

#include "platform/foundation/Unicode.h"

namespace aurelon::synthesis_text {

namespace unicode = platform::foundation::unicode;

bool isSpaceOrTab(char32_t c) {
    if (c < 0x80) return c == U' ' || c == U'\t';
    // White space without the line breaks is exactly the space separators and the tab.
    return unicode::isWhitespace(c) && !unicode::isNewline(c);
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!isSpaceOrTab(unicode::nextCodePoint(text, next))) break;
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Steps back over continuation bytes (10xxxxxx) to the lead byte, so that a multi-byte
        // space is decoded whole: for C2 A0 it moves from A0 to C2.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        std::size_t next = begin;
        if (!isSpaceOrTab(unicode::nextCodePoint(text, next))) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

std::vector<std::size_t> characterBoundaries(std::string_view text) {
    return unicode::graphemeBoundaries(text);
}

bool isNumberCharacter(std::string_view character) {
    if (character.empty()) return false;
    std::size_t index = 0;
    return unicode::hasNumericType(unicode::nextCodePoint(character, index));
}

bool containsNumberCharacter(std::string_view text) {
    // ASCII text needs no cluster segmentation, since its only numeric characters are 0 to 9.
    if (isAscii(text)) {
        for (const char c : text)
            if (c >= '0' && c <= '9') return true;
        return false;
    }
    const auto bounds = characterBoundaries(text);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
        if (isNumberCharacter(text.substr(bounds[i], bounds[i + 1] - bounds[i]))) return true;
    return false;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate the magnitude as unsigned so that the most negative value parses too.
    const std::uint64_t limit = negative
                                    ? std::uint64_t{1} << 63
                                    : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value never wraps. With limit 9223372036854775807 and
        // value 922337203685477580, digit 7 passes, but 8 lowers the quotient to
        // 922337203685477579 and is refused.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // For the minimum, 0 - 2^63 wraps to 2^63 in unsigned arithmetic, which has the bits of the
    // signed minimum; negating it as a signed value would overflow.
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Start equals the size after a final separator or for empty text; that pass adds no piece and
    // ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

bool isAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace aurelon::synthesis_text
