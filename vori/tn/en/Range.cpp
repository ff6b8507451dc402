/*
 * Reads two values joined by a connector: the text is split once and each side goes to the tagger
 * that fits it. The "mid-" prefix is tried first, then "+", then "x", then the hyphen, and of
 * these only an unreadable "x" product lets the search go on. A hyphen range is tested as money,
 * time, measure, decades and year before it falls back to plain numbers, so the order of the tests
 * decides the reading.
 */
#include "vori/tn/en/Range.h"

#include "vori/tn/en/Cardinal.h"
#include "vori/tn/en/Date.h"
#include "vori/tn/en/Measure.h"
#include "vori/tn/en/Money.h"
#include "vori/tn/en/TextUtil.h"
#include "vori/tn/en/Time.h"

#include <array>

namespace vori::tn::en::range {

namespace {

// Both members are views into the split text and are valid only as long as that text lives.
struct Sides {
    std::string_view left;
    std::string_view right;
};

// Splits at the first occurrence of `connector`; both sides trimmed.
std::optional<Sides> splitAt(std::string_view text, char connector) {
    const std::size_t at = text.find(connector);
    if (at == std::string_view::npos) return std::nullopt;
    return Sides{vori::en::trim(text.substr(0, at)), vori::en::trim(text.substr(at + 1))};
}

bool startsWithCurrency(std::string_view text) {
    for (std::string_view sign : {"$", "\u00A3", "\u00A5", "\u20A9", "\u20AC"}) {
        // Comparing whole prefixes is needed because the signs other than "$" take several bytes
        // in UTF-8. substr shortens itself to the text, so a short or empty side is no special
        // case.
        if (text.substr(0, sign.size()) == sign) return true;
    }
    return false;
}

// Accepts "1980s" and "'80s": the final "s" and one leading apostrophe are taken off, and the rest
// must be digits.
bool hasDecadeShape(std::string_view text) {
    if (text.empty() || text.back() != 's') return false;
    text.remove_suffix(1);
    if (!text.empty() && text.front() == '\'') text.remove_prefix(1);
    return vori::en::allDigits(text);
}

// One unreadable side voids the whole result. The connecting word brings its own spaces.
std::optional<std::string> joined(const std::optional<std::string>& left, std::string_view word,
                                  const std::optional<std::string>& right) {
    if (!left || !right) return std::nullopt;
    return *left + std::string(word) + *right;
}

std::optional<std::string> parseRange(const Sides& sides) {
    const auto [left, right] = sides;
    // Once both sides carry a sign the money reading is final, so "$5-$x" is declined without
    // trying anything else.
    if (startsWithCurrency(left) && startsWithCurrency(right)) {
        return joined(money::parse(left), " to ", money::parse(right));
    }
    if (auto spoken = joined(time::parse(left), " to ", time::parse(right))) return spoken;
    if (std::optional<std::string> measure = measure::parse(right)) {
        // The unit is written once, after the second number: "5-10 km".
        return joined(cardinal::parse(left), " to ", measure);
    }
    const bool leftDecade = hasDecadeShape(left);
    if (leftDecade && hasDecadeShape(right)) return joined(date::parse(left), " to ", date::parse(right));
    // A left side of four digits counts as a year. "1990-95" reads the right side as a plain
    // number, "2010-2015" as a second year.
    if (!leftDecade && left.size() == 4 && vori::en::allDigits(left) && vori::en::allDigits(right)) {
        // The digit and length tests above make this dereference valid: four digits always fit 32
        // bits.
        const std::string from = date::verbalize_year(*vori::en::parseU32(left));
        if (right.size() == 4) return from + " to " + date::verbalize_year(*vori::en::parseU32(right));
        return joined(from, " to ", cardinal::parse(right));
    }
    // Plain numbers keep the hyphen in place of "to": "5-10" gives "five - ten".
    return joined(cardinal::parse(left), " - ", cardinal::parse(right));
}

}  // namespace

std::optional<std::string> parse(std::string_view span) {
    const std::string_view t = vori::en::trim(span);
    if (t.size() >= 4 && t.substr(0, 4) == "mid-") {
        const std::optional<std::string> date = date::parse(t.substr(4));
        // An unreadable date ends the search here, so "mid-May" never reaches the hyphen split.
        if (!date) return std::nullopt;
        return "mid " + *date;
    }
    if (const std::optional<Sides> sum = splitAt(t, '+'); sum && !sum->left.empty() && !sum->right.empty()) {
        return joined(cardinal::parse(sum->left), " plus ", cardinal::parse(sum->right));
    }
    if (const std::optional<Sides> product = splitAt(t, 'x');
        product && !product->left.empty() && !product->right.empty()) {
        // A failed product is not final; the text goes on to the hyphen split.
        if (auto spoken = joined(cardinal::parse(product->left), " x ", cardinal::parse(product->right))) {
            return spoken;
        }
    }
    // The split is at the first hyphen, so "-5" has an empty left side and is declined.
    const std::optional<Sides> range = splitAt(t, '-');
    if (!range || range->left.empty() || range->right.empty()) return std::nullopt;
    return parseRange(*range);
}

}  // namespace vori::tn::en::range
