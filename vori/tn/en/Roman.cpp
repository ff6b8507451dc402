/*
 * Reads Roman numerals in two settings: after a heading word or a capitalised name, and as list
 * enumerators inside running text. Two converters serve them, a narrow one for 1 to 39 and a full
 * one for 1 to 3999 that checks its result by writing the number back. The enumerator pass
 * collects its matches first, decides whether a single match is clear enough, and only then
 * rebuilds the text around them.
 */
#include "vori/tn/en/Roman.h"

#include "vori/tn/en/NumberWords.h"
#include "vori/tn/en/Ordinal.h"
#include "vori/tn/en/TextUtil.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vori::tn::en::roman {

namespace {

// The index is the value. The empty entry at 0 is what lets "X" or "XX" match with no units.
constexpr std::array<std::string_view, 10> kUnitNumerals = {"",  "I",  "II",  "III",  "IV",
                                                            "V", "VI", "VII", "VIII", "IX"};

struct Numeral {
    std::string_view letters;
    std::uint32_t value;
};

// Descending order, with each subtractive pair ahead of the smaller letters, is what makes the
// greedy writer canonical: 1994 takes M, CM, XC and IV.
constexpr std::array<Numeral, 13> kCanonical = {{{"M", 1000},
                                                 {"CM", 900},
                                                 {"D", 500},
                                                 {"CD", 400},
                                                 {"C", 100},
                                                 {"XC", 90},
                                                 {"L", 50},
                                                 {"XL", 40},
                                                 {"X", 10},
                                                 {"IX", 9},
                                                 {"V", 5},
                                                 {"IV", 4},
                                                 {"I", 1}}};

// Zero marks a character that is no numeral letter.
std::int64_t letterValue(char c) {
    switch (c) {
        case 'I':
        case 'i':
            return 1;
        case 'V':
        case 'v':
            return 5;
        case 'X':
        case 'x':
            return 10;
        case 'L':
        case 'l':
            return 50;
        case 'C':
        case 'c':
            return 100;
        case 'D':
        case 'd':
            return 500;
        case 'M':
        case 'm':
            return 1000;
        default:
            return 0;
    }
}

std::string writeCanonical(std::uint32_t value) {
    std::string out;
    for (const Numeral& numeral : kCanonical) {
        while (value >= numeral.value) {
            out.append(numeral.letters);
            value -= numeral.value;
        }
    }
    return out;
}

bool isHeadingWord(std::string_view lower) {
    return lower == "part" || lower == "class" || lower == "chapter" || lower == "article" ||
           lower == "section" || lower == "paragraph";
}

// One capital followed by lower-case letters only. A single capital passes too; the caller
// excludes it by length.
bool isCapitalisedWord(std::string_view word) {
    if (word.empty() || !vori::en::isAsciiUpper(word.front())) return false;
    return std::all_of(word.begin() + 1, word.end(), vori::en::isAsciiLower);
}

bool isRomanLetter(char32_t c) {
    return c == 'I' || c == 'V' || c == 'X' || c == 'i' || c == 'v' || c == 'x';
}

// Blanks and tabs before the run are skipped, so an indented enumerator still counts as starting
// its line.
bool isLineStart(const std::u32string& text, std::size_t start) {
    std::size_t i = start;
    while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
    if (i == 0 || text[i - 1] == '\n' || text[i - 1] == '\r') return true;
    // An inline list after a colon or comma: "Steps: iv. Done".
    if (start < 2) return false;
    // Exactly one whitespace character must stand between the punctuation and the run. This also
    // refuses a run inside a word, such as the "ix" of "mix.". The length test above keeps start -
    // 2 from wrapping.
    const char32_t before = text[start - 2];
    return vori::en::isWhitespace(text[start - 1]) &&
           (before == ',' || before == '.' || before == ':' || before == ';');
}

std::optional<Enumerator> enumeratorAt(const std::u32string& text, std::size_t s, std::size_t e) {
    const std::u32string_view run(text.data() + s, e - s);
    const bool lower = std::all_of(run.begin(), run.end(), [](char32_t c) { return c >= 'a' && c <= 'z'; });
    const bool upper = std::all_of(run.begin(), run.end(), [](char32_t c) { return c >= 'A' && c <= 'Z'; });
    // Mixed case is refused, and so is a run at the very end of the text, which has no closing
    // mark. The longest numeral up to 39, XXXVIII, has seven letters, so longer runs cannot match.
    if ((!lower && !upper) || run.size() >= 8 || e >= text.size()) return std::nullopt;

    const char32_t next = text[e];
    const bool hasAfterFrame = e + 1 < text.size();
    bool accepted = false;
    if (next == ')' && s > 0 && text[s - 1] == '(') {
        // A letter before the bracket, as in "f(x)", or a letter or digit right after it means
        // this is no list mark.
        const bool letterBefore = s >= 2 && vori::en::isAlphabetic(text[s - 2]);
        const bool wordAfter = hasAfterFrame && vori::en::isAlphanumeric(text[e + 1]);
        accepted = !letterBefore && !wordAfter;
    } else if (next == ')') {
        if (hasAfterFrame && vori::en::isAlphanumeric(text[e + 1])) return std::nullopt;
        accepted = isLineStart(text, s);
    } else if (next == '.') {
        // The full stop needs whitespace after it, so "v.2" is left alone.
        if (!hasAfterFrame || !vori::en::isWhitespace(text[e + 1])) return std::nullopt;
        accepted = isLineStart(text, s);
    }
    if (!accepted) return std::nullopt;

    const std::string letters = vori::en::fromCodePoints(run);
    // The run may still be a disordered one such as "vx", which has no value.
    const std::optional<std::uint32_t> value = strict_value(letters);
    if (!value) return std::nullopt;
    // The range covers the letters only, so brackets and full stops stay in the rebuilt text.
    return Enumerator{letters, s, e, *value};
}

}  // namespace

