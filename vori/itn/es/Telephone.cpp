/*
 * Reads a spoken phone number word by word and writes it as grouped digits. parse works from the
 * outside in: it cuts a trailing extension off by moving end, takes a country code off the front
 * by moving start, and turns the words between them into single digits. format_phone_number then
 * groups those digits by their count. A word in that middle part that gives no digits makes the
 * whole span decline.
 */
#include "vori/itn/es/Telephone.h"

#include "platform/foundation/CompilerWarnings.h"
#include "vori/itn/es/Cardinal.h"

namespace vori::itn::es::telephone {
namespace {

using words::i128;

// Joins the half-open range [from, to), so to may equal list.size().
std::string joined(const std::vector<std::string_view>& list, std::size_t from, std::size_t to) {
    return words::join(std::vector<std::string_view>(list.begin() + static_cast<std::ptrdiff_t>(from),
                                                     list.begin() + static_cast<std::ptrdiff_t>(to)),
                       " ");
}

// The value must be 10 to 99, which the callers check first, so that both parts are single digits:
// 34 adds 3 and 4.
void add_two_digits(std::vector<int>& digits, i128 value) {
    digits.push_back(static_cast<int>(value / 10));
    digits.push_back(static_cast<int>(value % 10));
}

}  // namespace

std::optional<int> single_digit(std::string_view word) {
    return cardinal::word_to_digit(word);
}

// Entries must be 0 to 9, since each becomes one character and the length picks the grouping. Nine
// digits become 3-3-3 and ten 3-3-4; lengths without a case stay ungrouped, as in "12345".
std::string format_phone_number(const std::vector<int>& digits) {
    std::string text;
    for (int digit : digits) text.push_back(static_cast<char>('0' + digit));
    switch (text.size()) {
        case 7:
            return text.substr(0, 3) + "-" + text.substr(3);
        case 8:
            return text.substr(0, 4) + "-" + text.substr(4);
        case 9:
            return text.substr(0, 3) + "-" + text.substr(3, 3) + "-" + text.substr(6);
        case 10:
            return text.substr(0, 3) + "-" + text.substr(3, 3) + "-" + text.substr(6);
        default:
            return text;
    }
}

std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = words::lower_trim(span);
    // A single word such as "cinco" is not taken for a phone number.
    if (!words::has_whitespace(lowered)) return std::nullopt;
    const auto list = words::split_ws(lowered);

    std::size_t end = list.size();
    std::optional<i128> extension;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] != "extensión") continue;
        // The word counts as an extension marker when all the words after it form one number.
        // Otherwise it stays in the list and is read like the other words.
        if (auto value = cardinal::words_to_number(joined(list, i + 1, list.size()))) {
            if (i == 0) return std::nullopt;
            extension = value;
            end = i;
            break;
        }
    }

    std::size_t start = 0;
    std::optional<i128> country;
    if (end >= 2 && list[0] == "más") {
        if (auto digit = single_digit(list[1])) {
            country = *digit;
            start = 2;
        } else {
            const std::size_t after = end - 1;
            // The longest reading is tried first, so "más cincuenta y dos cinco" gives 52 and not
            // 50.
            for (std::size_t count = std::min<std::size_t>(3, after); count >= 1; --count) {
                auto value = cardinal::words_to_number(joined(list, 1, 1 + count));
                // At least one word must remain after the code; this also keeps the index of next
                // below end.
                if (!value || *value < 10 || *value > 999 || 1 + count >= end) continue;
                const std::string_view next = list[1 + count];
                if (single_digit(next) || cardinal::words_to_number(next) || next == "triple") {
                    country = value;
                    start = 1 + count;
                    break;
                }
            }
        }
    }

    std::vector<int> digits;
    std::size_t i = start;
    while (i < end) {
        // "triple cinco" adds 5 three times and uses up two words.
        if (list[i] == "triple" && i + 1 < end) {
            if (auto digit = single_digit(list[i + 1])) {
                digits.insert(digits.end(), 3, *digit);
                i += 2;
                continue;
            }
        }
        // Compounds such as "treinta y cuatro" must be tried before single words, or "treinta"
        // would be taken as 3 and 0 and the "y" left over. The bound on i + 2 keeps the group from
        // reaching into the extension.
        if (i + 2 < end && list[i + 1] == "y") {
            if (auto value = cardinal::words_to_number(joined(list, i, i + 3));
                value && *value >= 10 && *value <= 99) {
                add_two_digits(digits, *value);
                i += 3;
                continue;
            }
        }
        if (auto value = cardinal::words_to_number(list[i])) {
            // A word worth 100 or more, such as "cien", is no group of one or two digits, so the
            // span declines.
            if (*value >= 100) return std::nullopt;
            if (*value >= 10) {
                add_two_digits(digits, *value);
            } else {
                digits.push_back(static_cast<int>(*value));
            }
        } else if (auto digit = single_digit(list[i])) {
            digits.push_back(*digit);
        } else {
            return std::nullopt;
        }
        ++i;
    }
    if (digits.empty()) return std::nullopt;
    std::string out;
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    if (country) out += "+" + words::to_decimal(*country) + "-";
    VOXTIL_GCC12_WARNINGS_END
    out += format_phone_number(digits);
    if (extension) out += " ext. " + words::to_decimal(*extension);
    return out;
}

}  // namespace vori::itn::es::telephone
