/*
 * Turns numbers, ranges, money, phone-like digit runs and card endings into words that can be
 * spoken. The readers share one pattern: splitSuffix separates trailing punctuation, the body is
 * checked strictly, and the punctuation is put back behind the reading. nullopt means "not mine",
 * so a caller can try something else. Most numeric values pass through numberWords, which groups
 * them by scale, while digit runs, card endings and numbers with leading zeros go through spell,
 * one scalar at a time. Readers of several words also report how many words they used.
 */
#include <algorithm>
#include <array>
#include <cstdint>

#include "aurelon/tts/pockettts/tessel/TesselScalar.h"
#include "aurelon/tts/pockettts/tessel/TesselTextRewriter.h"

namespace aurelon::TesselTextRewriter {

namespace {

using TesselScalar::isAsciiDigit;
using TesselScalar::isAsciiUpper;

// The largest value that the three scales can group; anything above stays as written.
constexpr std::uint64_t kLargestGroupedValue = 999'999'999'999;

// Indexed by digit value in spell, so the order from zero to nine must hold.
constexpr std::array<std::u32string_view, 10> kDigitNames{U"zero", U"one", U"two",   U"three", U"four",
                                                          U"five", U"six", U"seven", U"eight", U"nine"};

// One step of grouping: the value of a unit and the word spoken after its group.
struct Scale {
    std::uint64_t value;
    std::u32string_view word;
};
// Must run from largest to smallest, because appendGrouped writes the groups in this order.
constexpr std::array<Scale, 3> kScales{
    {{1'000'000'000, U"billion"}, {1'000'000, U"million"}, {1'000, U"thousand"}}};

// Maps an ending as written to the scale word that is spoken for it.
struct ScaleSuffix {
    std::u32string_view suffix;
    std::u32string_view word;
};
// Tried in this order; the first that fits after a digit wins.
constexpr std::array<ScaleSuffix, 14> kScaleSuffixes{{
    {U"thousand", U"thousand"},
    {U"million", U"million"},
    {U"billion", U"billion"},
    {U"trillion", U"trillion"},
    {U"bn", U"billion"},
    {U"BN", U"billion"},
    {U"mn", U"million"},
    {U"tn", U"trillion"},
    {U"k", U"thousand"},
    {U"K", U"thousand"},
    {U"m", U"million"},
    {U"M", U"million"},
    {U"b", U"billion"},
    {U"B", U"billion"},
}};

// Scale words that may follow an amount as a word of their own.
constexpr std::array<std::u32string_view, 4> kScaleWords{U"thousand", U"million", U"billion", U"trillion"};

// Verbs after which "in -4321" is a card ending. Comparing with ASCII letters lower-cased is the
// same as full lower-casing here: no other scalar lower-cases into the letters of these verbs.
constexpr std::array<std::u32string_view, 3> kEndingVerbs{U"ending", U"ends", U"ended"};

// True for empty text, so callers check the length as well.
bool allAsciiDigits(std::u32string_view text) {
    return std::all_of(text.begin(), text.end(), isAsciiDigit);
}

// True for empty text, which numberWords needs: a number with nothing behind it is complete.
bool allPunctuation(std::u32string_view text) {
    return std::all_of(text.begin(), text.end(), isPunctuation);
}

// Only text is folded; lower must already be in lower case.
bool equalsIgnoringAsciiCase(std::u32string_view text, std::u32string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Shifts a capital by its distance from "A": "E" is 4 after "A" and becomes "e", 4 after
        // "a".
        const char32_t c = isAsciiUpper(text[i]) ? text[i] - U'A' + U'a' : text[i];
        if (c != lower[i]) return false;
    }
    return true;
}

// The inverse of symbol(): a currency needs the same scalar in both, or its own symbol would not
// be recognised.
std::optional<Currency> currencyOf(char32_t c) {
    switch (c) {
        case U'$':
            return Currency::dollar;
        case U'\u20AC':
            return Currency::euro;
        case U'\u00A3':
            return Currency::pound;
        case U'\u00A5':
            return Currency::yen;
        case U'\u00A2':
            return Currency::cent;
        default:
            return std::nullopt;
    }
}

void appendDecimal(std::u32string& out, std::uint64_t value) {
    // 20 places hold any 64-bit value, whose maximum has 20 decimal digits. Digits are collected
    // from the lowest up and then written in reverse.
    std::array<char32_t, 20> digits{};
    std::size_t count = 0;
    // The body runs before the test, so 0 still gives the digit "0".
    do {
        digits[count++] = U'0' + static_cast<char32_t>(value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) out.push_back(digits[--count]);
}

// Below 1000, and the years 1900 to 2099, stay digits; larger values are digit groups with scale
// words, groups of zero left out ("1 million 5").
void appendGrouped(std::u32string& out, std::uint64_t value) {
    // 1999 stays "1999", while 1899 becomes "1 thousand 899" and 2100 becomes "2 thousand 100".
    // The rule looks only at the value, so amounts of money in this range stay digits too.
    if (value < 1000 || (value >= 1900 && value <= 2099)) {
        appendDecimal(out, value);
        return;
    }
    bool first = true;
    const auto appendGroup = [&](std::uint64_t group) {
        if (!first) out.push_back(U' ');
        first = false;
        appendDecimal(out, group);
    };
    for (const Scale& scale : kScales) {
        // The remainder cuts off what larger scales have already written. For 1,250,005 the groups
        // are 0 billion, 1 million and 250 thousand, and the line after the loop adds 5. No scale
        // above billion exists, so the value must not exceed kLargestGroupedValue, or its top
        // digits would be lost.
        const std::uint64_t group = (value / scale.value) % 1000;
        if (group == 0) continue;
        appendGroup(group);
        out.push_back(U' ');
        out += scale.word;
    }
    if (value % 1000 != 0) appendGroup(value % 1000);
}

// Two or three digits not starting with "0": a side of a short range.
bool isShortRangeSide(std::u32string_view side) {
    // The length is tested first, which keeps side[0] within bounds.
    return (side.size() == 2 || side.size() == 3) && side[0] != U'0' && allAsciiDigits(side);
}

// Accepts 1000 to 1999 and 2000 to 2099. This is wider than the year test for digit runs, which
// wants "19" or "20" in front.
bool isYear(std::u32string_view text) {
    return text.size() == 4 && allAsciiDigits(text) &&
           (text[0] == U'1' || (text[0] == U'2' && text[1] == U'0'));
}

std::u32string joinedRange(std::u32string_view left, std::u32string_view right) {
    std::u32string out;
    // The 4 is the length of " to ".
    out.reserve(left.size() + right.size() + 4);
    out += left;
    out += U" to ";
    out += right;
    return out;
}

// Thousands groups between commas: the first of 1 to 3 digits, every further one of exactly 3.
bool isGroupedInThousands(std::u32string_view text) {
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const std::size_t comma = text.find(U',', start);
        const std::u32string_view group = text.substr(start, comma == text.npos ? text.npos : comma - start);
        // "1,250" passes, "12,34" fails on its second group, and "1,000," fails on the empty group
        // after the last comma. A number without commas passes only with up to 3 digits.
        const bool sizeFits = first ? (group.size() >= 1 && group.size() <= 3) : group.size() == 3;
        if (!sizeFits || !allAsciiDigits(group)) return false;
        if (comma == text.npos) return true;
        first = false;
        start = comma + 1;
    }
}

// A phone-like digit group: 1 to 8 ASCII digits or capital letters, at least one digit.
bool isDigitGroup(std::u32string_view group) {
    if (group.empty() || group.size() > 8) return false;
    bool digit = false;
    for (const char32_t c : group) {
        if (isAsciiDigit(c)) {
            digit = true;
        } else if (!isAsciiUpper(c)) {
            return false;
        }
    }
    // Letters alone are no group, so "ABC" ends a run while "1B" belongs to it.
    return digit;
}

// The group of a digit-run word: its body, without the leading "+" of a run's first word.
std::u32string_view digitGroup(std::u32string_view word, bool skipPlus, std::u32string_view* suffix) {
    const WordParts parts = splitSuffix(word);
    *suffix = parts.suffix;
    // Drops the first scalar unseen, so skipPlus may be set only for a word that starts with "+".
    // The min covers an empty body, on which substr(1) would throw.
    return skipPlus ? parts.body.substr(std::min<std::size_t>(1, parts.body.size())) : parts.body;
}

// Where a digit run from the current word ends and what decides whether it is read, found without
// building anything.
struct DigitRunShape {
    std::size_t count = 0;  // groups in the run
    bool plus = false;
    // Starts as true and stays so for an empty run, so it means something only together with
    // count.
    bool allYears = true;
    // A view into the words that were measured, which have to outlive the shape.
    std::u32string_view lastSuffix;
    // Entries beyond count stay zero; digitRunOf reads both only after it has found at least two
    // groups.
    std::array<char32_t, 2> leading{};  // first scalars of the first two groups
};

// Walks the words once and stops before the first one that is not a digit group, or after the
// first one that carries a suffix. Only the last word of a run can therefore have punctuation.
template <class Word>
DigitRunShape measureDigitRun(std::span<const Word> words) {
    DigitRunShape shape;
    if (words.empty()) return shape;
    // Only the first word may carry the "+"; in "555 +1" the second word is no digit group and the
    // run ends at one.
    shape.plus = !words[0].empty() && words[0][0] == U'+';
    while (shape.count < words.size()) {
        std::u32string_view suffix;
        const std::u32string_view group =
            digitGroup(words[shape.count], shape.plus && shape.count == 0, &suffix);
        if (!isDigitGroup(group)) break;
        if (shape.count < shape.leading.size()) shape.leading[shape.count] = group[0];
        // Tests the group without its "+", so "+1999 2000" also counts as all years.
        shape.allYears =
            shape.allYears && group.size() == 4 && (group.starts_with(U"19") || group.starts_with(U"20"));
        ++shape.count;
        // A suffix closes the run after its word has been counted: "020 123, 4567" gives count 2
        // and the suffix ",".
        if (!suffix.empty()) {
            shape.lastSuffix = suffix;
            break;
        }
    }
    return shape;
}

// A card number after "in": "-" then digits, "-" and capital letters, at least one digit.
bool isCardEnding(std::u32string_view body) {
    // A lone "-" has nothing to spell, and an ending without the "-" is left to other readers.
    if (body.size() < 2 || body[0] != U'-') return false;
    bool digit = false;
    for (const char32_t c : body.substr(1)) {
        if (isAsciiDigit(c)) {
            digit = true;
        } else if (c != U'-' && !isAsciiUpper(c)) {
            return false;
        }
    }
    return digit;
}

}  // namespace

