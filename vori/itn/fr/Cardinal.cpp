#include "vori/itn/fr/Cardinal.h"

#include <array>
#include <unordered_map>

#include "platform/foundation/CompilerWarnings.h"

namespace vori::itn::fr::cardinal {
namespace {

using words::i128;

const std::unordered_map<std::string_view, i128>& scales() {
    static const std::unordered_map<std::string_view, i128> table{
        {"cent", 100},
        {"cents", 100},
        {"mille", 1000},
        {"million", words::power_of_ten(6)},
        {"millions", words::power_of_ten(6)},
        {"milliard", words::power_of_ten(9)},
        {"milliards", words::power_of_ten(9)},
        {"billion", words::power_of_ten(12)},
        {"billions", words::power_of_ten(12)},
        {"billiard", words::power_of_ten(15)},
        {"billiards", words::power_of_ten(15)},
        {"trillion", words::power_of_ten(18)},
        {"trillions", words::power_of_ten(18)},
    };
    return table;
}

const std::unordered_map<std::string_view, i128>& ones() {
    static const std::unordered_map<std::string_view, i128> table{
        {"zero", 0},  {"un", 1},     {"une", 1},     {"deux", 2},      {"trois", 3},   {"quatre", 4},
        {"cinq", 5},  {"six", 6},    {"sept", 7},    {"huit", 8},      {"neuf", 9},    {"dix", 10},
        {"onze", 11}, {"douze", 12}, {"treize", 13}, {"quatorze", 14}, {"quinze", 15}, {"seize", 16},
    };
    return table;
}

const std::unordered_map<std::string_view, i128>& tens() {
    static const std::unordered_map<std::string_view, i128> table{
        {"trente", 30},   {"quarante", 40}, {"cinquante", 50}, {"soixante", 60},
        {"septante", 70}, {"huitante", 80}, {"octante", 80},   {"nonante", 90},
    };
    return table;
}

constexpr std::array<std::string_view, 10> kUnits{"un",   "une", "deux", "trois", "quatre",
                                                  "cinq", "six", "sept", "huit",  "neuf"};

constexpr std::array<std::string_view, 15> kMarkers{
    "cent",    "cents",    "mille",    "mil",       "million",  "millions",  "milliard", "milliards",
    "billion", "billions", "billiard", "billiards", "trillion", "trillions", " et "};

// Whether a unit or teen may follow the part below one hundred said so far.
// `last` is the word just read ("soixante dix" then "sept": last is 10).
bool may_follow(i128 small, i128 last, i128 value) {
    if (small == 0) return true;
    const bool lastIsTens = last >= 20 && last % 10 == 0;
    if (lastIsTens && value <= 9) return true;  // vingt-deux, trente et un
    if ((last == 60 || last == 80) && value >= 10 && value <= 16)
        return true;                                          // soixante-dix, quatre-vingt-onze
    if (last == 10 && value >= 7 && value <= 9) return true;  // dix-sept
    return false;
}

// Whether words without a hyphen, a scale or "et" between them still say one number below a
// hundred, as "trente deux", "soixante dix sept" and "quatre vingt dix neuf" do when spoken: a tens
// word followed by what may follow it, "dix" followed by sept, huit or neuf, and "quatre vingt".
// A list of separate numbers ("deux trois", "cinq six") is not one.
bool unhyphenated_compound(std::string_view text) {
    const auto list = words::split_ws(text);
    if (list.size() < 2) return false;
    const std::string_view first = list[0];
    const bool tensFirst = tens().count(first) != 0 || first == "vingt" || first == "dix";
    const bool fourTwenty = first == "quatre" && (list[1] == "vingt" || list[1] == "vingts");
    if (!tensFirst && !fourTwenty) return false;
    auto value = words_to_number(text);
    return value && *value < 100;
}

}  // namespace

std::optional<i128> scale_value(std::string_view word) {
    const auto it = scales().find(word);
    if (it == scales().end()) return std::nullopt;
    return it->second;
}

std::optional<i128> words_to_number(std::string_view text) {
    std::string prepared = words::replace_all(text, "-", " ");
    prepared = words::replace_all(prepared, " et ", " ");
    prepared = words::replace_all(prepared, "  ", " ");
    const auto list = words::split_ws(prepared);
    if (list.empty()) return std::nullopt;
    words::NumberBuilder number;
    for (std::string_view word : list) {
        if (auto scale = scales().find(word); scale != scales().end()) {
            // A plural scale says how many: without a count it is "millions of", no number
            // ("des millions de personnes" is not 1000000 people).
            if (word.ends_with('s') && !number.counts_for(scale->second)) return std::nullopt;
            const bool ok =
                scale->second == 100 ? number.multiply_hundred() : number.close_scale(scale->second);
            if (!ok) return std::nullopt;
            continue;
        }
        if (word == "vingt" || word == "vingts") {
            const i128 p = number.last_small();
            if ((p == 2 || p == 3 || p == 4) && number.small() == p) {
                number.set_small(20 * p, 20 * p);  // quatre-vingts
            } else if (number.small() == 0) {
                number.add_small(20);
            } else {
                return std::nullopt;
            }
            continue;
        }
        if (auto one = ones().find(word); one != ones().end()) {
            const i128 value = one->second;
            if (value == 0 || !may_follow(number.small(), number.last_small(), value)) return std::nullopt;
            number.add_small(value);
            continue;
        }
        if (auto ten = tens().find(word); ten != tens().end()) {
            if (number.small() != 0) return std::nullopt;
            number.add_small(ten->second);
            continue;
        }
        return std::nullopt;
    }
    auto value = number.value();
    if (!value || *value == 0) return std::nullopt;
    return value;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = words::lower_trim(span);
    std::string_view t = lowered;
    if (t.empty()) return std::nullopt;
    for (std::string_view unit : kUnits) {
        if (t == unit) return std::nullopt;
    }
    if (t == "zero") return std::string("0");
    if (words::contains(t, " ")) {
        bool marked = false;
        for (std::string_view marker : kMarkers) {
            if (words::contains(t, marker)) marked = true;
        }
        const std::string_view unsigned_part = t.starts_with("moins ") ? t.substr(6) : t;
        if (!marked && !(t.starts_with("moins ") && words::count_of(t, " ") <= 1) &&
            !unhyphenated_compound(unsigned_part))
            return std::nullopt;
    }
    bool negative = false;
    if (t.size() >= 6 && t.starts_with("moins ")) {
        negative = true;
        t.remove_prefix(6);
    }
    auto value = words_to_number(t);
    if (!value) return std::nullopt;
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    return (negative ? "-" : "") + words::to_decimal(*value);
    VOXTIL_GCC12_WARNINGS_END
}

}  // namespace vori::itn::fr::cardinal
