#include "vori/tn/en/Telephone.h"

#include "vori/tn/en/Decimal.h"
#include "vori/tn/en/DigitPieces.h"
#include "vori/tn/en/NumberWords.h"
#include "vori/tn/en/TextUtil.h"

#include <algorithm>

namespace vori::tn::en::telephone {

namespace {

bool isSeparator(char c) {
    return c == ' ' || c == '(' || c == ')' || c == '-' || c == '.';
}

// "1-800-ABCDEFG": digit parts as numbers, letter parts as written.
std::optional<std::string> parseMnemonic(std::string_view text) {
    if (!vori::en::contains(text, '-')) return std::nullopt;
    const std::vector<std::string_view> parts = vori::en::split(text, "-");
    if (parts.size() < 3 || std::any_of(text.begin(), text.end(), vori::en::isAsciiLower))
        return std::nullopt;
    bool digitPart = false;
    bool letterPart = false;
    for (std::string_view part : parts) {
        if (vori::en::allDigits(part)) {
            digitPart = true;
        } else if (vori::en::allLetters(part)) {
            letterPart = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digitPart || !letterPart) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool digits = vori::en::allDigits(parts[i]);
        if (digits) {
            const std::optional<std::int64_t> value = vori::en::parseI64(parts[i]);
            if (!value) return std::nullopt;
            out += number_to_words(*value);
        } else {
            out += parts[i];
        }
        if (i + 1 < parts.size()) out += digits ? ", " : " ";
    }
    return out;
}

// "3.1415926": one or two digits, a point and the rest is a decimal with a long fraction. Written
// with points, a telephone number's groups are three digits and more ("555.1234") or several
// ("1.800.555.1234"); a lone group of one or two digits before a lone point is an integer part.
// So is a run of nineteen digits and more before a lone point: no telephone number has one, and
// such an integer part is read digit by digit as a decimal's.
bool isDecimalNoTelephone(std::string_view text) {
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos || point == 0 || (point > 2 && point < decimal::kLongIntegerDigits)) {
        return false;
    }
    const std::string_view integer = text.substr(0, point);
    const std::string_view fraction = text.substr(point + 1);
    return vori::en::allDigits(integer) && !fraction.empty() && vori::en::allDigits(fraction);
}

// Decimals written side by side ("0.5 1.25 3.75") hold enough digits together to pass for a
// telephone number, whose groups would then read "zero, five": a word that is a decimal by itself
// keeps the whole text from being one.
bool holdsDecimal(std::string_view text) {
    const std::vector<std::string_view> words = vori::en::splitWhitespace(text);
    return std::any_of(words.begin(), words.end(), isDecimalNoTelephone);
}

}  // namespace

std::vector<std::string> split_phone_groups(std::string_view text) {
    std::vector<std::string> groups;
    std::string current;
    for (char c : text) {
        if (vori::en::isAsciiDigit(c)) {
            current.push_back(c);
        } else if (isSeparator(c) && !current.empty()) {
            groups.push_back(current);
            current.clear();
        }
    }
    if (!current.empty()) groups.push_back(current);
    return groups;
}

std::string spell_digit_group(std::string_view digits) {
    return vori::en::join(digit_word_list(digits), " ");
}

std::optional<std::string> parse(std::string_view span) {
    const std::string_view text = vori::en::trim(span);
    if (text.empty()) return std::nullopt;
    if (std::optional<std::string> mnemonic = parseMnemonic(text)) return mnemonic;

    // A "-" before the first digit is a minus sign, not a group separator: "-1234567" is a
    // negative number, and read as a telephone number it would lose its sign.
    if (text.front() == '-' || holdsDecimal(text)) return std::nullopt;
    const auto digitCount = std::count_if(text.begin(), text.end(), vori::en::isAsciiDigit);
    if (digitCount < 7) return std::nullopt;
    for (char c : text) {
        if (!vori::en::isAsciiDigit(c) && !isSeparator(c) && c != '+') return std::nullopt;
    }
    if (!vori::en::isAsciiDigit(text.back()) || std::none_of(text.begin(), text.end(), isSeparator)) {
        return std::nullopt;
    }

    std::vector<std::string> spoken;
    if (text.front() == '+') {
        const std::vector<std::string> groups = split_phone_groups(vori::en::trimStart(text.substr(1)));
        for (std::size_t i = 0; i < groups.size(); ++i) {
            spoken.push_back((i == 0 ? "plus " : "") + spell_digit_group(groups[i]));
        }
    } else {
        for (const std::string& group : split_phone_groups(text)) spoken.push_back(spell_digit_group(group));
    }
    if (spoken.empty()) return std::nullopt;
    return vori::en::join(spoken, ", ");
}

}  // namespace vori::tn::en::telephone