// The symbol that currencyOf maps back to the same currency.
char32_t symbol(Currency currency) {
    switch (currency) {
        case Currency::dollar:
            return U'$';
        case Currency::euro:
            return U'\u20AC';
        case Currency::pound:
            return U'\u00A3';
        case Currency::yen:
            return U'\u00A5';
        case Currency::cent:
            return U'\u00A2';
    }
    // Reached only by a value that matches none of the cases above; the unit functions fall back
    // to the dollar as well.
    return U'$';
}

// Used by withCents when the whole amount reads exactly "1"; the other readings take the plural.
std::u32string_view singularUnit(Currency currency) {
    switch (currency) {
        case Currency::dollar:
            return U"dollar";
        case Currency::euro:
            return U"euro";
        case Currency::pound:
            return U"pound";
        case Currency::yen:
            return U"yen";
        case Currency::cent:
            return U"cent";
    }
    return U"dollar";
}

// Yen has the same form in singular and plural.
std::u32string_view pluralUnit(Currency currency) {
    switch (currency) {
        case Currency::dollar:
            return U"dollars";
        case Currency::euro:
            return U"euros";
        case Currency::pound:
            return U"pounds";
        case Currency::yen:
            return U"yen";
        case Currency::cent:
            return U"cents";
    }
    return U"dollars";
}

