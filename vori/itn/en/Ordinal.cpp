/*
 * Turns a spoken ordinal into digits by looking up its last word and reading the words before it
 * with the cardinal reader. The last word decides how the two parts combine: a scale word is read
 * again as part of the whole number, a run of single digits is shifted to make room, and otherwise
 * the two are added if the prefix ends in enough zeros. Each path that succeeds ends in
 * withSuffix.
 */
#include "vori/itn/en/Ordinal.h"

#include "vori/itn/en/Cardinal.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace vori::itn::en::ordinal {

namespace {

using ValueTable = std::unordered_map<std::string_view, std::int64_t>;

const ValueTable& ordinalOnes() {
    static const ValueTable kTable = {
        {"zeroth", 0},     {"first", 1},      {"second", 2},       {"third", 3},       {"fourth", 4},
        {"fifth", 5},      {"sixth", 6},      {"seventh", 7},      {"eighth", 8},      {"ninth", 9},
        {"tenth", 10},     {"eleventh", 11},  {"twelfth", 12},     {"thirteenth", 13}, {"fourteenth", 14},
        {"fifteenth", 15}, {"sixteenth", 16}, {"seventeenth", 17}, {"eighteenth", 18}, {"nineteenth", 19}};
    return kTable;
}

const ValueTable& ordinalTens() {
    static const ValueTable kTable = {{"twentieth", 20}, {"thirtieth", 30}, {"fortieth", 40},
                                      {"fiftieth", 50},  {"sixtieth", 60},  {"seventieth", 70},
                                      {"eightieth", 80}, {"ninetieth", 90}};
    return kTable;
}

// Pairs each ordinal scale with its cardinal word, so that parse can swap one for the other and
// have the whole phrase read as a cardinal.
struct OrdinalScale {
    std::string_view ordinal;
    std::string_view cardinal;
    std::int64_t value;
};

constexpr OrdinalScale kScales[] = {{"hundredth", "hundred", 100},
                                    {"thousandth", "thousand", 1000},
                                    {"millionth", "million", 1000000},
                                    {"billionth", "billion", 1000000000}};

std::optional<std::int64_t> lookup(const ValueTable& table, std::string_view word) {
    const auto it = table.find(word);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::string withSuffix(std::int64_t value) {
    std::string_view suffix = "th";
    const std::int64_t lastTwo = value % 100;
    // 11 to 13 keep "th" whatever their last digit: 112 leaves 12 and gives "112th", while 123
    // leaves 23 and gives "123rd".
    if (lastTwo < 11 || lastTwo > 13) {
        switch (value % 10) {
            case 1:
                suffix = "st";
                break;
            case 2:
                suffix = "nd";
                break;
            case 3:
                suffix = "rd";
                break;
            default:
                break;
        }
    }
    return vori::en::toDecimal(static_cast<vori::en::Int128>(value)) + std::string(suffix);
}

}  // namespace

std::optional<std::string> parse(std::string_view span) {
    std::string lower = vori::en::lowercase(span);
    std::replace(lower.begin(), lower.end(), '-', ' ');
    // The words are views into lower, so lower must stay alive and unchanged from here on.
    const std::vector<std::string_view> words = vori::en::splitWhitespace(lower);
    if (words.empty()) return std::nullopt;

    const std::string_view last = words.back();
    std::optional<std::int64_t> o = lookup(ordinalOnes(), last);
    if (!o) o = lookup(ordinalTens(), last);
    const OrdinalScale* scale = nullptr;
    for (const OrdinalScale& candidate : kScales) {
        if (!o && candidate.ordinal == last) {
            scale = &candidate;
            o = candidate.value;
        }
    }
    if (!o) return std::nullopt;
    if (words.size() == 1) return withSuffix(*o);

    const std::vector<std::string_view> before(words.begin(), words.end() - 1);
    const std::string prefix = vori::en::join(before, " ");
    // A prefix the cardinal reader can't read ends the parse, as with "a hundredth", even when the
    // last word is a good ordinal.
    const std::optional<std::int64_t> f = vori::en::toInt64(cardinal::words_to_number(prefix));
    if (!f) return std::nullopt;

    std::int64_t value = 0;
    if (scale != nullptr) {
        // The scale belongs to the number as spoken: "one thousand two hundredth" is 1200th, so read
        // the words with the cardinal scale word in place of the ordinal one.
        if (const std::optional<std::int64_t> whole =
                vori::en::toInt64(cardinal::words_to_number(prefix + " " + std::string(scale->cardinal)))) {
            value = *whole;
        } else if (__builtin_mul_overflow(*f, *o, &value)) {
            return std::nullopt;
        }
    } else if (before.size() >= 2 && std::all_of(before.begin(), before.end(), [](std::string_view w) {
                   return cardinal::single_digit_char(w).has_value();
               })) {
        // Digits spoken one by one go on with the ordinal's digits: "one oh third" is 103rd.
        const std::int64_t shift = *o < 10 ? 10 : 100;
        // One place is freed for an ordinal below ten, two for a larger one: "one two first" is 12
        // * 10 + 1 = 121. A result beyond 64 bits is declined.
        if (__builtin_mul_overflow(*f, shift, &value) || __builtin_add_overflow(value, *o, &value)) {
            return std::nullopt;
        }
    } else {
        const std::int64_t step = *o < 10 ? 10 : 100;
        // The prefix must have zeros where the ordinal goes. "twenty first" passes as 20 + 1, but
        // "twenty one first" fails on 21 % 10 and "twenty eleventh" on 20 % 100.
        if (*f % step != 0) return std::nullopt;
        if (__builtin_add_overflow(*f, *o, &value)) return std::nullopt;
    }
    return withSuffix(value);
}

}  // namespace vori::itn::en::ordinal
