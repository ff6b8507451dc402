/*
 * Reads a decimal, or a whole number followed by a scale, into words. A trailing scale is split
 * off first, then the remaining number is read by one of two paths, depending on whether it
 * contains a point. The sign is handled apart from the digits, and the scale is added back
 * unchanged at the end.
 */
#include "vori/tn/en/Decimal.h"

#include "platform/foundation/CompilerWarnings.h"
#include "vori/tn/en/NumberWords.h"
#include "vori/tn/en/TextUtil.h"

namespace vori::tn::en::decimal {

namespace {

// Both members are views into the text passed to splitScale, so a Split must not outlive it.
struct Split {
    std::string_view number;
    std::string_view scale;
};

// Finds a scale at the end of the text. No scale word is the ending of another, so the order of
// the attempts does not affect the result; the size checks are the lengths of the words.
std::optional<Split> splitScale(std::string_view t) {
    const auto tryWord = [&](std::string_view word) -> std::optional<Split> {
        if (!t.ends_with(word)) return std::nullopt;
        const std::string_view rest = vori::en::trimEnd(t.substr(0, t.size() - word.size()));
        // A scale with no number before it, such as "billion", is not a split.
        if (rest.empty()) return std::nullopt;
        return Split{rest, t.substr(t.size() - word.size())};
    };
    if (t.size() >= 7) {
        for (std::string_view word : {"billion", "million"}) {
            if (auto split = tryWord(word)) return split;
        }
    }
    if (t.size() >= 8) {
        if (auto split = tryWord("trillion")) return split;
        if (t.size() >= 11) {
            for (std::string_view word : {"quadrillion", "quintillion"}) {
                if (auto split = tryWord(word)) return split;
            }
        }
        if (auto split = tryWord("thousand")) return split;
    }
    // A scale letter needs a space before it: "1.5 M" has one, "1.5M" has none.
    if (t.size() >= 2 && t[t.size() - 2] == ' ') {
        const char letter = t.back();
        if (letter == 'K' || letter == 'M' || letter == 'B' || letter == 'G' || letter == 'T') {
            const std::string_view rest = vori::en::trimEnd(t.substr(0, t.size() - 1));
            if (!rest.empty()) return Split{rest, t.substr(t.size() - 1)};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse(std::string_view span) {
    const std::string_view t = vori::en::trim(span);
    if (t.empty()) return std::nullopt;
    const std::optional<Split> scaled = splitScale(t);
    const std::string_view number = scaled ? scaled->number : t;

    std::string reading;
    const std::size_t point = number.find('.');
    if (point != std::string_view::npos) {
        // The minus is kept as a word, not as part of the value, so "-0.5" does not lose it when
        // the integer part is zero.
        const bool negative = point != 0 && number.front() == '-';
        // For "-3.25" the point is at 2, giving one character from position 1, "3". For "-.5" the
        // part is empty and the reading starts "minus point".
        const std::string_view integer = number.substr(negative ? 1 : 0, point - (negative ? 1 : 0));
        // Starts after the first point, so "1.2.3" leaves "2.3", which fails the digit check.
        const std::string_view fraction = number.substr(point + 1);
        if (!integer.empty() && !vori::en::allDigits(integer)) return std::nullopt;
        if (!vori::en::allDigits(fraction)) return std::nullopt;
        const std::string sign = negative ? "minus " : "";
        if (integer.empty()) {
            reading = sign + "point " + spell_digits(fraction);
        } else if (integer.size() >= kLongIntegerDigits) {
            reading = sign + spell_digits(integer) + " point " + spell_digits(fraction);
        } else {
            // At most eighteen digits get here, which fit in 64 bits.
            const std::optional<std::int64_t> value = vori::en::parseI64(integer);
            if (!value) return std::nullopt;
            reading = sign + number_to_words(*value) + " point " + spell_digits(fraction);
        }
    } else {
        // A whole number with no scale, such as "5", is not a decimal.
        if (!scaled) return std::nullopt;
        const bool negative = !number.empty() && number.front() == '-';
        const std::string_view digits = number.substr(negative ? 1 : 0);
        if (!vori::en::allDigits(digits)) return std::nullopt;
        // Unlike the path with a point, a number too large for 64 bits is declined here, not
        // spelled out.
        const std::optional<std::int64_t> value = vori::en::parseI64(digits);
        if (!value) return std::nullopt;
        reading = (negative ? "minus " : "") + number_to_words(*value);
    }
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    if (scaled) reading += " " + std::string(scaled->scale);
    VOXTIL_GCC12_WARNINGS_END
    return reading;
}

}  // namespace vori::tn::en::decimal
