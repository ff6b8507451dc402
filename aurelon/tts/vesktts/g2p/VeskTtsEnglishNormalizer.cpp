/*
 * Rewrites English text so that symbols, abbreviations and digits become words that can be spoken.
 * It offers three separate passes: punctuation mapping, abbreviation expansion and number reading.
 * The number pass is a chain of regex replacements in which each step works on the output of the
 * one before; the early ones may leave digits behind on purpose, and the last turns the remaining
 * ASCII digit runs into words. Tables and compiled patterns are shared and constant. Digit runs
 * too long for 64 bits are read digit by digit instead of failing.
 */
#include "aurelon/tts/vesktts/g2p/VeskTtsEnglishNormalizer.h"

#include <array>
#include <charconv>
#include <optional>

#include "platform/foundation/Regex.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

using platform::foundation::Regex;

constexpr std::array<std::string_view, 20> kOnes{"zero",    "one",     "two",       "three",    "four",
                                                 "five",    "six",     "seven",     "eight",    "nine",
                                                 "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                                 "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit; the first two are empty because numbers up to 19 come from kOnes.
constexpr std::array<std::string_view, 10> kTens{"",      "",      "twenty",  "thirty", "forty",
                                                 "fifty", "sixty", "seventy", "eighty", "ninety"};
// Must run from largest to smallest: cardinal takes each scale out of the number and hands the
// remainder to the next.
constexpr std::array<std::pair<std::uint64_t, std::string_view>, 4> kScales{{
    {1'000'000'000'000ULL, "trillion"},
    {1'000'000'000ULL, "billion"},
    {1'000'000ULL, "million"},
    {1'000ULL, "thousand"},
}};
// Matched against the last word of a number only, so "one" also serves "twenty-one".
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kIrregularOrdinals{{
    {"one", "first"},
    {"two", "second"},
    {"three", "third"},
    {"five", "fifth"},
    {"eight", "eighth"},
    {"nine", "ninth"},
    {"twelve", "twelfth"},
}};

// Applied from top to bottom, each over the result of the last. "..." has to follow the full-width
// stop: three of those first become "..." and then a single ellipsis.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kPunctuations{{
    {"\xEF\xBC\x8C", ","},                                     // ，
    {"\xE3\x80\x82", "."},                                     // 。
    {"\xEF\xBC\x81", "!"},                                     // ！
    {"\xEF\xBC\x9F", "?"},                                     // ？
    {"\xEF\xBC\x9B", ";"},                                     // ；
    {"\xEF\xBC\x9A", ":"},                                     // ：
    {"\xE3\x80\x81", ","},                                     // 、
    {"\xE2\x80\x98", "'"},                                     // ‘
    {"\xE2\x80\x9C", "\""},                                    // “
    {"\xE2\x80\x9D", "\""},                                    // ”
    {"\xE2\x80\x99", "'"},                                     // ’
    {"\xE2\x8B\xAF", "\xE2\x80\xA6"},                          // ⋯ → …
    {"\xC2\xB7\xC2\xB7\xC2\xB7", "\xE2\x80\xA6"},              // ··· → …
    {"\xE3\x83\xBB\xE3\x83\xBB\xE3\x83\xBB", "\xE2\x80\xA6"},  // ・・・ → …
    {"...", "\xE2\x80\xA6"},
}};

// Keys are matched as whole words in either case, so "dr" does not touch "drs" and the order of
// the entries does not matter.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kAbbreviations{{
    {"mrs", "misess"},   {"mr", "mister"},    {"dr", "doctor"},     {"st", "saint"},
    {"co", "company"},   {"jr", "junior"},    {"maj", "major"},     {"gen", "general"},
    {"drs", "doctors"},  {"rev", "reverend"}, {"lt", "lieutenant"}, {"hon", "honorable"},
    {"sgt", "sergeant"}, {"capt", "captain"}, {"esq", "esquire"},   {"ltd", "limited"},
    {"col", "colonel"},  {"ft", "fort"},      {"etc", "et cetera"}, {"btw", "by the way"},
}};

