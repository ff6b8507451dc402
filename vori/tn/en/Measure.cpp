/*
 * Reads a quantity with a unit by trying four forms in turn: a decimal with a suffix, two sides
 * with an area or volume unit, a number with a unit, and a "per" form split at a slash. The first
 * form that gives words wins, and the text declines when none does. The number-and-unit form and
 * unit_info share one table of units, built on first use and constant afterwards. The "per" form
 * calls parse again for the part before the slash, which holds no further slash, so the recursion
 * stops after one level.
 */
#include "vori/tn/en/Measure.h"

#include "vori/tn/en/NumberWords.h"
#include "vori/tn/en/TextUtil.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

namespace vori::tn::en::measure {

using vori::en::UInt128;

namespace {

// The table is a function-local static, so it is built once, on the first call, and the language
// makes that safe across threads. Keys and spoken forms are views of string literals, which is why
// they stay valid after the temporary rows are gone. A new row must also use text that lives as
// long as the program.
const std::unordered_map<std::string_view, UnitInfo>& units() {
    static const std::unordered_map<std::string_view, UnitInfo> kUnits = [] {
        struct Row {
            // Spellings that share one reading, such as "h", "hr" and "hrs". Case matters: "C" is
            // a key and "c" is not.
            std::vector<std::string_view> keys;
            UnitInfo info;
        };
        const std::vector<Row> rows = {
            {{"mm"}, {"millimeter", "millimeters"}},
            {{"cm"}, {"centimeter", "centimeters"}},
            {{"m"}, {"meter", "meters"}},
            {{"km"}, {"kilometer", "kilometers"}},
            {{"in"}, {"inch", "inches"}},
            {{"ft"}, {"foot", "feet"}},
            {{"yd"}, {"yard", "yards"}},
            {{"mi"}, {"mile", "miles"}},
            {{"mg"}, {"milligram", "milligrams"}},
            {{"g"}, {"gram", "grams"}},
            {{"kg"}, {"kilogram", "kilograms"}},
            {{"lb", "lbs"}, {"pound", "pounds"}},
            {{"oz"}, {"ounce", "ounces"}},
            {{"t"}, {"ton", "tons"}},
            {{"ml"}, {"milliliter", "milliliters"}},
            {{"l", "L"}, {"liter", "liters"}},
            {{"gal"}, {"gallon", "gallons"}},
            {{"km/h", "kmh", "kph"}, {"kilometer per hour", "kilometers per hour"}},
            {{"mph"}, {"mile per hour", "miles per hour"}},
            {{"m/s"}, {"meter per second", "meters per second"}},
            {{"mbps"}, {"megabit per second", "megabits per second"}},
            {{"gbps"}, {"gigabit per second", "gigabits per second"}},
            {{"kbps"}, {"kilobit per second", "kilobits per second"}},
            {{"s", "sec"}, {"second", "seconds"}},
            {{"min"}, {"minute", "minutes"}},
            {{"h", "hr", "hrs"}, {"hour", "hours"}},
            {{"\u00B0"}, {"degree", "degrees"}},
            {{"\u00B0C", "C"}, {"degree Celsius", "degrees Celsius"}},
            {{"\u00B0F", "F"}, {"degree Fahrenheit", "degrees Fahrenheit"}},
            {{"\u00B0K"}, {"kelvin", "kelvin"}},
            {{"KB"}, {"kilobyte", "kilobytes"}},
            {{"MB"}, {"megabyte", "megabytes"}},
            {{"GB"}, {"gigabyte", "gigabytes"}},
            {{"TB"}, {"terabyte", "terabytes"}},
            {{"sq ft"}, {"square foot", "square feet"}},
            {{"sq m"}, {"square meter", "square meters"}},
            {{"sq km"}, {"square kilometer", "square kilometers"}},
            {{"mm\u00B3"}, {"cubic millimeter", "cubic millimeters"}},
            {{"cm\u00B3"}, {"cubic centimeter", "cubic centimeters"}},
            {{"m\u00B3"}, {"cubic meter", "cubic meters"}},
            {{"km\u00B3"}, {"cubic kilometer", "cubic kilometers"}},
            {{"Hz"}, {"hertz", "hertz"}},
            {{"kHz"}, {"kilohertz", "kilohertz"}},
            {{"MHz"}, {"megahertz", "megahertz"}},
            {{"GHz"}, {"gigahertz", "gigahertz"}},
            {{"psi"}, {"p s i", "p s i"}},
            {{"atm"}, {"atmosphere", "atmospheres"}},
            {{"%"}, {"percent", "percent"}},
        };
        std::unordered_map<std::string_view, UnitInfo> map;
        for (const Row& row : rows) {
            // emplace keeps an entry that already exists, so if two rows held the same key, the
            // earlier row would win.
            for (std::string_view key : row.keys) map.emplace(key, row.info);
        }
        return map;
    }();
    return kUnits;
}

// Used for the two-sided form alone. It has no singular because the unit follows two numbers: "1x1
// m2" gives "one by one square meters".
struct AreaUnit {
    std::string_view text;
    std::string_view spoken;
};

constexpr std::array<AreaUnit, 12> kAreaUnits = {{
    {"m2", "square meters"},
    {"m\u00B2", "square meters"},
    {"m3", "cubic meters"},
    {"m\u00B3", "cubic meters"},
    {"km2", "square kilometers"},
    {"km\u00B2", "square kilometers"},
    {"cm2", "square centimeters"},
    {"cm\u00B2", "square centimeters"},
    {"mm2", "square millimeters"},
    {"mm\u00B2", "square millimeters"},
    {"ft2", "square feet"},
    {"km3", "cubic kilometers"},
}};

// Kept in lower case, since the word from the text is lowered before the comparison.
constexpr std::array<std::string_view, 4> kScaleWords = {"thousand", "million", "billion", "trillion"};

// Accepts unsigned digits alone, so callers strip commas first where they allow them. A value of
// 2^128 or more gives no result.
std::optional<UInt128> wholeNumber(std::string_view text) {
    if (!vori::en::allDigits(text)) return std::nullopt;
    return vori::en::parseU128(text);
}

// "2.5-inch", "1.5x".
std::optional<std::string> parseDecimalWithSuffix(std::string_view text) {
    // The caller must pass non-empty text, because text.back() is read below. The first dash
    // splits the text: "2.5-inch" gives "2.5" and "inch". With a leading minus the number part is
    // empty, has no point and declines, which leaves "-5 km" to a later form.
    std::string_view numberPart;
    std::string suffix;
    const std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        numberPart = text.substr(0, dash);
        suffix = std::string(text.substr(dash + 1));
    } else if (text.back() == 'x' || text.back() == 'X') {
        numberPart = text.substr(0, text.size() - 1);
        suffix = "x";
    } else {
        return std::nullopt;
    }
    // The suffix is spoken as written and is not looked up as a unit, hence "two point five inch"
    // with no plural. It must be letters throughout.
    if (!vori::en::allLetters(suffix)) return std::nullopt;
    const std::size_t point = numberPart.find('.');
    // The point is required here, so "2-inch" and "2x" are not read by this form.
    if (point == std::string_view::npos) return std::nullopt;
    const std::string_view fraction = numberPart.substr(point + 1);
    if (!vori::en::allDigits(fraction)) return std::nullopt;
    const std::optional<UInt128> whole = wholeNumber(strip_commas(numberPart.substr(0, point)));
    if (!whole) return std::nullopt;
    // The whole part is read as a number and the fraction digit by digit, so "2.25-inch" gives
    // "two point two five inch".
    return number_to_words_and(*whole) + " point " + spell_digits(fraction) + " " + suffix;
}

// "3x4 m2": an area or volume given by its two sides.
std::optional<std::string> parseDimension(std::string_view text) {
    // The split is at the first space, so the sides must be written together. "3 x 4 m2" yields
    // the unit text "x 4 m2", which matches nothing.
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view numberPart = text.substr(0, space);
    const std::string_view unitText = text.substr(space + 1);
    const auto unit = std::find_if(kAreaUnits.begin(), kAreaUnits.end(),
                                   [&](const AreaUnit& area) { return area.text == unitText; });
    if (unit == kAreaUnits.end()) return std::nullopt;
    const std::size_t times = numberPart.find_first_of("xX");
    if (times == std::string_view::npos) return std::nullopt;
    // Commas are not stripped from the sides, so "1,000x2 m2" declines.
    const std::optional<UInt128> left = wholeNumber(numberPart.substr(0, times));
    const std::optional<UInt128> right = wholeNumber(numberPart.substr(times + 1));
    if (!left || !right) return std::nullopt;
    return number_to_words_and(*left) + " by " + number_to_words_and(*right) + " " +
           std::string(unit->spoken);
}

// Reads the text before one matching key as the number. The text must end with key, or the length
// subtraction would wrap around. No result means only that this key doesn't fit, and
// parseNumberAndUnit then goes on to the next shorter one.
std::optional<std::string> readCandidate(std::string_view text, std::string_view key, const UnitInfo& unit) {
    std::string_view number = vori::en::trim(text.substr(0, text.size() - key.size()));
    // Happens when the text is the unit alone, as with "km".
    if (number.empty()) return std::nullopt;
    // "1990 s" is a decade, not a duration.
    if (key == "s" && number.size() == 4 && vori::en::allDigits(number) && (number[3] == '0')) {
        return std::nullopt;
    }

    if (vori::en::containsWhitespace(number)) {
        std::size_t end = number.size();
        std::size_t wordStart = end;
        // Walks back one code point at a time to the start of the last word, so a multi-byte space
        // is recognised whole. For "2 million", wordStart ends at 2.
        while (wordStart > 0) {
            std::size_t previous = wordStart;
            if (vori::en::isWhitespace(vori::en::decodePrevious(number, previous))) break;
            wordStart = previous;
        }
        const std::string scale = vori::en::asciiLower(number.substr(wordStart));
        if (std::find(kScaleWords.begin(), kScaleWords.end(), scale) != kScaleWords.end()) {
            // Steps back over the one whitespace character before the scale word, leaving "2" from
            // "2 million". What remains must be an unsigned whole number, so "2.5 million km"
            // declines.
            std::size_t spaceStart = wordStart;
            vori::en::decodePrevious(number, spaceStart);
            const std::optional<UInt128> value = wholeNumber(strip_commas(number.substr(0, spaceStart)));
            if (!value) return std::nullopt;
            // The plural follows whatever the count: "1 million km" gives "one million
            // kilometers".
            return number_to_words_and(*value) + " " + scale + " " + std::string(unit.plural);
        }
    }

    bool negative = false;
    // The sign is taken off before the value is read, so "-1 km" still compares equal to 1 below
    // and gets the singular. Trimming again lets "- 5 km" through.
    if (number.front() == '-') {
        negative = true;
        number = vori::en::trim(number.substr(1));
    }
    const std::string digits = strip_commas(number);
    // Refuses what is left of other forms, such as "+5", "3x4" or "1 000" with its inner space.
    // The empty test covers a lone "-", for which all_of would be true.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                       [](char c) { return vori::en::isAsciiDigit(c) || c == '.'; })) {
        return std::nullopt;
    }
    const std::string sign = negative ? "minus " : "";
    if (vori::en::contains(digits, '.')) {
        const std::vector<std::string_view> pieces = vori::en::split(digits, ".");
        // A point needs digits after it: "5. km" is not a decimal.
        if (pieces.size() != 2 || pieces[1].empty()) return std::nullopt;
        // Stays zero when nothing stands before the point, so ".5 km" gives "zero point five
        // kilometers". The whole part of a decimal is limited to 64 signed bits, whereas a number
        // without a point may use 128 bits.
        std::int64_t whole = 0;
        if (!pieces[0].empty()) {
            const std::optional<std::int64_t> value = vori::en::parseI64(pieces[0]);
            if (!value) return std::nullopt;
            whole = *value;
        }
        // A decimal takes the plural even when its value is one: "1.0 km" gives "one point zero
        // kilometers".
        return sign + number_to_words_and(static_cast<UInt128>(whole)) + " point " + spell_digits(pieces[1]) +
               " " + std::string(unit.plural);
    }
    const std::optional<UInt128> value = vori::en::parseU128(digits);
    if (!value) return std::nullopt;
    return sign + number_to_words_and(*value) + " " + std::string(*value == 1 ? unit.singular : unit.plural);
}

