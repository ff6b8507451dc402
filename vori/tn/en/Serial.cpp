/*
 * Reads short codes aloud. The parser first checks that the characters are ones it can read and
 * that a digit is present, handles a count such as "60/s" on a path of its own, and otherwise cuts
 * the text at "-" and "/". Each piece is added to one growing string, with letter runs kept as
 * written, symbols turned into words and digit runs read as a number or digit by digit. If one
 * piece fails, the whole text declines.
 */
#include "vori/tn/en/Serial.h"

#include "vori/tn/en/NumberWords.h"
#include "vori/tn/en/TextUtil.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vori::tn::en::serial {

namespace {

struct Symbol {
    char32_t character;
    std::string_view word;
};

constexpr std::array<Symbol, 12> kSymbols = {{{'#', "hash"},
                                              {'$', "dollar"},
                                              {'%', "percent"},
                                              {'&', "and"},
                                              {'*', "asterisk"},
                                              {'+', "plus"},
                                              {'=', "equals"},
                                              {'@', "at"},
                                              {0x00A3, "pound"},
                                              {0x00A5, "yen"},
                                              {0x20A9, "won"},
                                              {0x20AC, "euro"}}};

std::optional<std::string_view> symbolWord(char32_t c) {
    for (const Symbol& symbol : kSymbols) {
        if (symbol.character == c) return symbol.word;
    }
    return std::nullopt;
}

bool isAsciiLetter(char32_t c) {
    // The range test must come before the cast: cut down to one byte, U+0141 would become 0x41 and
    // pass for "A".
    return c < 0x80 && vori::en::isAsciiLetter(static_cast<char>(c));
}
bool isAsciiDigit(char32_t c) {
    return c < 0x80 && vori::en::isAsciiDigit(static_cast<char>(c));
}

// Without letters, up to four digits with no leading zero form a number: "3456" does, "12345" and
// "007" are spelled. Beside letters, "86" is a number and "123" is spelled. The run must not be
// empty, since its first character is read unchecked.
std::optional<std::string> readDigitRun(std::string_view run, bool segmentHasLetters) {
    bool asNumber = false;
    if (!segmentHasLetters) {
        asNumber = run.size() <= 4 && run.front() != '0';
    } else if (run.front() != '0') {
        // With letters around, round numbers ("A100", "X2000") and short runs are numbers.
        asNumber =
            run.size() <= 2 || std::all_of(run.begin() + 1, run.end(), [](char c) { return c == '0'; });
    }
    if (!asNumber) return spell_digits(run);
    // Only a long round run beside letters can overflow here, such as a 9 followed by nineteen
    // zeros; other runs that reach this line have at most four digits.
    const std::optional<std::int64_t> value = vori::en::parseI64(run);
    if (!value) return std::nullopt;
    return number_to_words(*value);
}

}  // namespace

// On false, `spoken` keeps what was added before the failure: "a.b" appends "a" and then stops at
// the point. The caller has to discard the string.
bool render_segment(std::string_view segment, std::string& spoken) {
    // Letters count for this segment alone, so "AB-1234" reads 1234 as a number while "AB1234"
    // spells its digits.
    const bool hasLetters = std::any_of(segment.begin(), segment.end(), vori::en::isAsciiLetter);
    const auto append = [&spoken](std::string_view word) {
        // No space goes in at the start or after a kept separator, which gives "A-twelve" and not
        // "A- twelve".
        if (!spoken.empty() && spoken.back() != '-' && spoken.back() != '/') spoken.push_back(' ');
        spoken.append(word);
    };
    std::size_t pos = 0;
    while (pos < segment.size()) {
        const std::size_t start = pos;
        const char32_t c = vori::en::decodeNext(segment, pos);
        if (isAsciiLetter(c)) {
            while (pos < segment.size() && vori::en::isAsciiLetter(segment[pos])) ++pos;
            append(segment.substr(start, pos - start));
        } else if (isAsciiDigit(c)) {
            while (pos < segment.size() && vori::en::isAsciiDigit(segment[pos])) ++pos;
            const std::optional<std::string> words =
                readDigitRun(segment.substr(start, pos - start), hasLetters);
            if (!words) return false;
            append(*words);
        } else if (std::optional<std::string_view> word = symbolWord(c)) {
            append(*word);
        } else {
            return false;
        }
    }
    return true;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string_view text = vori::en::trim(span);
    if (text.empty()) return std::nullopt;
    bool hasDigit = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = vori::en::decodeNext(text, pos);
        if (isAsciiDigit(c)) hasDigit = true;
        // An invalid byte decodes to U+FFFD, which matches none of these tests, so malformed UTF-8
        // declines too.
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '-' && c != '/' && !symbolWord(c))
            return std::nullopt;
    }
    if (!hasDigit) return std::nullopt;
    // A capital word ending in 0, 1 or 2 ("A1", "XR2", "G0") reads better as written.
    if (text.size() > 1 && std::all_of(text.begin(), text.end() - 1, vori::en::isAsciiUpper) &&
        (text.back() == '0' || text.back() == '1' || text.back() == '2')) {
        return std::nullopt;
    }

    const std::size_t slash = text.find('/');
    // This needs digits before the first slash and exactly one letter after it. "5/8" and "A/1"
    // fall through to the segment loop and keep their slash.
    if (slash != std::string_view::npos && slash > 0 && vori::en::allDigits(text.substr(0, slash)) &&
        text.size() == slash + 2 && vori::en::isAsciiLetter(text[slash + 1])) {
        const std::optional<std::int64_t> count = vori::en::parseI64(text.substr(0, slash));
        if (!count) return std::nullopt;
        return number_to_words(*count) + " per " + std::string(1, text[slash + 1]);
    }

    std::string spoken;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '-' && text[i] != '/') continue;
        // An empty piece succeeds and adds nothing, so "A--1" becomes "A--one".
        if (!render_segment(text.substr(start, i - start), spoken)) return std::nullopt;
        spoken.push_back(text[i]);
        start = i + 1;
    }
    if (!render_segment(text.substr(start), spoken)) return std::nullopt;
    if (spoken == text) return std::nullopt;
    return spoken;
}

}  // namespace vori::tn::en::serial