// Plain decimal, the whole text or nothing (a run longer than 64 bits holds is nothing).
std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::int64_t value = 0;
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // is compared too; otherwise "1,2" would read as 1.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Below 1000 the words are joined by spaces and hyphens; above, the pieces are joined by commas.
// 1234567 gives "one million, two hundred thirty-four thousand, five hundred sixty-seven". Zero
// yields "zero" only when it is the whole number, as the callers within skip zero remainders.
std::string cardinal(std::uint64_t n) {
    if (n <= 19) return std::string(kOnes[n]);
    if (n <= 99) {
        std::string words(kTens[n / 10]);
        if (n % 10 != 0) (words += '-') += kOnes[n % 10];
        return words;
    }
    if (n <= 999) {
        std::string words = std::string(kOnes[n / 100]) + " hundred";
        if (n % 100 != 0) words += " " + cardinal(n % 100);
        return words;
    }
    std::string words;
    const auto addPiece = [&words](const std::string& piece) {
        if (!words.empty()) words += ", ";
        words += piece;
    };
    for (const auto& [value, name] : kScales) {
        if (n >= value) {
            // The count recurses because above the top scale it can itself exceed 999: 10^15
            // becomes "one thousand trillion".
            addPiece(cardinal(n / value) + " " + std::string(name));
            n %= value;
        }
    }
    if (n > 0) addPiece(cardinal(n));
    return words;
}

// A run of digits that no integer holds, read one digit at a time.
std::string digitByDigit(std::string_view digits) {
    std::string words;
    for (char digit : digits) {
        if (!words.empty()) words += ' ';
        words += kOnes[static_cast<std::size_t>(digit - '0')];
    }
    return words;
}

// Requires one to three digits, then groups of a comma and exactly three digits. "1,234,567" has
// commas at 1 and 5 and passes; "12,34" fails because fewer than four characters remain from its
// comma. Text without a comma passes as it is. The caller's pattern guarantees digits and commas
// only.
bool isThousandsGrouping(std::string_view number) {
    const std::size_t firstComma = number.find(',');
    if (firstComma == std::string_view::npos) return true;
    if (firstComma == 0 || firstComma > 3) return false;
    for (std::size_t at = firstComma; at < number.size(); at += 4) {
        if (number[at] != ',' || number.size() - at < 4) return false;
        for (std::size_t digit = at + 1; digit < at + 4; ++digit) {
            if (number[digit] == ',') return false;
        }
    }
    return true;
}

std::string withoutCommas(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != ',') out += c;
    }
    return out;
}

// Numbers from 1001 to 2999 are read the way years are: 1984 is "nineteen eighty-four", 1905
// "nineteen oh five", 1900 "nineteen hundred". The spaces around the result keep the words apart
// from letters that touch the digits, so runs of spaces can occur in the output.
std::string expandNumber(std::int64_t n) {
    if (n >= 1001 && n <= 2999) {
        // 2000 to 2009 are taken out first, as the split below would give "twenty hundred" and
        // "twenty oh five".
        if (n == 2000) return " two thousand ";
        if (n >= 2001 && n <= 2009)
            return " two thousand " + cardinal(static_cast<std::uint64_t>(n % 100)) + " ";
        const auto h = static_cast<std::uint64_t>(n / 100);
        const auto r = static_cast<std::uint64_t>(n % 100);
        if (r == 0) return " " + cardinal(h) + " hundred ";
        if (r <= 9) return " " + cardinal(h) + " oh " + cardinal(r) + " ";
        return " " + cardinal(h) + " " + cardinal(r) + " ";
    }
    return " " + VeskTtsEnglishNormalizer::cardinalWords(n) + " ";
}

// Leaves amounts as digits with units and lets the later number steps read them. "1.5" becomes " 1
// dollar, 50 cents ", ".05" becomes " 5 cents ", and "1.555" becomes " 1.555 dollars ", which the
// decimal step then picks up.
std::string expandDollars(std::string_view amount) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t point = amount.find('.', start);
        pieces.push_back(amount.substr(start, point == std::string_view::npos ? point : point - start));
        if (point == std::string_view::npos) break;
        start = point + 1;
    }
    const std::string asDollars = " " + std::string(amount) + " dollars ";
    // Two or more points, as in "1.2.3", make no amount of dollars and cents, so the text is kept
    // and just the unit is added.
    if (pieces.size() >= 3) return asDollars;
    std::int64_t dollars = 0;
    if (!pieces[0].empty()) {
        const auto parsed = parseInteger(pieces[0]);
        // Digits that no integer holds are read one by one later on, rather than as zero.
        if (!parsed) return asDollars;
        dollars = *parsed;
    }
    std::int64_t cents = 0;
    if (pieces.size() == 2) {
        const std::string_view fraction = pieces[1];
        // Cents are the first two digits after the point ($1.5 is one dollar, fifty cents); a longer
        // fraction is read as a decimal number of dollars.
        if (fraction.size() > 2) return asDollars;
        cents = parseInteger(fraction).value_or(0);
        // A single digit counts tenths, so 5 becomes 50; "05" has two digits and stays 5.
        if (fraction.size() == 1) cents *= 10;
    }
    const std::string dollarUnit = dollars == 1 ? "dollar" : "dollars";
    const std::string centUnit = cents == 1 ? "cent" : "cents";
    if (dollars != 0 && cents != 0) {
        return " " + std::to_string(dollars) + " " + dollarUnit + ", " + std::to_string(cents) + " " +
               centUnit + " ";
    }
    if (dollars != 0) return " " + std::to_string(dollars) + " " + dollarUnit + " ";
    if (cents != 0) return " " + std::to_string(cents) + " " + centUnit + " ";
    return " zero dollars ";
}