// "43-2A" gives "four three two A": digits become names, dashes vanish and other scalars are
// copied.
std::u32string spell(std::u32string_view scalars) {
    std::u32string out;
    for (const char32_t c : scalars) {
        // Skipped before the separator is written, so a dash leaves no double space behind.
        if (c == U'-') continue;
        if (!out.empty()) out.push_back(U' ');
        if (isAsciiDigit(c)) {
            out += kDigitNames[c - U'0'];
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Reads an optional "-", digits with commas and an optional fraction, and returns the spoken form
// plus the trailing punctuation as rest. Callers that need a bare number must check that rest is
// empty.
std::optional<NumberReading> numberWords(std::u32string_view text) {
    if (text.empty()) return std::nullopt;
    // "007" is declined here and spelled by numbers() instead; "0.5" passes, because its second
    // scalar is no digit.
    if (text.size() >= 2 && text[0] == U'0' && isAsciiDigit(text[1])) return std::nullopt;
    std::size_t i = 0;
    const bool negative = text[0] == U'-';
    if (negative) ++i;
    const std::size_t integerStart = i;
    while (i < text.size() && (isAsciiDigit(text[i]) || text[i] == U',')) ++i;
    // Commas at the end belong to the sentence, not the number: "5," gives the value 5 and the
    // rest ",".
    std::size_t integerEnd = i;
    while (integerEnd > integerStart && text[integerEnd - 1] == U',') --integerEnd;
    // Catches "-", "," and words, none of which has a digit at this place.
    if (integerEnd == integerStart) return std::nullopt;

    // Reading stops as soon as the value is too large to group, so a word of any number of digits
    // is declined without overflow.
    std::uint64_t value = 0;
    for (std::size_t k = integerStart; k < integerEnd; ++k) {
        if (text[k] == U',') continue;
        value = value * 10 + (text[k] - U'0');
        // Checked after each digit: the value is at most 999,999,999,999 before the next step, and
        // ten times that plus 9 still fits in 64 bits.
        if (value > kLargestGroupedValue) return std::nullopt;
    }

    i = integerEnd;
    std::u32string_view fraction;
    // A dot is a decimal point only with a digit behind it. In "5." it stays in the rest as the
    // end of a sentence.
    if (i + 1 < text.size() && text[i] == U'.' && isAsciiDigit(text[i + 1])) {
        std::size_t end = i + 1;
        while (end < text.size() && isAsciiDigit(text[end])) ++end;
        fraction = text.substr(i + 1, end - i - 1);
        i = end;
    }
    const std::u32string_view rest = text.substr(i);
    // Anything but punctuation behind the number declines the whole word, as with "5kg".
    if (!allPunctuation(rest)) return std::nullopt;

    NumberReading result;
    result.reading.reserve(24 + fraction.size());
    if (negative) result.reading += U"minus ";
    appendGrouped(result.reading, value);
    if (!fraction.empty()) {
        result.reading += U" point ";
        // The decimals are copied as written, zeros included: "5.00" gives "5 point 00".
        result.reading += fraction;
    }
    result.rest = rest;
    return result;
}

std::optional<std::u32string> range(std::u32string_view body) {
    // Splits at the first dash; a second one lands in the right side and fails the digit tests
    // there, so "10-20-30" is declined.
    const std::size_t dash = body.find(U'-');
    if (dash == body.npos) return std::nullopt;
    const std::u32string_view left = body.substr(0, dash);
    const std::u32string_view right = body.substr(dash + 1);
    if (isShortRangeSide(left) && isShortRangeSide(right)) {
        // Same-length digit strings compare as numbers; a shorter one is the smaller.
        const bool rising = left.size() != right.size() ? left.size() < right.size() : left < right;
        if (!rising) return std::nullopt;
        return joinedRange(left, right);
    }
    if (!isYear(left)) return std::nullopt;
    if (right.size() == 2 && allAsciiDigits(right)) {
        // A two-digit end is compared with the last two digits of the start: "1995-99" is read,
        // and "1999-05" is declined because "99" is not below "05".
        if (!(left.substr(2) < right)) return std::nullopt;
        return joinedRange(left, right);
    }
    if (isYear(right)) {
        if (!(left < right)) return std::nullopt;
        return joinedRange(left, right);
    }
    return std::nullopt;
}

std::optional<std::u32string> numbers(std::u32string_view word) {
    const WordParts parts = splitSuffix(word);
    // Has to come before numberWords, which declines a leading zero: "007." becomes "zero zero
    // seven.".
    if (parts.body.size() >= 2 && parts.body[0] == U'0' && allAsciiDigits(parts.body)) {
        return spell(parts.body) + std::u32string(parts.suffix);
    }
    if (auto ranged = range(parts.body)) return *ranged + std::u32string(parts.suffix);
    // Gets the whole word, since numberWords separates the trailing punctuation itself and returns
    // it as rest.
    if (auto number = numberWords(word)) return number->reading + std::u32string(number->rest);

    // A number joined to a word by "-": "5-year", "1500-page".
    const std::size_t dash = word.find(U'-');
    // The bounds test comes before the access to the scalar after the dash, which must be a
    // letter.
    if (dash == word.npos || dash + 1 >= word.size() || !TesselScalar::isAlphabetic(word[dash + 1])) {
        return std::nullopt;
    }
    auto number = numberWords(word.substr(0, dash));
    // The part before the dash must be a number and nothing else, so "5,-year" is declined.
    if (!number || !number->rest.empty()) return std::nullopt;
    // Keeps the dash and the word as written: "1500-page" becomes "1 thousand 500-page".
    return number->reading + std::u32string(word.substr(dash));
}

std::optional<CurrencyAmount> splitSymbol(std::u32string_view text) {
    if (text.empty()) return std::nullopt;
    if (const auto front = currencyOf(text.front())) return CurrencyAmount{*front, text.substr(1)};
    if (const auto back = currencyOf(text.back()))
        return CurrencyAmount{*back, text.substr(0, text.size() - 1)};
    return std::nullopt;
}

std::optional<ScaledAmount> splitScale(std::u32string_view amount) {
    for (const ScaleSuffix& entry : kScaleSuffixes) {
        // The amount must be longer than the suffix, which keeps the index numberEnd - 1 valid
        // below.
        if (amount.size() <= entry.suffix.size() || !amount.ends_with(entry.suffix)) continue;
        const std::size_t numberEnd = amount.size() - entry.suffix.size();
        if (isAsciiDigit(amount[numberEnd - 1])) return ScaledAmount{amount.substr(0, numberEnd), entry.word};
    }
    return std::nullopt;
}

std::optional<std::u32string> withScale(std::u32string_view number, std::u32string_view scale,
                                        Currency currency) {
    auto reading = numberWords(number);
    // The number must be used up completely, so "5." before a scale is declined.
    if (!reading || !reading->rest.empty()) return std::nullopt;
    std::u32string out = std::move(reading->reading);
    out.push_back(U' ');
    out += scale;
    out.push_back(U' ');
    // Plural even for one: "$1m" is "1 million dollars".
    out += pluralUnit(currency);
    return out;
}

std::optional<std::u32string> withCents(std::u32string_view amount, Currency currency) {
    const std::size_t dot = amount.rfind(U'.');
    if (dot == amount.npos) return std::nullopt;
    const std::u32string_view whole = amount.substr(0, dot);
    const std::u32string_view fraction = amount.substr(dot + 1);
    // Commas must group in thousands, or there must be none. "12,34.56" is declined here and
    // currency then reads it as "1 thousand 234 point 56 dollars". A sign fails this test as well.
    if (whole.empty() || !(isGroupedInThousands(whole) || allAsciiDigits(whole))) return std::nullopt;
    if (fraction.size() != 2 || !allAsciiDigits(fraction)) return std::nullopt;
    auto reading = numberWords(whole);
    if (!reading) return std::nullopt;

    // Both flags are taken before the reading is moved into text, as its content cannot be relied
    // on afterwards.
    const bool one = reading->reading == U"1";
    const bool zero = reading->reading == U"0";
    std::u32string text = std::move(reading->reading);
    text.push_back(U' ');
    text += one ? singularUnit(currency) : pluralUnit(currency);
    // Comes before the zero case, so "0.00" gives "0 dollars" and not "0 cents".
    if (fraction == U"00") return text;
    // "05" is spoken as "5".
    const std::u32string_view cents = fraction[0] == U'0' ? fraction.substr(1) : fraction;
    std::u32string out;
    // With a whole part of zero only the cents are spoken: "0.99" gives "99 cents".
    if (!zero) {
        out = std::move(text);
        out += U" and ";
    }
    out += cents;
    out += U" cents";
    return out;
}

std::optional<std::u32string> currency(std::u32string_view word) {
    const WordParts parts = splitSuffix(word);
    // A sign in front of the symbol hides it from splitSymbol, so the two are swapped and the word
    // is read again. The rebuilt word starts with the symbol, so this branch is not taken a second
    // time.
    if (parts.body.size() >= 2 && parts.body[0] == U'-' && currencyOf(parts.body[1])) {
        // "-$5" is read as "$-5".
        std::u32string rebuilt;
        rebuilt.reserve(word.size());
        rebuilt.push_back(parts.body[1]);
        rebuilt.push_back(U'-');
        rebuilt += parts.body.substr(2);
        rebuilt += parts.suffix;
        return currency(rebuilt);
    }
    const auto symbolAmount = splitSymbol(parts.body);
    if (!symbolAmount) return std::nullopt;
    const auto [unit, amount] = *symbolAmount;

    // A scale suffix settles the matter: if its number cannot be read, as in "$05k", the word is
    // declined without trying the other forms.
    if (const auto scaledAmount = splitScale(amount)) {
        auto reading = withScale(scaledAmount->number, scaledAmount->scale, unit);
        if (!reading) return std::nullopt;
        return *reading + std::u32string(parts.suffix);
    }
    if (unit != Currency::cent) {
        if (auto reading = withCents(amount, unit)) return *reading + std::u32string(parts.suffix);
    }
    auto reading = numberWords(amount);
    if (!reading) return std::nullopt;
    std::u32string out = std::move(reading->reading);
    out.push_back(U' ');
    out += unit == Currency::cent ? (amount == U"1" ? U"cent" : U"cents") : pluralUnit(unit);
    out += parts.suffix;
    return out;
}

template <class Word>
std::optional<MultiWordReading> scaledOf(std::span<const Word> words) {
    if (words.size() < 2) return std::nullopt;
    // The first word is passed with its punctuation, so the amount of "$5. million" is "5.", which
    // withScale declines.
    const auto symbolAmount = splitSymbol(words[0]);
    if (!symbolAmount) return std::nullopt;
    const WordParts next = splitSuffix(words[1]);
    // An exact comparison: "Million" and "millions" are declined.
    if (std::find(kScaleWords.begin(), kScaleWords.end(), next.body) == kScaleWords.end())
        return std::nullopt;
    auto reading = withScale(symbolAmount->amount, next.body, symbolAmount->currency);
    if (!reading) return std::nullopt;
    *reading += next.suffix;
    return MultiWordReading{std::move(*reading), 2};
}

template <class Word>
std::optional<MultiWordReading> digitRunOf(std::span<const Word> words) {
    const DigitRunShape shape = measureDigitRun(words);
    const std::size_t count = shape.count;
    const bool plus = shape.plus;
    // A single group such as "0555" is no run.
    if (count < 2) return std::nullopt;
    // Three or more years are a list; declinedYearListOf reports the length of just these runs.
    if (shape.allYears && count > 2) return std::nullopt;
    // Two plain groups may be ordinary numbers, so a pair needs a "+" or a leading zero in either
    // group: "0800 123" and "123 0800" are read, "12 34" is not.
    if (count == 2 && !plus && shape.leading[0] != U'0' && shape.leading[1] != U'0') return std::nullopt;

    std::u32string text;
    if (plus) text += U"plus ";
    for (std::size_t k = 0; k < count; ++k) {
        std::u32string_view suffix;
        if (k > 0) text += U", ";
        // The suffix found here is ignored; the only one a run can have is added once after the
        // loop.
        text += spell(digitGroup(words[k], plus && k == 0, &suffix));
    }
    text += shape.lastSuffix;
    return MultiWordReading{std::move(text), count};
}

// Gives the number of words in a list that digitRunOf declines for being years, 3 for "1999 2000
// 2010", and 0 for everything else.
template <class Word>
std::size_t declinedYearListOf(std::span<const Word> words) {
    const DigitRunShape shape = measureDigitRun(words);
    return shape.allYears && shape.count > 2 ? shape.count : 0;
}

template <class Word>
std::optional<MultiWordReading> endingInOf(std::optional<std::u32string_view> previous,
                                           std::span<const Word> words) {
    // The length is tested before words[0] is touched. Without a previous word there is no verb,
    // so the reading is declined.
    if (!previous || words.size() < 2 || words[0] != U"in") return std::nullopt;
    const bool afterVerb =
        std::any_of(kEndingVerbs.begin(), kEndingVerbs.end(),
                    [&](std::u32string_view verb) { return equalsIgnoringAsciiCase(*previous, verb); });
    if (!afterVerb) return std::nullopt;
    const WordParts card = splitSuffix(words[1]);
    if (!isCardEnding(card.body)) return std::nullopt;
    std::u32string text = U"in ";
    // Drops the leading dash and spells the rest: "-12AB" after "in" gives "in one two A B".
    text += spell(card.body.substr(1));
    text += card.suffix;
    // Counts "in" and the card word; the verb before them is not part of the reading.
    return MultiWordReading{std::move(text), 2};
}

// The multi-word readers take the word list as strings (the callers that own their words) or as views
// (the word pass, whose words are views into the text, one allocation fewer per word).
std::optional<MultiWordReading> scaled(std::span<const std::u32string> words) {
    // The template takes Word from the span, so both overloads run the same code and give the same
    // reading.
    return scaledOf(words);
}
std::optional<MultiWordReading> scaled(std::span<const std::u32string_view> words) {
    return scaledOf(words);
}
std::optional<MultiWordReading> digitRun(std::span<const std::u32string> words) {
    return digitRunOf(words);
}
std::optional<MultiWordReading> digitRun(std::span<const std::u32string_view> words) {
    return digitRunOf(words);
}
std::size_t declinedYearList(std::span<const std::u32string> words) {
    return declinedYearListOf(words);
}
std::size_t declinedYearList(std::span<const std::u32string_view> words) {
    return declinedYearListOf(words);
}
std::optional<MultiWordReading> endingIn(std::optional<std::u32string_view> previous,
                                         std::span<const std::u32string> words) {
    return endingInOf(previous, words);
}
// The previous word is a view in both overloads; only the type of the word list differs.
std::optional<MultiWordReading> endingIn(std::optional<std::u32string_view> previous,
                                         std::span<const std::u32string_view> words) {
    return endingInOf(previous, words);
}

}  // namespace aurelon::TesselTextRewriter
