/*
 * Reads a written whole number as English words. After trimming and taking off one minus sign, it
 * admits only digits and commas, then either spells the digits one by one or converts their value
 * to words.
 */
#include "vori/tn/en/Cardinal.h"

#include "vori/tn/en/NumberWords.h"
#include "vori/tn/en/TextUtil.h"

namespace vori::tn::en::cardinal {

namespace {

// A grouped body: one to three digits, then groups of exactly three, separated by commas.
bool isGroupedInThousands(std::string_view body) {
    const std::vector<std::string_view> groups = vori::en::split(body, ",");
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const std::string_view group = groups[i];
        if (!vori::en::allDigits(group)) return false;
        // 1,234 passes, while 12,34 fails because its second group has two digits.
        if (i == 0 ? group.size() > 3 : group.size() != 3) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> parse(std::string_view span) {
    const std::string_view text = vori::en::trim(span);
    if (text.empty()) return std::nullopt;
    std::string_view body = text;
    const bool negative = body.front() == '-';
    if (negative) body.remove_prefix(1);

    bool hasDigit = false;
    for (char c : body) {
        if (vori::en::isAsciiDigit(c)) {
            hasDigit = true;
        } else if (c != ',') {
            return std::nullopt;
        }
    }
    // A lone minus sign or comma gets this far without a digit and is declined.
    if (!hasDigit) return std::nullopt;

    std::string digits;
    // Commas mark an amount, so 12,345 is read as a value while a plain 12345 is spelled digit by
    // digit. A minus sign also rules out spelling.
    if (vori::en::contains(body, ',')) {
        if (!isGroupedInThousands(body)) return std::nullopt;
        digits = vori::en::replaceAll(body, ",", "");
    } else {
        // Long or zero-led digit strings are codes rather than amounts: read them digit by digit.
        if (!negative && body.size() >= 2 && (body.front() == '0' || body.size() >= 5)) {
            return spell_digits(body);
        }
        digits = std::string(body);
    }
    const std::optional<vori::en::UInt128> value = vori::en::parseU128(digits);
    // Digits that do not parse as a 128-bit value are declined.
    if (!value) return std::nullopt;
    std::string words = number_to_words_and(*value);
    return negative ? "minus " + words : words;
}

}  // namespace vori::tn::en::cardinal