// Yields words, so the later digit patterns find nothing left to change in them: 3/4 is "three
// quarters", 5/2 "five halves", 2/3 "two thirds".
std::optional<std::string> expandFraction(std::string_view numeratorText, std::string_view denominatorText) {
    const auto numerator = parseInteger(numeratorText);
    const auto denominator = parseInteger(denominatorText);
    // A part that no integer holds leaves the fraction as written; its digits are read one by one.
    if (!numerator || !denominator) return std::nullopt;
    const std::int64_t a = *numerator;
    const std::int64_t b = *denominator;
    if (a == 1 && b == 2) return " one half ";
    if (a == 1 && b == 4) return " one quarter ";
    const std::string count = VeskTtsEnglishNormalizer::cardinalWords(a);
    if (b == 4) return " " + count + " quarters ";
    if (b == 2) return " " + count + " halves ";
    // Only the last word of the denominator changes: 32 is "thirty-two", then "thirty-second".
    std::string ordinal = VeskTtsEnglishNormalizer::ordinalize(VeskTtsEnglishNormalizer::cardinalWords(b));
    if (a != 1) ordinal += 's';  // two thirds, three eighths
    return " " + count + " " + ordinal + " ";
}

// Replaces from left to right without searching the inserted text again. `from` must not be empty,
// since the search advances by its length.
std::string replaceText(std::string_view text, std::string_view from, std::string_view to) {
    if (text.find(from) == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, last)) {
        out.append(text.substr(last, at - last));
        out.append(to);
        last = at + from.size();
    }
    out.append(text.substr(last));
    return out;
}

// A match of the fraction, decimal, percent and ordinal patterns can only end where the run of the
// characters it starts with ends, so one tried inside such a run fails as the one at the run's start
// did: the look-behinds skip those starts, which cost the length of the run each (a digit run of a few
// thousand characters took minutes). The percent pattern takes its last digit alone, as the one
// before it can take the others, for the same reason. The matches are those of the plain patterns.
struct NumberPatterns {
    Regex commaNumber{"([0-9][0-9\\,]+[0-9])"};
    Regex pounds{"\xC2\xA3([0-9\\,]*[0-9]+)"};
    // The group has to end in a digit, so the full stop in "$5." stays outside the amount.
    Regex dollars{"\\$([0-9\\.\\,]*[0-9]+)"};
    Regex fraction{"(?<![0-9])([0-9]+)/([0-9]+)"};
    Regex decimal{"(?<![0-9])([0-9]+\\.[0-9]+)"};
    Regex percent{"(?<![0-9\\.\\,])([0-9\\.\\,]*[0-9]%)"};
    Regex ordinal{"(?<![0-9])[0-9]+(st|nd|rd|th)"};
    Regex number{"[0-9]+"};
};

// The patterns are compiled once, on the first call, and shared by later ones.
const NumberPatterns& numberPatterns() {
    static const NumberPatterns patterns;
    return patterns;
}

}  // namespace

std::string VeskTtsEnglishNormalizer::mapPunctuations(std::string_view text) {
    std::string out(text);
    for (const auto& [from, to] : kPunctuations) out = replaceText(out, from, to);
    return out;
}

const std::vector<std::pair<platform::foundation::Regex, std::string>>&
VeskTtsEnglishNormalizer::abbreviations() {
    // Compiled once as well; \b on both sides confines a match to a whole word.
    static const std::vector<std::pair<Regex, std::string>> pairs = [] {
        std::vector<std::pair<Regex, std::string>> built;
        built.reserve(kAbbreviations.size());
        Regex::Options options;
        options.caseInsensitive = true;
        for (const auto& [abbreviation, expansion] : kAbbreviations) {
            built.emplace_back(Regex("\\b" + std::string(abbreviation) + "\\b", options),
                               std::string(expansion));
        }
        return built;
    }();
    return pairs;
}

std::string VeskTtsEnglishNormalizer::expandAbbreviations(std::string_view text) {
    std::string out(text);
    for (const auto& [pattern, expansion] : abbreviations()) {
        // The expansions are plain lower-case words, so they serve as replacement templates as they are.
        if (pattern.contains(out)) out = pattern.replaceAll(out, expansion);
    }
    return out;
}

