/*
 * Reads an amount that starts with a currency symbol. parse first takes off a rate such as "/hr"
 * and calls itself for the rest, then matches the symbol and looks for a scale word or letter at
 * the end. A scaled amount goes to parseScaled, which keeps the fraction as spoken digits; any
 * other goes to parseUnscaled, which turns up to two significant decimals into hundredths. The
 * currency, rate and scale tables are constant, so calls share no changing state.
 */
#include "vori/tn/en/Money.h"

#include "platform/foundation/CompilerWarnings.h"
#include "vori/tn/en/NumberWords.h"
#include "vori/tn/en/TextUtil.h"

#include <array>

namespace vori::tn::en::money {

namespace {

// The hundredth names are used only for amounts without a scale. The singular forms serve a count
// of exactly one, so "£1.01" gives "one pound one penny".
struct Currency {
    std::string_view prefix;
    std::string_view one;
    std::string_view many;
    std::string_view hundredthOne;
    std::string_view hundredthMany;
};

// "US$" comes before "$" so that the longer prefix wins.
constexpr std::array<Currency, 6> kCurrencies = {{
    {"US$", "us dollar", "us dollars", "cent", "cents"},
    {"$", "dollar", "dollars", "cent", "cents"},
    {"\u20AC", "euro", "euros", "cent", "cents"},
    {"\u00A3", "pound", "pounds", "penny", "pence"},
    {"\u00A5", "yen", "yen", "sen", "sen"},
    {"\u20A9", "won", "won", "jeon", "jeon"},
}};

struct Rate {
    std::string_view unit;
    std::string_view word;
};

// Units are matched exactly and case-sensitively after trimming, so "$15/hr" and "$15 / hr" both
// match.
constexpr std::array<Rate, 7> kRates = {{{"d", "day"},
                                         {"hr", "hour"},
                                         {"wk", "week"},
                                         {"mo", "month"},
                                         {"yr", "year"},
                                         {"min", "minute"},
                                         {"sec", "second"}}};

// None of these words ends with another, so their order doesn't affect the match.
constexpr std::array<std::string_view, 4> kScaleWords = {"trillion", "billion", "million", "thousand"};

// Checks characters and not shape, so "1.5.5" passes. Empty text passes too, which is why the
// caller tests for it separately.
bool onlyDigitsCommasPoints(std::string_view text) {
    for (char c : text) {
        if (!vori::en::isAsciiDigit(c) && c != ',' && c != '.') return false;
    }
    return true;
}

std::optional<std::string_view> scaleOfLetter(char c) {
    switch (c) {
        case 't':
        case 'T':
            return "trillion";
        case 'b':
        case 'B':
            return "billion";
        case 'm':
        case 'M':
            return "million";
        case 'k':
        case 'K':
            return "thousand";
        default:
            return std::nullopt;
    }
}

std::string withUnit(std::string words, std::string_view unit) {
    return words + " " + std::string(unit);
}

// The currency is plural whatever the number: "$1k" gives "one thousand dollars".
std::optional<std::string> parseScaled(std::string_view number, std::string_view scale,
                                       const Currency& currency) {
    const std::size_t point = number.find('.');
    if (point == std::string_view::npos) {
        const std::optional<std::int64_t> value = vori::en::parseI64(vori::en::replaceAll(number, ",", ""));
        if (!value) return std::nullopt;
        return number_to_words(*value) + " " + std::string(scale) + " " + std::string(currency.many);
    }
    // Commas are stripped only in the branch without a point, so "$1,000.5k" declines here.
    const std::optional<std::int64_t> whole = vori::en::parseI64(number.substr(0, point));
    if (!whole) return std::nullopt;
    return number_to_words(*whole) + " point " + spell_digits(number.substr(point + 1)) + " " +
           std::string(scale) + " " + std::string(currency.many);
}

std::optional<std::string> parseUnscaled(std::string_view number, const Currency& currency) {
    if (!is_written_number(number)) return std::nullopt;
    const std::size_t point = number.find('.');
    // Without a point, only the value 1 takes the singular. Digits beyond the signed 64-bit range
    // decline.
    if (point == std::string_view::npos) {
        const std::optional<std::int64_t> value = vori::en::parseI64(vori::en::replaceAll(number, ",", ""));
        if (!value) return std::nullopt;
        return withUnit(amount_words(*value), *value == 1 ? currency.one : currency.many);
    }
    const std::string wholeText = vori::en::replaceAll(number.substr(0, point), ",", "");
    const std::string_view fraction = number.substr(point + 1);
    // Stays zero for an amount that starts with the point, so "$.50" becomes "fifty cents".
    std::int64_t whole = 0;
    if (!wholeText.empty()) {
        const std::optional<std::int64_t> value = vori::en::parseI64(wholeText);
        if (!value) return std::nullopt;
        whole = *value;
    }
    // Trailing zeros don't count towards the two-decimal limit: "5.500" leaves "5" and reads as
    // fifty cents, while "5.00" leaves nothing and means no cents.
    std::string_view significant = fraction;
    while (!significant.empty() && significant.back() == '0') significant.remove_suffix(1);

    if (significant.size() <= 2 && (significant.empty() || vori::en::allDigits(significant))) {
        std::int64_t cents = 0;
        // A single digit stands for tens: "5" gives 50 and "05" gives 0 * 10 + 5 = 5. The result
        // is always from 0 to 99.
        if (significant.size() == 1) cents = (significant[0] - '0') * 10;
        if (significant.size() == 2) cents = (significant[0] - '0') * 10 + (significant[1] - '0');
        const std::string main =
            whole == 1 ? withUnit("one", currency.one) : withUnit(amount_words(whole), currency.many);
        const std::string hundredths = cents == 1 ? withUnit("one", currency.hundredthOne)
                                                  : withUnit(amount_words(cents), currency.hundredthMany);
        // This case must come first; the next line would otherwise read "$0.00" as "zero cents".
        if (whole == 0 && cents == 0) return withUnit("zero", currency.many);
        if (whole == 0) return hundredths;
        if (cents == 0) return main;
        return main + " " + hundredths;
    }
    // Spells the fraction as written, with the zeros that were skipped above: "$5.1230" gives
    // "five point one two three zero dollars".
    const std::string digits = spell_digits(fraction);
    // wholeText tells a missing whole part from a written zero: "$.123" starts with "point",
    // "$0.123" with "zero point".
    if (wholeText.empty()) return "point " + digits + " " + std::string(currency.many);
    return amount_words(whole) + " point " + digits + " " + std::string(currency.many);
}

}  // namespace

std::string amount_words(std::int64_t n) {
    // Zero and negative values must leave here, because the casts to an unsigned type below would
    // turn a negative number into a huge one.
    if (n <= 0) return number_to_words(n);
    if (n < 1000) return number_to_words_and(static_cast<vori::en::UInt128>(n));
    // Splits off the last three digits, since "and" belongs only to them. 101000 gives 101000 and
    // 0, read as "one hundred one thousand" with nothing added.
    const std::int64_t rest = n % 1000;
    std::string out = number_to_words(n - rest);
    // From 100 up, the "and" falls inside the group: 1234 ends in "two hundred and thirty four".
    // Below 100 it joins the group to the thousands: 1005 ends in "and five".
    if (rest >= 100) {
        VOXTIL_GCC12_STRING_INSERT_BEGIN
        out += " " + number_to_words_and(static_cast<vori::en::UInt128>(rest));
        VOXTIL_GCC12_WARNINGS_END
    } else if (rest >= 1) {
        out += " and " + number_to_words(rest);
    }
    return out;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string_view text = vori::en::trim(span);

    const std::size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        const std::string_view unit = vori::en::trim(text.substr(slash + 1));
        for (const Rate& rate : kRates) {
            if (rate.unit != unit) continue;
            // The part before the first slash holds no slash, so this call can't recurse again. If
            // it gives no amount, the whole text, slash included, goes on to the steps below.
            if (std::optional<std::string> amount = parse(vori::en::trim(text.substr(0, slash)))) {
                return *amount + " per " + std::string(rate.word);
            }
            break;
        }
    }