// Leading X letters count the tens and the rest must be one units numeral: "XXIV" has two tens and
// "IV", giving 24.
std::optional<std::uint32_t> strict_value(std::string_view text) {
    const std::string upper = vori::en::asciiUpper(text);
    std::size_t tens = 0;
    while (tens < upper.size() && upper[tens] == 'X') ++tens;
    if (tens > 3) return std::nullopt;
    const std::string_view rest = std::string_view(upper).substr(tens);
    for (std::size_t units = 0; units < kUnitNumerals.size(); ++units) {
        if (rest == kUnitNumerals[units]) {
            const auto value = static_cast<std::uint32_t>(tens * 10 + units);
            // Only an empty text gets here with zero.
            if (value == 0) return std::nullopt;
            return value;
        }
    }
    return std::nullopt;
}

// Scans from the right and subtracts a letter smaller than the largest seen so far: XIV adds 5,
// takes off 1, adds 10 and gives 14.
std::optional<std::uint32_t> canonical_value(std::string_view text) {
    std::int64_t sum = 0;
    std::int64_t largest = 0;
    for (auto it = text.rbegin(); it != text.rend(); ++it) {
        const std::int64_t value = letterValue(*it);
        if (value == 0) return std::nullopt;
        if (value < largest) {
            sum -= value;
        } else {
            sum += value;
            largest = value;
        }
    }
    if (sum < 1 || sum > 3999) return std::nullopt;
    const auto value = static_cast<std::uint32_t>(sum);
    // The sum alone would accept "IIII" as 4 or "IC" as 99. Writing the value back gives "IV" and
    // "XCIX", which differ from the input, so both are refused.
    if (writeCanonical(value) != vori::en::asciiUpper(text)) return std::nullopt;
    return value;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string_view text = vori::en::trim(span);
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view head = text.substr(0, space);
    const std::string_view tail = vori::en::trim(text.substr(space + 1));
    const bool capitalised = std::all_of(tail.begin(), tail.end(), vori::en::isAsciiUpper);

    if (isHeadingWord(vori::en::lowercase(head))) {
        std::optional<std::uint32_t> value;
        // Capitals may use the full range, lower case only 1 to 39: "Chapter XL" gives forty while
        // "chapter xl" is declined. Mixed case leaves the value unset.
        if (capitalised) {
            value = canonical_value(tail);
        } else if (!tail.empty() && std::all_of(tail.begin(), tail.end(), vori::en::isAsciiLower)) {
            value = strict_value(tail);
        }
        // A heading word with an unreadable numeral ends here and is not tried as a name.
        if (!value) return std::nullopt;
        return std::string(head) + " " + number_to_words(*value);
    }
    // The numeral needs two letters or more; otherwise "Vitamin C" would be read as an ordinal of
    // 100.
    if (head.size() > 1 && capitalised && tail.size() > 1 && isCapitalisedWord(head)) {
        const std::optional<std::uint32_t> value = canonical_value(tail);
        if (!value) return std::nullopt;
        return std::string(head) + " " + ordinal::number_to_ordinal_words(*value);
    }
    return std::nullopt;
}

std::string spell_enumerators(std::string_view text) {
    // Working on code points keeps the indices in whole characters when the text holds multi-byte
    // ones.
    const std::u32string points = vori::en::codePoints(text);
    std::vector<Enumerator> found;
    std::size_t i = 0;
    while (i < points.size()) {
        if (!isRomanLetter(points[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < points.size() && isRomanLetter(points[end])) ++end;
        if (std::optional<Enumerator> enumerator = enumeratorAt(points, i, end)) found.push_back(*enumerator);
        // Jumping past the whole run keeps the matches in ascending order without overlap, which
        // the rebuilding loop relies on.
        i = end;
    }
    if (found.empty()) return std::string(text);
    if (found.size() == 1) {
        // A lone enumerator is too easily a word or a letter ("v", "x", "IV" in a title): only an
        // unambiguous lower-case one is read.
        const std::string& letters = found.front().text;
        const bool isLower = letters.front() >= 'a' && letters.front() <= 'z';
        const bool allX = std::all_of(letters.begin(), letters.end(), [](char c) { return c == 'x'; });
        // "i" and "iv" are read; "v", "x", "xx" and "IV" leave the text unchanged. With two or
        // more matches this test is skipped and all of them are read.
        const bool readable = isLower && (letters == "i" || (letters.size() >= 2 && !allX));
        if (!readable) return std::string(text);
    }
    std::string out;
    std::size_t position = 0;
    // Copies the gap before each match, then its number words: "(ii) a (iii) b" becomes "(two) a
    // (three) b".
    for (const Enumerator& enumerator : found) {
        out += vori::en::fromCodePoints(
            std::u32string_view(points).substr(position, enumerator.start - position));
        out += number_to_words(enumerator.value);
        position = enumerator.end;
    }
    out += vori::en::fromCodePoints(std::u32string_view(points).substr(position));
    return out;
}

}  // namespace vori::tn::en::roman