std::string VeskTtsEnglishNormalizer::normalizeNumbers(std::string_view text) {
    using Match = Regex::Match;
    const NumberPatterns& p = numberPatterns();
    // Commas go first because the steps after this one parse plain digits: "$1,234" must reach the
    // dollar step as "$1234".
    std::string out = p.commaNumber.replaceAll(text, [](const Match& m) {
        // Only real thousands groups lose their commas: "1,2,3" stays three numbers.
        const std::string number = m.str(1);
        return isThousandsGrouping(number) ? withoutCommas(number) : number;
    });
    out = p.pounds.replaceAll(out, [](const Match& m) { return m.str(1) + " pounds"; });
    // Has to precede the decimal step, which would otherwise turn "$1.50" into "$1 point 5 0" and
    // lose the cents.
    out = p.dollars.replaceAll(out, [](const Match& m) { return expandDollars(m.str(1)); });
    out = p.fraction.replaceAll(
        out, [](const Match& m) { return expandFraction(m.str(1), m.str(2)).value_or(m.str()); });
    out = p.decimal.replaceAll(out, [](const Match& m) {
        // Digits after the point are read one by one: 3.14 is three point one four.
        const std::string number = m.str(1);
        const std::size_t point = number.find('.');
        std::string read = number.substr(0, point) + " point";
        // The digits are set apart by spaces so that the last step reads them singly; "3.14"
        // leaves here as "3 point 1 4".
        for (std::size_t i = point + 1; i < number.size(); ++i) (read += ' ') += number[i];
        return read;
    });
    // By now "3.5%" is "3 point 5%", so the match is "5%" and the result "3 point 5 percent".
    out = p.percent.replaceAll(out, [](const Match& m) { return replaceText(m.str(1), "%", " percent"); });
    // Must come before the plain number step, which would read the 21 of "21st" and leave "st"
    // behind.
    out = p.ordinal.replaceAll(out, [](const Match& m) { return " " + ordinalWords(m.str()) + " "; });
    // Reads whatever digits the earlier steps left or produced, the dollar amounts and decimal
    // digits among them.
    out = p.number.replaceAll(out, [](const Match& m) {
        const std::string digits = m.str();
        const auto value = parseInteger(digits);
        return value ? expandNumber(*value) : " " + digitByDigit(digits) + " ";
    });
    return out;
}

std::string VeskTtsEnglishNormalizer::cardinalWords(std::int64_t n) {
    // Adding one before negating keeps the lowest 64-bit value in range: its magnitude, 2^63, does
    // not fit a signed integer, so the one is put back after the cast to unsigned.
    if (n < 0) return "minus " + cardinal(static_cast<std::uint64_t>(-(n + 1)) + 1);
    return cardinal(static_cast<std::uint64_t>(n));
}

std::string VeskTtsEnglishNormalizer::ordinalWords(std::string_view text) {
    namespace unicode = platform::foundation::unicode;
    // Counts the leading numeric scalars and drops the suffix without checking it: "21st" gives
    // 21, then "twenty-first". If the prefix is empty or does not parse, the text comes back
    // unchanged, and in normalizeNumbers the last step then reads its digits.
    const std::u32string scalars = unicode::toCodePoints(text);
    std::size_t count = 0;
    while (count < scalars.size() && unicode::isNumeric(scalars[count])) ++count;
    // Numeric scalars are never decoding repairs, so re-encoding them gives the prefix's own bytes.
    const std::size_t end = unicode::fromCodePoints(std::u32string_view(scalars).substr(0, count)).size();
    const auto value = parseInteger(text.substr(0, end));
    if (!value) return std::string(text);
    return ordinalize(cardinalWords(*value));
}

std::string VeskTtsEnglishNormalizer::ordinalize(std::string_view words) {
    // Splits at the last space or hyphen, so the words before it are copied as they are. Of the
    // regular forms, "twenty" becomes "twentieth" and "one hundred" becomes "one hundredth".
    const std::size_t separator = words.find_last_of(" -");
    const std::size_t wordStart = separator == std::string_view::npos ? 0 : separator + 1;
    const std::string_view word = words.substr(wordStart);
    std::string out(words.substr(0, wordStart));
    for (const auto& [cardinalWord, ordinal] : kIrregularOrdinals) {
        if (word == cardinalWord) return out.append(ordinal);
    }
    if (!word.empty() && word.back() == 'y')
        return out.append(word.substr(0, word.size() - 1)).append("ieth");
    return out.append(word).append("th");
}

}  // namespace aurelon