    const Currency* currency = nullptr;
    std::string_view rest;
    for (const Currency& candidate : kCurrencies) {
        // substr shortens the count when the text is shorter than the prefix, so short and empty
        // texts simply don't match.
        if (text.substr(0, candidate.prefix.size()) == candidate.prefix) {
            currency = &candidate;
            rest = vori::en::trim(text.substr(candidate.prefix.size()));
            break;
        }
    }
    // A symbol with nothing after it declines, which also guarantees that rest.back() below has a
    // character to read.
    if (currency == nullptr || rest.empty()) return std::nullopt;

    std::string_view number = rest;
    std::optional<std::string_view> scale;
    std::string_view before;
    for (std::string_view word : kScaleWords) {
        if (rest.ends_with(word)) {
            scale = word;
            before = rest.substr(0, rest.size() - word.size());
            break;
        }
    }
    // The single letter is tried only when no full word matched. For "$5k" it sets the scale to
    // "thousand" and leaves "5" in before.
    if (!scale) {
        scale = scaleOfLetter(rest.back());
        if (scale) before = rest.substr(0, rest.size() - 1);
    }
    // The scale counts only when a plain number stands before it. "$2 billion" leaves "2" once the
    // space is trimmed. Otherwise the scale is dropped and number remains the whole rest.
    if (scale) {
        before = vori::en::trimEnd(before);
        if (!before.empty() && onlyDigitsCommasPoints(before)) {
            number = before;
        } else {
            scale.reset();
        }
    }
    // Drops one closing point, so "$5." reads like "$5" and "$5.k" like "$5k".
    if (!number.empty() && number.back() == '.') number.remove_suffix(1);

    if (scale) return parseScaled(number, *scale, *currency);
    return parseUnscaled(number, *currency);
}

}  // namespace vori::tn::en::money
