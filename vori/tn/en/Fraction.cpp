/*
 * Reads a fraction by turning the numerator into a cardinal and the denominator into a part name
 * or an ordinal. parse first evens out the blanks around the slash and splits off a whole number
 * if there is one; parse_simple then reads the fraction itself. A part that cannot be read makes
 * the whole text decline.
 */
#include "vori/tn/en/Fraction.h"

#include "vori/tn/en/NumberWords.h"
#include "vori/tn/en/Ordinal.h"
#include "vori/tn/en/TextUtil.h"

namespace vori::tn::en::fraction {

std::optional<std::string> parse_simple(std::string_view text, bool allow_half) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::optional<std::int64_t> n = vori::en::parseI64(vori::en::trim(text.substr(0, slash)));
    if (!n) return std::nullopt;

    std::string_view denominator = vori::en::trim(text.substr(slash + 1));
    for (std::string_view suffix : {"st", "nd", "rd", "th"}) {
        // At least one character must stand before the suffix, which also keeps the subtraction of
        // two from wrapping.
        if (suffix.size() >= denominator.size()) continue;
        if (!vori::en::equalsIgnoreAsciiCase(denominator.substr(denominator.size() - 2), suffix)) continue;
        const std::string_view digits = denominator.substr(0, denominator.size() - 2);
        // "1/4th" goes on as "1/4"; with anything but digits before the suffix, the denominator
        // stays as it is and fails the next test.
        if (vori::en::allDigits(digits)) denominator = digits;
        break;
    }
    // A denominator is a count of parts, written in digits: "1/-2" is no "one minus second".
    if (!vori::en::allDigits(denominator)) return std::nullopt;
    const std::optional<std::int64_t> d = vori::en::parseI64(denominator);
    if (!d) return std::nullopt;

    const std::string numerator = number_to_words(*n);
    // One part is one part whatever its sign: -1/2 is "minus one half", not "minus one halves".
    const bool one = *n == 1 || *n == -1;
    if (*d == 1) return numerator + " over one";
    if (*n == 1 && *d == 2 && allow_half) return "a half";
    if (*d >= 2 && *d <= 4) {
        static constexpr std::string_view kSingular[] = {"half", "third", "quarter"};
        static constexpr std::string_view kPlural[] = {"halves", "thirds", "quarters"};
        // Denominators 2 to 4 map to indexes 0 to 2, so "3/4" takes entry 2 of the plurals,
        // "quarters".
        const auto index = static_cast<std::size_t>(*d - 2);
        return numerator + " " + std::string(one ? kSingular[index] : kPlural[index]);
    }
    std::string ordinal = ordinal::number_to_ordinal_words(*d);
    if (!one) ordinal += "s";
    return numerator + " " + ordinal;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string_view trimmed = vori::en::trim(span);
    if (!vori::en::contains(trimmed, '/')) return std::nullopt;
    // With the blanks at the slash gone, a blank that is left parts the whole number from the
    // fraction: "2 1 / 2" becomes "2 1/2".
    const std::string text = vori::en::replaceAll(vori::en::replaceAll(trimmed, " /", "/"), "/ ", "/");
    const std::size_t space = text.find(' ');
    // Without a whole number "1/2" is "one half"; the "a half" form is kept for "two and a half".
    if (space == std::string::npos) return parse_simple(text, false);
    const std::optional<std::int64_t> whole =
        vori::en::parseI64(vori::en::trim(std::string_view(text).substr(0, space)));
    if (!whole) return std::nullopt;
    const std::optional<std::string> part =
        parse_simple(vori::en::trim(std::string_view(text).substr(space + 1)), true);
    if (!part) return std::nullopt;
    return number_to_words(*whole) + " and " + *part;
}

}  // namespace vori::tn::en::fraction
