/*
 * Stateless text helpers: trimming, the white-space test and line splitting decode UTF-8 into code
 * points first, while word counting runs on the raw bytes.
 */
#include "voxtil/dictation/TextScan.h"

#include <unicode/uchar.h>

#include "platform/foundation/Unicode.h"

namespace voxtil::textscan {

namespace unicode = platform::foundation::unicode;

bool isHorizontalSpace(char32_t c) {
    // Tab is a control character, not a space separator, so it needs its own test; U+00A0 passes
    // by category.
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::string trimHorizontalSpace(std::string_view text) {
    const std::u32string points = unicode::toCodePoints(text);
    std::size_t begin = 0;
    std::size_t end = points.size();
    while (begin < end && isHorizontalSpace(points[begin])) ++begin;
    while (end > begin && isHorizontalSpace(points[end - 1])) --end;
    // For all-blank text begin has reached end, giving "".
    return unicode::fromCodePoints(std::u32string_view(points).substr(begin, end - begin));
}

bool isWhitespaceCharacter(std::string_view character) {
    const std::u32string points = unicode::toCodePoints(character);
    // Without this, the loop would pass an empty string as white space.
    if (points.empty()) return false;
    for (char32_t c : points) {
        if (!unicode::isWhitespace(c)) return false;
    }
    return true;
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    const std::u32string points = unicode::toCodePoints(text);
    std::u32string current;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const char32_t c = points[i];
        const bool lineBreak =
            c == U'\n' || c == 0x0B || c == 0x0C || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!lineBreak) {
            current.push_back(c);
            continue;
        }
        // Skips the LF of a CR LF pair, so "a\r\nb" gives two lines, not three.
        if (c == U'\r' && i + 1 < points.size() && points[i + 1] == U'\n') ++i;
        lines.push_back(unicode::fromCodePoints(current));
        current.clear();
    }
    // Runs even when current is empty: "" gives one empty line and "a\n" gives "a" and "".
    lines.push_back(unicode::fromCodePoints(current));
    return lines;
}

std::size_t wordCount(std::string_view text) {
    std::size_t count = 0;
    bool inWord = false;
    // Bytes suffice, as 0x20 never occurs inside a multi-byte UTF-8 sequence. "a  b\tc" counts 2:
    // the second space starts nothing, and the tab stays within a word.
    for (char c : text) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

}  // namespace voxtil::textscan
