#include "vori/itn/en/Decimal.h"

#include "platform/foundation/CompilerWarnings.h"
#include "vori/itn/en/Cardinal.h"

#include <cstdint>

namespace vori::itn::en::decimal {

namespace {

std::optional<std::string> asI64Text(std::optional<vori::en::Int128> value) {
    if (!value || *value < INT64_MIN || *value > INT64_MAX) return std::nullopt;
    return vori::en::toDecimal(*value);
}

bool isTensWord(std::string_view word) {
    return word == "twenty" || word == "thirty" || word == "forty" || word == "fifty" || word == "sixty" ||
           word == "seventy" || word == "eighty" || word == "ninety";
}

bool isUnitWord(std::string_view word) {
    const std::optional<char> digit = cardinal::single_digit_char(word);
    return digit && *digit != '0';
}

std::optional<std::string> fractionDigits(std::string_view words) {
    const std::vector<std::string_view> list = vori::en::splitWhitespace(words);
    std::string digits;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (const std::optional<char> digit = cardinal::single_digit_char(list[i])) {
            digits.push_back(*digit);
            continue;
        }
        // A tens word and a unit word are one number: "zero point twenty five" is 0.25.
        std::string word(list[i]);
        if (isTensWord(list[i]) && i + 1 < list.size() && isUnitWord(list[i + 1])) {
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            word += " " + std::string(list[++i]);
            VOXTIL_GCC12_WARNINGS_END
        }
        const std::optional<std::string> value = asI64Text(cardinal::words_to_number(word));
        if (!value) return std::nullopt;
        digits += *value;
    }
    if (digits.empty()) return std::nullopt;
    return digits;
}

}  // namespace

std::optional<std::string> parse_point_decimal(std::string_view text) {
    bool negative = false;
    std::string_view rest = text;
    if (text.size() > 5 && text.substr(0, 6) == "minus ") {
        negative = true;
        rest = text.substr(6);
    } else if (text.size() > 8 && text.substr(0, 9) == "negative ") {
        negative = true;
        rest = text.substr(9);
    }
    std::string integer;
    std::string_view fractionWords;
    if (rest.size() >= 6 && rest.substr(0, 6) == "point ") {
        fractionWords = rest.substr(6);
    } else {
        const std::size_t point = rest.find(" point ");
        if (point == std::string_view::npos) return std::nullopt;
        const std::string_view integerWords = rest.substr(0, point);
        fractionWords = rest.substr(point + 7);
        if (!integerWords.empty()) {
            const std::optional<std::string> value = asI64Text(cardinal::words_to_number(integerWords));
            if (!value) return std::nullopt;
            integer = *value;
        }
    }
    const std::optional<std::string> digits = fractionDigits(fractionWords);
    if (!digits) return std::nullopt;
    return (negative ? "-" : "") + integer + "." + *digits;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string_view trimmed = vori::en::trim(span);
    const std::string lower = vori::en::lowercase(trimmed);

    // A decimal before a scale word past a trillion keeps it as well: "two point five quintillion" is
    // 2.5 quintillion, where the point's digits would take the value of "quintillion" as digits
    // (2.51000000000000000000). A whole number before one is the cardinal reader's.
    std::size_t scaleLength = 0;
    bool pointOnly = false;
    if (lower.size() >= 11 && (lower.ends_with("quadrillion") || lower.ends_with("quintillion"))) {
        scaleLength = 11;
        pointOnly = true;
    } else if (lower.size() >= 8 && lower.ends_with("trillion")) {
        scaleLength = 8;
    } else if (lower.size() >= 7 && (lower.ends_with("billion") || lower.ends_with("million"))) {
        scaleLength = 7;
    } else if (lower.size() >= 8 && lower.ends_with("thousand")) {
        scaleLength = 8;
    }
    if (scaleLength == 0) return parse_point_decimal(lower);

    const std::string_view number =
        vori::en::trim(std::string_view(lower).substr(0, lower.size() - scaleLength));
    // The scale word keeps the letter case it was spoken with.
    const std::string scale = lower.size() == trimmed.size()
                                  ? std::string(trimmed.substr(trimmed.size() - scaleLength))
                                  : lower.substr(lower.size() - scaleLength);
    // "point five million" is .5 million as "two point five million" is 2.5 million.
    std::optional<std::string> reading;
    if (vori::en::contains(number, " point ") || number.starts_with("point ")) {
        reading = parse_point_decimal(number);
    } else if (!pointOnly) {
        // Only a number below the scale counts it: in "one million two hundred thousand" the
        // thousand counts the two hundred alone, and the whole is 1200000, not 1000200 thousand.
        const std::optional<vori::en::Int128> value = cardinal::words_to_number(number);
        const std::optional<vori::en::Int128> scaleValue =
            cardinal::scale_value(std::string_view(lower).substr(lower.size() - scaleLength));
        if (value && scaleValue && *value < *scaleValue) reading = asI64Text(value);
    }
    if (reading) return *reading + " " + scale;
    return parse_point_decimal(lower);
}

}  // namespace vori::itn::en::decimal