// Collects the keys that end the text and tries them from longest to shortest, returning the first
// reading.
std::optional<std::string> parseNumberAndUnit(std::string_view text) {
    std::vector<std::pair<std::string_view, UnitInfo>> candidates;
    for (const auto& [key, info] : units()) {
        if (!text.ends_with(key)) continue;
        // A key must follow a space or a digit, so that "g" is not found inside "5kg". A
        // one-letter key needs the space: "5 m" is read and "5m" is not. "%" is one character but
        // no letter, so "100%" passes. A key that fills the whole text has no character before it
        // and is turned down later for lack of a number.
        if (key.size() < text.size()) {
            const char before = text[text.size() - key.size() - 1];
            const bool oneLetterKey = key.size() == 1 && vori::en::isAsciiLetter(key[0]);
            if (before != ' ' && (oneLetterKey || !vori::en::isAsciiDigit(before))) continue;
        }
        candidates.emplace_back(key, info);
    }
    // The map has no fixed order, so sorting is what puts "sq ft" ahead of "ft" for "5 sq ft". Two
    // different keys of equal length can't both end the same text, so there are no ties.
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [key, info] : candidates) {
        if (std::optional<std::string> spoken = readCandidate(text, key, info)) return spoken;
    }
    return std::nullopt;
}

