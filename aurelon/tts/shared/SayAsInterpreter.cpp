/*
 * Turns a piece of text and the name of its kind into English words. interpret repairs the input
 * to valid UTF-8, normalizes the kind and hands the trimmed text to one reader. The readers
 * extract integers and build their words from a few shared pieces: cardinal, ordinalWord and
 * yearReading. The number, date, time and fraction readers give the text back when they cannot
 * parse it, while the digit readers simply drop whatever is not a digit. Nothing is shared between
 * calls but constant tables and patterns built on first use.
 */
#include "aurelon/tts/shared/SayAsInterpreter.h"

#include <array>
#include <vector>

#include "aurelon/tts/shared/SynthesisText.h"
#include "platform/foundation/Regex.h"
#include "platform/foundation/SpellOut.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace unicode = platform::foundation::unicode;
using platform::foundation::Regex;
using namespace synthesis_text;

// Indexed by the number itself; the empty first entry stands in for 0, which ordinalWord never
// looks up here.
constexpr std::array<std::string_view, 20> kOrdinalWords = {
    "",           "first",     "second",    "third",       "fourth",     "fifth",     "sixth",
    "seventh",    "eighth",    "ninth",     "tenth",       "eleventh",   "twelfth",   "thirteenth",
    "fourteenth", "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};
// Indexed by month number, 1 to 12, with an unused entry at 0.
constexpr std::array<std::string_view, 13> kMonthNames = {
    "",     "January", "February",  "March",   "April",    "May",     "June",
    "July", "August",  "September", "October", "November", "December"};
constexpr std::array<std::string_view, 10> kDigitWords = {"zero", "one", "two",   "three", "four",
                                                          "five", "six", "seven", "eight", "nine"};

// Runs of decimal digits of any script; only ASCII runs parse into date parts.
const Regex& digitPattern() {
    // Built once, on the first call; initialization of a local static is thread-safe.
    static const Regex pattern("\\d+");
    return pattern;
}
const Regex& minutePattern() {
    // Group 1 holds the digits directly before the mark, which is the group firstCount reads.
    static const Regex pattern("(\\d+)'");
    return pattern;
}
const Regex& secondPattern() {
    static const Regex pattern("(\\d+)\"");
    return pattern;
}

std::string cardinal(std::int64_t n) {
    return platform::foundation::spellOutEnglish(n);
}

// Calls visit(character) for each character of the text.
template <class Visit>
void forEachCharacter(std::string_view text, Visit&& visit) {
    // In ASCII text the only character longer than one byte is a CR LF pair, so the boundary
    // search can be skipped.
    if (isAscii(text)) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const std::size_t length =
                (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            visit(text.substr(i, length));
            // The loop's own increment adds the last step, so a CR LF pair moves i by two in all.
            i += length - 1;
        }
        return;
    }
    // Neighbouring offsets enclose one character. Comparing i + 1 with the size, instead of
    // subtracting from it, avoids unsigned wraparound on an empty list.
    const auto bounds = characterBoundaries(text);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
        visit(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
}

// The minus sign of typeset text (U+2212), which means what "-" means in front of a number.
constexpr std::string_view kMinusSign = "\u2212";

// The number characters of the text, and "-" as well when `keepMinus` (a minus sign kept as "-").
std::string numberCharacters(std::string_view text, bool keepMinus) {
    // With `keepMinus` a "-" is kept wherever it stands, not just in front: "3-4" stays "3-4", and
    // parseInteger decides whether that is a number.
    std::string kept;
    forEachCharacter(text, [&](std::string_view c) {
        if (isNumberCharacter(c) || (keepMinus && c == "-"))
            kept += c;
        else if (keepMinus && c == kMinusSign)
            kept += '-';
    });
    return kept;
}

std::string lowercasedKey(std::string_view text) {
    // Non-ASCII text needs full Unicode case mapping; the byte loop below only handles A to Z.
    if (!isAscii(text)) return unicode::lowercased(text);
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "ABC" becomes "A B C". A space in the text is a character like any other, so "A B" comes out
// with three spaces between the letters.
std::string interpretCharacters(std::string_view s) {
    std::string out;
    forEachCharacter(s, [&](std::string_view c) {
        if (!out.empty()) out += ' ';
        out += c;
    });
    return out;
}

// Whether a "." with a digit after it splits the text into a whole and a fractional part ("1.5",
// "$3.05", ".75"). Keeping only the number characters would join the two parts into another,
// larger whole number, so the integer readings decline such a text.
bool hasFractionalPart(std::string_view s) {
    // Looks at each "." in turn, because an earlier one may not be followed by a digit: "No. 1.5"
    // is recognized at its second dot, while "3." is not fractional.
    for (std::size_t at = s.find('.'); at != std::string_view::npos; at = s.find('.', at + 1))
        if (at + 1 < s.size() && s[at + 1] >= '0' && s[at + 1] <= '9') return true;
    return false;
}

// The fraction test must come before the filtering, which would lose the dot. Text that yields no
// integer is returned as it came, trimmed.
std::string interpretCardinal(std::string_view s) {
    if (hasFractionalPart(s)) return std::string(s);
    const auto value = parseInteger(numberCharacters(s, true));
    return value ? cardinal(*value) : std::string(s);
}

std::string interpretOrdinal(std::string_view s) {
    if (hasFractionalPart(s)) return std::string(s);
    // The sign is not kept, so "-3" reads like "3", as "third".
    const auto value = parseInteger(numberCharacters(s, false));
    return value ? SayAsInterpreter::ordinalWord(*value) : std::string(s);
}

// Reads four-digit years in pairs: 1900 is "nineteen hundred", 1905 "nineteen oh five", 2010
// "twenty ten". Values outside 1000 to 9999 read as plain numbers.
std::string yearReading(std::int64_t value) {
    // A whole thousand reads as a number: "one thousand", not "ten hundred".
    if (value < 1000 || value > 9999 || value % 1000 == 0) return cardinal(value);
    const std::int64_t hi = value / 100;
    const std::int64_t lo = value % 100;
    if (lo == 0) return cardinal(hi) + " hundred";
    // Must precede the general rules, which would turn 2005 into "twenty oh five" instead of "two
    // thousand five".
    if (value >= 2001 && value <= 2009) return "two thousand " + cardinal(lo);
    if (lo >= 10) return cardinal(hi) + " " + cardinal(lo);
    return cardinal(hi) + " oh " + cardinal(lo);
}

// Parses the trimmed text but falls back to the untrimmed content, unlike the other readers.
std::string interpretYear(std::string_view s, std::string_view content) {
    if (hasFractionalPart(s)) return std::string(content);
    const auto value = parseInteger(numberCharacters(s, false));
    return value ? yearReading(*value) : std::string(content);
}

std::string interpretDigits(std::string_view s) {
    std::string out;
    forEachCharacter(s, [&](std::string_view c) {
        // Only single-byte ASCII digits pass, which also keeps the table index within 0 to 9. Text
        // without such digits gives an empty string, not the text itself.
        if (c.size() != 1 || c[0] < '0' || c[0] > '9') return;
        if (!out.empty()) out += ' ';
        out += kDigitWords[static_cast<std::size_t>(c[0] - '0')];
    });
    return out;
}

std::string interpretTelephone(std::string_view s) {
    // interpretDigits filters again, so number characters other than ASCII digits are dropped as
    // well: "555-0100" reads "five five five zero one zero zero".
    return interpretDigits(numberCharacters(s, false));
}

// Takes the integers in the order they stood in the text; `format` says what each one is. An empty
// result means that there are too few integers or that the month is out of range. Days and years
// are not range-checked, and surplus integers are ignored.
std::string formatDate(const std::vector<std::int64_t>& k, std::string_view format) {
    auto month = [](std::int64_t m) {
        return m >= 1 && m <= 12 ? kMonthNames[static_cast<std::size_t>(m)] : "";
    };
    auto ord = [](std::int64_t n) { return SayAsInterpreter::ordinalWord(n); };
    auto words = [](std::initializer_list<std::string> parts) {
        std::string out;
        for (const auto& part : parts) {
            if (!out.empty()) out += ' ';
            out += part;
        }
        return out;
    };
    // True when at least `count` integers exist and those at the `months` positions lie in 1 to
    // 12. The size test comes first so that indexing k is valid here and in the words built after
    // it.
    auto needs = [&](std::size_t count, std::initializer_list<std::size_t> months) {
        if (k.size() < count) return false;
        for (std::size_t i : months)
            if (k[i] < 1 || k[i] > 12) return false;
        return true;
    };
    // The integers 4, 7, 1905 read "fourth July nineteen oh five".
    if (format == "dmy")
        return needs(3, {1}) ? words({ord(k[0]), std::string(month(k[1])), yearReading(k[2])}) : "";
    if (format == "ymd")
        return needs(3, {1}) ? words({yearReading(k[0]), std::string(month(k[1])), ord(k[2])}) : "";
    if (format == "md") return needs(2, {0}) ? words({std::string(month(k[0])), ord(k[1])}) : "";
    if (format == "dm") return needs(2, {1}) ? words({ord(k[0]), std::string(month(k[1]))}) : "";
    if (format == "y") return needs(1, {}) ? yearReading(k[0]) : "";
    if (format == "m") return needs(1, {0}) ? std::string(month(k[0])) : "";
    if (format == "d") return needs(1, {}) ? ord(k[0]) : "";
    // Handles "mdy" and every format not matched above: 7, 4, 1905 reads "July fourth nineteen oh
    // five".
    return needs(3, {0}) ? words({std::string(month(k[0])), ord(k[1]), yearReading(k[2])}) : "";
}

std::string interpretDate(std::string_view s, std::optional<std::string_view> format) {
    std::vector<std::int64_t> components;
    // Whatever separates the digit runs is ignored, so a "-" never makes a component negative. A
    // run that does not parse is skipped, and the later ones move up a place.
    for (const auto& match : digitPattern().matches(s))
        if (const auto value = parseInteger(match.str())) components.push_back(*value);
    if (components.empty()) return std::string(s);
    // Without a format the order is month, day, year. An empty result sends the original text back
    // to the caller.
    const std::string words = formatDate(components, format ? lowercasedKey(*format) : std::string("mdy"));
    return words.empty() ? std::string(s) : words;
}

std::string interpretClockTime(std::string_view s) {
    std::vector<std::int64_t> parts;
    for (const std::string_view piece : splitDroppingEmpty(s, ':'))
        if (const auto value = parseInteger(trimSpacesAndTabs(piece))) parts.push_back(*value);
    // Pieces that did not parse were skipped above, so this also catches text with a colon but
    // fewer than two integers. A third part, such as seconds, is ignored.
    if (parts.size() < 2) return std::string(s);
    const std::int64_t h = parts[0];
    const std::int64_t m = parts[1];
    // "3:00" reads "three o'clock", "3:05" reads "three oh five" and "3:30" goes to the last line.
    if (m == 0) return cardinal(h) + " o'clock";
    if (m >= 1 && m <= 9) return cardinal(h) + " oh " + cardinal(m);
    return cardinal(h) + " " + cardinal(m);
}

// Returns 0 both when nothing matches and when the digits do not parse; interpretDuration leaves
// out such a part.
std::int64_t firstCount(const Regex& pattern, std::string_view s) {
    const auto match = pattern.firstMatch(s);
    if (!match) return 0;
    return parseInteger(match->str(1)).value_or(0);
}

// Minutes come first whatever their order in the text: 5'30" reads "five minutes thirty seconds",
// and 0'30" just "thirty seconds".
std::string interpretDuration(std::string_view s) {
    std::string out;
    auto part = [&out](std::int64_t count, std::string_view unit) {
        if (count < 1) return;
        if (!out.empty()) out += ' ';
        out += cardinal(count);
        out += ' ';
        out += unit;
        if (count != 1) out += 's';
    };
    part(firstCount(minutePattern(), s), "minute");
    part(firstCount(secondPattern(), s), "second");
    return out.empty() ? std::string(s) : out;
}

std::string interpretTime(std::string_view s) {
    // Tested before the colon, so text holding both a quote mark and a colon is read as a
    // duration.
    if (s.find('\'') != std::string_view::npos || s.find('"') != std::string_view::npos)
        return interpretDuration(s);
    if (s.find(':') != std::string_view::npos) return interpretClockTime(s);
    return std::string(s);
}

std::string spellFraction(std::int64_t n, std::int64_t d) {
    // A numerator of one or minus one takes the singular: "minus one half", not "minus one halves".
    const bool single = n == 1 || n == -1;
    const std::string count = cardinal(n);
    // 4, 2 and 1 are handled apart because ordinalWord would give "fourth", "second" and "first".
    // Other denominators use the ordinal: 2 over 3 is "two thirds", 5 over 8 "five eighths".
    if (d == 4) return count + (single ? " quarter" : " quarters");
    if (d == 2) return count + (single ? " half" : " halves");
    // "one whole", "three wholes": "first" is no denominator.
    if (d == 1) return count + (single ? " whole" : " wholes");
    return count + " " + SayAsInterpreter::ordinalWord(d) + (single ? "" : "s");
}

// Needs exactly two non-empty pieces, so "/2" and "1/2/3" are refused, as is a denominator below
// 1. The numerator may be zero or negative.
std::optional<std::string> parseFractionPart(std::string_view p) {
    const auto pieces = splitDroppingEmpty(p, '/');
    if (pieces.size() != 2) return std::nullopt;
    const auto n = parseInteger(trimSpacesAndTabs(pieces[0]));
    const auto d = parseInteger(trimSpacesAndTabs(pieces[1]));
    if (!n || !d || *d < 1) return std::nullopt;
    return spellFraction(*n, *d);
}

std::string interpretFraction(std::string_view s) {
    // Treating "+" as a space lets "1+1/2" and "1 1/2" take the same path, both reading "one and
    // one half".
    std::string spaced(s);
    for (char& c : spaced)
        if (c == '+') c = ' ';
    const auto pieces = splitDroppingEmpty(spaced, ' ');
    if (pieces.size() == 2) {
        const auto whole = parseInteger(pieces[0]);
        if (whole) {
            if (auto words = parseFractionPart(pieces[1])) return cardinal(*whole) + " and " + *words;
        }
    }
    // Parses the original text again, for a plain fraction or one with spaces around its slash. "1
    // / 2" splits into three pieces above, so it is read here, as "one half".
    return parseFractionPart(s).value_or(std::string(s));
}

bool endsWith(std::string_view text, std::string_view ending) {
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the ending.
    return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

}  // namespace

std::string SayAsInterpreter::interpret(std::string_view rawContent, std::string_view rawInterpretAs,
                                        std::optional<std::string_view> rawFormat) {
    // Repaired before any reader steps through the text character by character. `key` and `s`
    // below are views into these local strings, which therefore have to live until the reader
    // returns.
    const std::string content = unicode::validUtf8(rawContent);
    const std::string interpretAs = unicode::validUtf8(rawInterpretAs);
    std::optional<std::string> format;
    if (rawFormat) format = unicode::validUtf8(*rawFormat);

    // Lowercasing and trimming let " Spell-Out " match "spell-out".
    const std::string lowered = lowercasedKey(interpretAs);
    const std::string_view key = trimSpacesAndTabs(lowered);
    const std::string_view s = trimSpacesAndTabs(content);
    if (key == "characters" || key == "spell-out") return interpretCharacters(s);
    if (key == "cardinal" || key == "number") return interpretCardinal(s);
    if (key == "ordinal") return interpretOrdinal(s);
    if (key == "year") return interpretYear(s, content);
    if (key == "digits") return interpretDigits(s);
    // Only dates use the format; for the other kinds it is ignored.
    if (key == "date") return interpretDate(s, format);
    if (key == "time") return interpretTime(s);
    if (key == "telephone") return interpretTelephone(s);
    if (key == "fraction") return interpretFraction(s);
    // An unknown kind returns the repaired content with its outer spaces kept.
    return content;
}

// Numbers outside 1 to 19 are spelled as cardinals first and then get their ending changed: 20
// goes from "twenty" to "twentieth", 0 from "zero" to "zeroth".
std::string SayAsInterpreter::ordinalWord(std::int64_t n) {
    if (n >= 1 && n <= 19) return std::string(kOrdinalWords[static_cast<std::size_t>(n)]);
    return addOrdinalSuffix(cardinal(n), n);
}

// Changes only the last word. `number` picks the rule and `words` must end as that rule expects;
// otherwise plain "th" is added.
std::string SayAsInterpreter::addOrdinalSuffix(std::string_view words, std::int64_t number) {
    std::string w(words);
    // Leaves w untouched and returns false when the ending differs, so calls can be chained until
    // one applies.
    auto replaceEnding = [&w](std::string_view ending, std::string_view with) {
        if (!endsWith(w, ending)) return false;
        w.replace(w.size() - ending.size(), ending.size(), with);
        return true;
    };
    // The remainders keep the sign of the number, so negative numbers match no rule below.
    const std::int64_t lastTwo = number % 100;
    // Must run before the last-digit rules: 112 ends in "twelve", which those would turn into
    // "twelveth".
    if (lastTwo == 11 || lastTwo == 12 || lastTwo == 13) {
        if (replaceEnding("eleven", "eleventh") || replaceEnding("twelve", "twelfth") ||
            replaceEnding("thirteen", "thirteenth"))
            return w;
    }
    // The last digit alone is not enough, so each case also checks the word: 115 has the digit 5
    // but ends in "fifteen", not "five", and falls through to "fifteenth".
    switch (number % 10) {
        case 0:
            // Covers the tens, such as "thirty" to "thirtieth". 100 ends in "hundred", so it takes
            // the plain "th" below.
            if (replaceEnding("y", "ieth")) return w;
            break;
        case 1:
            if (replaceEnding("one", "first")) return w;
            break;
        case 2:
            if (replaceEnding("two", "second")) return w;
            break;
        case 3:
            if (replaceEnding("three", "third")) return w;
            break;
        case 5:
            if (replaceEnding("five", "fifth")) return w;
            break;
        case 8:
            // Appending "th" would double the t.
            if (replaceEnding("eight", "eighth")) return w;
            break;
        case 9:
            if (replaceEnding("nine", "ninth")) return w;
            break;
        default:
            break;
    }
    // Reached by regular endings, such as "four", "six", "seven" and "hundred".
    return w + "th";
}

}  // namespace aurelon
