/*
 * Writes spoken sums of money with a currency sign and digits. parse lower-cases the span, leaves
 * early when no currency word occurs, and then tries the forms in a fixed order: amounts with a
 * scale word, decimal dollars, dollars with cents, plain dollars, and cents alone. The first form
 * that gives a result wins, and one that cannot read its amount usually lets the later forms try.
 * Number words are read by the cardinal module, with extra readings for prices in
 * parse_money_number.
 */
#include "vori/itn/en/Money.h"

#include "platform/foundation/CompilerWarnings.h"
#include "vori/itn/en/Cardinal.h"

#include <array>
#include <vector>

namespace vori::itn::en::money {

using vori::en::Int128;

namespace {

// These scale words stay words in the result, as in "$3 million". Lowercase is needed because they
// are compared with lower-cased text.
constexpr std::array<std::string_view, 3> kScales = {"trillion", "billion", "million"};

std::optional<Int128> wtn(std::string_view text) {
    return cardinal::words_to_number(text);
}

// Whether the amount said before a scale word counts it: one that already holds that scale or a
// larger one does not ("three billion five hundred million" is 3500000000, not 3000000500
// million), as the scale counts only the group said after the larger one.
bool countsScale(std::string_view amount, std::string_view scale) {
    const std::optional<Int128> value = cardinal::scale_value(scale);
    const std::optional<Int128> count = wtn(amount);
    // An amount that cannot be read as a cardinal passes as true. That lets "two point five" reach
    // the callers, which read the point themselves and refuse what they cannot read.
    return !count || !value || *count < *value;
}

std::optional<std::string> wtnText(std::string_view text) {
    const std::optional<Int128> value = wtn(text);
    if (!value) return std::nullopt;
    return vori::en::toDecimal(*value);
}

// "two point five" as "2.5": exactly one " point " with digit words after it.
std::optional<std::string> pointAmount(std::string_view amount) {
    // A second " point " makes three parts and is refused.
    const std::vector<std::string_view> parts = vori::en::split(amount, " point ");
    if (parts.size() != 2) return std::nullopt;
    const std::optional<std::string> whole = wtnText(parts[0]);
    const std::optional<std::string> digits = parse_decimal_digits(parts[1]);
    if (!whole || !digits) return std::nullopt;
    return *whole + "." + *digits;
}

// Needs a scale word directly before the currency, so a plain "five hundred yen" gets no result
// here.
std::optional<std::string> largeForeignAmount(std::string_view t) {
    struct Currency {
        std::string_view word;
        std::string_view sign;
    };
    for (const Currency& currency :
         {Currency{"won", "\u20A9"}, Currency{"yen", "\u00A5"}, Currency{"yuan", ""}}) {
        for (std::string_view scale : kScales) {
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            const std::string ending = " " + std::string(scale) + " " + std::string(currency.word);
            VOXTIL_GCC12_WARNINGS_END
            if (!t.ends_with(ending)) continue;
            std::string_view amount = t;
            while (amount.ends_with(ending)) amount.remove_suffix(ending.size());
            if (!countsScale(amount, scale)) return std::nullopt;
            // This branch puts the currency after the amount as a word and accepts a spoken point,
            // so "two point five million yuan" becomes "2.5 million yuan". The branch below writes
            // a sign in front and reads its amount as a cardinal only.
            if (currency.sign.empty()) {
                std::optional<std::string> number;
                if (vori::en::contains(amount, " point ") && vori::en::split(amount, " point ").size() == 2) {
                    number = pointAmount(amount);
                } else {
                    number = wtnText(amount);
                }
                if (!number) return std::nullopt;
                return *number + " " + std::string(scale) + " yuan";
            }
            const std::optional<std::string> number = wtnText(amount);
            if (!number) return std::nullopt;
            return std::string(currency.sign) + *number + " " + std::string(scale);
        }
    }
    return std::nullopt;
}

std::optional<std::string> largeDollarAmount(std::string_view t, std::string_view written) {
    for (std::string_view scale : kScales) {
        VOXTIL_GCC12_STRING_INSERT_BEGIN
        const std::string ending = " " + std::string(scale) + " dollars";
        VOXTIL_GCC12_WARNINGS_END
        if (!t.ends_with(ending)) continue;
        const std::string_view amount = t.substr(0, t.size() - ending.size());
        // Giving up here is not the end for dollars: "three billion five hundred million dollars"
        // goes on to the plain form in parse, which writes $3500000000.
        if (!countsScale(amount, scale)) return std::nullopt;
        // The scale word keeps the case it was spoken with ("two MILLION dollars").
        const std::string scaleWord =
            written.size() == t.size()
                ? std::string(written.substr(t.size() - ending.size() + 1, scale.size()))
                : std::string(scale);
        std::optional<std::string> number;
        if (vori::en::contains(amount, " point ")) {
            number = pointAmount(amount);
        } else {
            number = wtnText(amount);
        }
        if (!number) return std::nullopt;
        return "$" + *number + " " + scaleWord;
    }
    return std::nullopt;
}

// Reads "two point five dollars" as "$2.5" and "point five dollars" as "$.5". The digits stay as
// spoken and are not filled up to two places.
std::optional<std::string> spokenDecimalDollars(std::string_view t) {
    if (t.size() >= 8 && t.ends_with(" dollars") && vori::en::contains(t, " point ")) {
        const std::string_view amount = t.substr(0, t.size() - 8);
        const std::size_t point = amount.find(" point ");
        const std::optional<std::string> whole = wtnText(amount.substr(0, point));
        const std::optional<std::string> digits = parse_decimal_digits(amount.substr(point + 7));
        if (whole && digits) return "$" + *whole + "." + *digits;
        return std::nullopt;
    }
    // The length check keeps the subtraction below from wrapping. In "point dollars", 13
    // characters long, the start and the ending share one space, and 13 - 6 - 8 would be below
    // zero.
    if (t.starts_with("point ") && t.ends_with(" dollars") && t.size() > 13) {
        const std::optional<std::string> digits = parse_decimal_digits(t.substr(6, t.size() - 6 - 8));
        if (digits) return "$." + *digits;
    }
    return std::nullopt;
}

// Joins a dollar amount and a cent amount: "five dollars and one cent" becomes "$5.01". The longer
// phrases come first because the shorter ones occur inside them; cutting at " dollars and " would
// leave "united states" in the dollar amount.
std::optional<std::string> dollarsAndCents(std::string_view t) {
    for (std::string_view phrase :
         {" united states dollars and ", " dollar and ", " dollars and ", " dollars "}) {
        const std::size_t at = t.find(phrase);
        if (at == std::string_view::npos) continue;
        const std::string_view before = t.substr(0, at);
        const std::string_view rest = t.substr(at + phrase.size());
        std::optional<Int128> cents;
        if (phrase != " dollars ") {
            if (rest.ends_with(" cents")) {
                cents = wtn(rest.substr(0, rest.size() - 6));
            } else if (rest.ends_with(" cent")) {
                cents = wtn(rest.substr(0, rest.size() - 5));
            } else {
                // Without a cent word the "and" form does not apply, but a later phrase may still
                // fit.
                continue;
            }
        } else if (rest.size() > 5 && rest.ends_with(" cents")) {
            cents = wtn(rest.substr(0, rest.size() - 6));
        } else {
            // With no cent word the number after "dollars" counts as cents only from 1 to 99, so
            // "five dollars ten" gives "$5.10". A spoken zero needs the word: "five dollars zero
            // cents" gives "$5.00".
            cents = wtn(rest);
            if (cents && (*cents < 1 || *cents > 99)) return std::nullopt;
        }
        // A cent amount of a hundred or more does not fit behind the point.
        if (!cents || *cents < 0 || *cents > 99) return std::nullopt;
        const std::optional<std::string> dollars = wtnText(before);
        if (!dollars) return std::nullopt;
        // Two places are needed, or five cents would look like fifty.
        return "$" + *dollars + "." + vori::en::toDecimalPadded(*cents, 2);
    }
    return std::nullopt;
}

}  // namespace

// Each word must be a single digit, so "two five" gives "25" but "twenty five" gives nothing. A
// text without words gives an empty string, not nullopt.
std::optional<std::string> parse_decimal_digits(std::string_view text) {
    std::string digits;
    for (std::string_view word : vori::en::splitWhitespace(text)) {
        const std::optional<char> digit = cardinal::single_digit_char(word);
        if (!digit) return std::nullopt;
        digits.push_back(*digit);
    }
    return digits;
}

// Adds two ways of saying prices to the cardinal reading. "nineteen hundred" is 19 * 100 = 1900,
// and "five twenty five" is 5 * 100 + 25 = 525. Text that fits neither is read as an ordinary
// cardinal.
std::optional<Int128> parse_money_number(std::string_view text) {
    const std::vector<std::string_view> words = vori::en::splitWhitespace(text);
    if (words.size() >= 2) {
        const std::string others =
            vori::en::join(std::vector<std::string_view>(words.begin(), words.end() - 1), " ");
        if (words.back() == "hundred") {
            if (const std::optional<Int128> value = wtn(others); value && *value < 100) return *value * 100;
        }
        // A leading zero word cannot stand for hundreds, so those texts skip this reading.
        if (cardinal::single_digit_char(words[0]) && words[0] != "o" && words[0] != "oh" &&
            words[0] != "zero") {
            const std::string rest =
                vori::en::join(std::vector<std::string_view>(words.begin() + 1, words.end()), " ");
            const std::optional<Int128> a = wtn(words[0]);
            const std::optional<Int128> w = wtn(rest);
            // The rest must have two digits. "five five" therefore does not become 505 here and is
            // left to the cardinal reader.
            if (a && w && *w >= 10 && *w <= 99) return *a * 100 + *w;
        }
    }
    return wtn(text);
}

std::optional<std::string> parse(std::string_view span) {
    const std::string_view written = vori::en::trim(span);
    const std::string lower = vori::en::lowercase(written);
    const std::string_view t = lower;

    // Every amount below names dollars, cents, won, yen or yuan; most spans the chain is offered
    // name none, and the searches for each form would build their endings for nothing.
    const auto names = [&](std::string_view word) { return vori::en::contains(t, word); };
    if (!names("dollar") && !names("cent") && !names("won") && !names("yen") && !names("yuan")) {
        return std::nullopt;
    }
    if (t == "one dollars") return std::nullopt;
    // The scale forms must come before the plain one, which would write "three million dollars" as
    // $3000000 and not as "$3 million".
    if (std::optional<std::string> amount = largeForeignAmount(t)) return amount;
    if (std::optional<std::string> amount = largeDollarAmount(t, written)) return amount;
    if (std::optional<std::string> amount = spokenDecimalDollars(t)) return amount;
    // Must run before the cents form at the end, which would take "five dollars ten" as the number
    // of cents in "five dollars ten cents" and fail.
    if (std::optional<std::string> amount = dollarsAndCents(t)) return amount;

    if (t == "one dollar") return "$1";
    for (std::string_view ending : {" dollars", " dollar"}) {
        if (!t.ends_with(ending)) continue;
        if (const std::optional<Int128> amount = parse_money_number(t.substr(0, t.size() - ending.size()))) {
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            return "$" + vori::en::toDecimal(*amount);
            VOXTIL_GCC12_WARNINGS_END
        }
        // Only one of the endings can fit, so an unreadable amount ends the search.
        break;
    }
    if (t == "one cent") return "$0.01";
    if (t.ends_with(" cents")) {
        const std::optional<Int128> cents = wtn(t.substr(0, t.size() - 6));
        // Negative amounts are refused before the division, since the remainder of a negative
        // number would be negative too.
        if (!cents || *cents < 0) return std::nullopt;
        // A hundred cents and more carry into dollars: "one hundred fifty cents" is $1.50.
        VOXTIL_GCC12_STRING_INSERT_BEGIN
        return "$" + vori::en::toDecimal(*cents / 100) + "." + vori::en::toDecimalPadded(*cents % 100, 2);
        VOXTIL_GCC12_WARNINGS_END
    }
    return std::nullopt;
}

}  // namespace vori::itn::en::money