// "5 km/s", "100/s".
std::optional<std::string> parsePer(std::string_view text) {
    // Splits at the first slash. For "5 km/s" the left side is "5 km" and the right side is "s",
    // which must be a key of the unit table.
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view left = vori::en::trim(text.substr(0, slash));
    const std::string_view right = vori::en::trim(text.substr(slash + 1));
    const std::optional<UnitInfo> unit = unit_info(right);
    if (!unit) return std::nullopt;
    std::optional<std::string> reading = parse(left);
    if (!reading) {
        // Reached when the left side has no unit of its own, as in "100/s". Only a whole number is
        // accepted then, with commas allowed.
        const std::optional<UInt128> value = wholeNumber(strip_commas(left));
        if (!value) return std::nullopt;
        reading = number_to_words_and(*value);
    }
    // The unit after "per" is singular whatever the count: "one hundred per second".
    return *reading + " per " + std::string(unit->singular);
}

}  // namespace

// An exact, case-sensitive lookup without trimming. The result is a copy whose views point at
// literals, so a caller may keep it.
std::optional<UnitInfo> unit_info(std::string_view key) {
    const auto it = units().find(key);
    if (it == units().end()) return std::nullopt;
    return it->second;
}

// Comma positions are not checked: "1,234,5" becomes "12345". Signs, points and spaces are kept.
std::string strip_commas(std::string_view text) {
    return vori::en::replaceAll(text, ",", "");
}

std::optional<std::string> parse(std::string_view input) {
    const std::string_view text = vori::en::trim(input);
    // Must come before the first form, which reads the last character of the text.
    if (text.empty()) return std::nullopt;
    if (std::optional<std::string> spoken = parseDecimalWithSuffix(text)) return spoken;
    if (std::optional<std::string> spoken = parseDimension(text)) return spoken;
    if (std::optional<std::string> spoken = parseNumberAndUnit(text)) return spoken;
    // Units that contain a slash, such as "km/h", have had their chance as whole keys by now. Only
    // combinations absent from the table, such as "km/s", depend on this split.
    return parsePer(text);
}

}  // namespace vori::tn::en::measure
