/*
 * Classifies single Unicode scalars and cuts scalar text into pieces. The predicates answer ASCII
 * with plain comparisons and go to Unicode property data only from 0x80 up. Trimming and
 * whitespace splitting both rest on isWhitespace, while split compares with one given scalar.
 * Results are owned copies, so they may outlive the viewed text.
 */
#include "aurelon/tts/pockettts/tessel/TesselScalar.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "platform/foundation/Unicode.h"

namespace aurelon::TesselScalar {

bool isWhitespace(char32_t c) {
    if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
    return platform::foundation::unicode::isWhitespace(c);
}

bool isAlphabetic(char32_t c) {
    if (c < 0x80) return isAsciiLetter(c);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool isAlphanumeric(char32_t c) {
    if (c < 0x80) return isAsciiDigit(c) || isAsciiLetter(c);
    // Numbers that are not Alphabetic, such as "½", are left to the category switch.
    if (isAlphabetic(c)) return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

std::u32string trimWhitespace(std::u32string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isWhitespace(text[begin])) ++begin;
    while (end > begin && isWhitespace(text[end - 1])) --end;
    return std::u32string(text.substr(begin, end - begin));
}

std::vector<std::u32string> splitWhitespace(std::u32string_view text) {
    std::vector<std::u32string> pieces;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isWhitespace(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !isWhitespace(text[i])) ++i;
        // Text ending in whitespace gets here with i equal to start, so "a " gives one piece and
        // no empty tail.
        if (i > start) pieces.emplace_back(text.substr(start, i - start));
    }
    return pieces;
}

std::vector<std::u32string> split(std::u32string_view text, char32_t separator) {
    std::vector<std::u32string> pieces;
    pieces.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), separator)) + 1);
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != separator) continue;
        pieces.emplace_back(text.substr(start, i - start));
        start = i + 1;
    }
    // After a final separator start equals text.size(), where substr is still valid and gives the
    // empty last piece: "a," gives "a" and "".
    pieces.emplace_back(text.substr(start));
    return pieces;
}

}  // namespace aurelon::TesselScalar
