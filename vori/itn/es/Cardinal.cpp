/*
 * Turns Spanish number words into decimal text. The word tables at the top feed words_to_number,
 * which checks the order of the words and gathers their values in a words::NumberBuilder. parse
 * sits on top and decides which spans may become figures: it handles a leading comma, "entre ... y
 * ..." ranges and "menos", and leaves single digit words as words. Input that does not form one
 * well-built number gives nullopt.
 */
#include "vori/itn/es/Cardinal.h"

#include <array>
#include <unordered_map>

#include "platform/foundation/CompilerWarnings.h"

namespace vori::itn::es::cardinal {
namespace {

using words::i128;

// Holds the numbers from 0 to 29 that are single words, with the masculine and feminine forms side
// by side. Lookups compare exact bytes, and only the accented spellings are listed. The keys view
// string literals, so they stay valid for the life of the program.
const std::unordered_map<std::string_view, i128>& ones() {
    static const std::unordered_map<std::string_view, i128> table{
        {"cero", 0},          {"uno", 1},          {"un", 1},          {"una", 1},
        {"dos", 2},           {"tres", 3},         {"cuatro", 4},      {"cinco", 5},
        {"seis", 6},          {"siete", 7},        {"ocho", 8},        {"nueve", 9},
        {"diez", 10},         {"once", 11},        {"doce", 12},       {"trece", 13},
        {"catorce", 14},      {"quince", 15},      {"dieciséis", 16},  {"diecisiete", 17},
        {"dieciocho", 18},    {"diecinueve", 19},  {"veinte", 20},     {"veintiún", 21},
        {"veintiuno", 21},    {"veintiuna", 21},   {"veintidós", 22},  {"veintitrés", 23},
        {"veinticuatro", 24}, {"veinticinco", 25}, {"veintiséis", 26}, {"veintisiete", 27},
        {"veintiocho", 28},   {"veintinueve", 29},
    };
    return table;
}

const std::unordered_map<std::string_view, i128>& tens() {
    static const std::unordered_map<std::string_view, i128> table{
        {"treinta", 30}, {"cuarenta", 40}, {"cincuenta", 50}, {"sesenta", 60},
        {"setenta", 70}, {"ochenta", 80},  {"noventa", 90},
    };
    return table;
}

const std::unordered_map<std::string_view, i128>& hundreds() {
    static const std::unordered_map<std::string_view, i128> table{
        {"cien", 100},        {"ciento", 100},      {"doscientos", 200},    {"doscientas", 200},
        {"trescientos", 300}, {"trescientas", 300}, {"cuatrocientos", 400}, {"cuatrocientas", 400},
        {"quinientos", 500},  {"quinientas", 500},  {"seiscientos", 600},   {"seiscientas", 600},
        {"setecientos", 700}, {"setecientas", 700}, {"ochocientos", 800},   {"ochocientas", 800},
        {"novecientos", 900}, {"novecientas", 900},
    };
    return table;
}

// Follows the long scale: "billón" is 10^12, not 10^9, which is "millardo". The largest entry,
// 10^24, does not fit in 64 bits, hence i128.
const std::unordered_map<std::string_view, i128>& scales() {
    static const std::unordered_map<std::string_view, i128> table{
        {"mil", 1000},
        {"millón", words::power_of_ten(6)},
        {"millones", words::power_of_ten(6)},
        {"millardo", words::power_of_ten(9)},
        {"millardos", words::power_of_ten(9)},
        {"billón", words::power_of_ten(12)},
        {"billones", words::power_of_ten(12)},
        {"trillón", words::power_of_ten(18)},
        {"trillones", words::power_of_ten(18)},
        {"cuatrillón", words::power_of_ten(24)},
        {"cuatrillones", words::power_of_ten(24)},
    };
    return table;
}

// Words that parse returns unchanged when they are the whole span. "un" is not among them and goes
// on to words_to_number.
constexpr std::array<std::string_view, 11> kPassthrough{"cero",  "uno",  "una",   "dos",  "tres", "cuatro",
                                                        "cinco", "seis", "siete", "ocho", "nueve"};

bool is_passthrough(std::string_view text) {
    for (std::string_view word : kPassthrough) {
        if (text == word) return true;
    }
    return false;
}

// Tells whether a word shows that several words form a number. Units below ten do not, since "dos
// tres" may be just two digits in a row.
bool is_marker(std::string_view word) {
    if (hundreds().count(word) || scales().count(word) || tens().count(word)) return true;
    if (word == "y" || word == "menos" || word == "entre") return true;
    auto it = ones().find(word);
    return it != ones().end() && it->second >= 10;
}

// "mil" is left out, as it stands for 1000 without a count before it.
bool is_plural_scale(std::string_view word) {
    return word == "millones" || word == "millardos" || word == "billones" || word == "trillones" ||
           word == "cuatrillones";
}

bool is_unit_value(i128 value) {
    return value >= 1 && value <= 9;
}

}  // namespace

std::optional<i128> scale_value(std::string_view word) {
    const auto it = scales().find(word);
    if (it == scales().end()) return std::nullopt;
    return it->second;
}

// Zero is a valid result here, so callers have to test the optional itself and not the digit.
std::optional<int> word_to_digit(std::string_view word) {
    static const std::unordered_map<std::string_view, int> table{
        {"cero", 0},   {"un", 1},    {"uno", 1},  {"una", 1},   {"dos", 2},  {"tres", 3},
        {"cuatro", 4}, {"cinco", 5}, {"seis", 6}, {"siete", 7}, {"ocho", 8}, {"nueve", 9},
    };
    auto it = table.find(word);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// Hundreds and scales are what let parse accept a long run of number words.
bool contains_heavy_structure(std::string_view text) {
    for (std::string_view word : words::split_ws(text)) {
        if (hundreds().count(word) || scales().count(word)) return true;
    }
    return false;
}

// Expects lower-case words, as the tables hold no capitals and nothing is lowered here. It works
// from left to right and gives up at the first word that cannot continue the number.
std::optional<i128> words_to_number(std::string_view text) {
    const std::string_view trimmed = words::trim(text);
    if (trimmed.empty()) return std::nullopt;
    // Zero is accepted only as the whole text; further down, "cero" inside a longer number makes
    // it fail.
    if (trimmed == "cero") return 0;
    const auto list = words::split_ws(trimmed);
    words::NumberBuilder number;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string_view word = list[i];
        if (word == "y") {
            // "y" only joins tens and their unit ("treinta y cinco") or "mil" and a unit ("mil y una");
            // anywhere else it joins two numbers, and their sum is no number that was said.
            const bool afterTens =
                number.small() >= 20 && number.small() == number.last_small() && number.small() % 10 == 0;
            const bool afterMil = i > 0 && list[i - 1] == "mil";
            const bool beforeUnit =
                i + 1 < list.size() && ones().count(list[i + 1]) && is_unit_value(ones().at(list[i + 1]));
            if (!(afterTens || afterMil) || !beforeUnit) return std::nullopt;
            continue;
        }
        if (auto it = scales().find(word); it != scales().end()) {
            // A plural scale says how many: without a count it is "millions of", no number
            // ("millones de personas" is not 1000000 people).
            if (is_plural_scale(word) && !number.counts_for(it->second)) return std::nullopt;
            // The builder can refuse a scale or a hundred; that ends the reading, so no partial
            // value gets out.
            if (!number.close_scale(it->second)) return std::nullopt;
        } else if (auto hundred = hundreds().find(word); hundred != hundreds().end()) {
            if (!number.set_hundreds(hundred->second)) return std::nullopt;
        } else if (auto one = ones().find(word); one != ones().end()) {
            const i128 value = one->second;
            if (value == 0) return std::nullopt;
            // A unit may follow its tens ("treinta y cinco", "veinte cinco"); every other word of
            // the part below one hundred opens it.
            const bool afterTens = is_unit_value(value) && number.small() >= 20 &&
                                   number.small() == number.last_small() && number.small() % 10 == 0;
            if (number.small() != 0 && !afterTens) return std::nullopt;
            number.add_small(value);
        } else if (auto ten = tens().find(word); ten != tens().end()) {
            // A tens word must open its part, so "cinco treinta" is refused and not added up to
            // 35.
            if (number.small() != 0) return std::nullopt;
            number.add_small(ten->second);
        } else {
            return std::nullopt;
        }
    }
    auto value = number.value();
    if (!value || *value == 0) return std::nullopt;
    return value;
}

// The order of the checks matters: the comma and range forms have their own rules and return
// first, then single digit words are kept, and only what is left is read as a plain or negative
// number.
std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = words::lower_trim(span);
    const std::string_view t = lowered;
    if (t.empty()) return std::nullopt;
    if (t.size() >= 2 && t.starts_with(", ")) {
        const std::string_view rest = t.substr(2);
        // The digit-word rule holds after a comma as well: ", dos" stays as it is, while ",
        // treinta" becomes ", 30".
        if (is_passthrough(rest)) return ", " + std::string(rest);
        if (auto value = words_to_number(rest)) return ", " + words::to_decimal(*value);
        return std::nullopt;
    }
    if (t.size() >= 6 && t.starts_with("entre ") && words::contains(t, " y ")) {
        // The range is split at the " y " that leaves a number on both sides, so
        // "entre treinta y cinco y cuarenta" is between 35 and 40.
        const std::string_view rest = t.substr(6);
        std::size_t from = 0;
        while (true) {
            const std::size_t at = rest.find(" y ", from);
            if (at == std::string_view::npos) break;
            // For "treinta y cinco y cuarenta" the first split gives 30 and "cinco y cuarenta",
            // which is no number. The second gives 35 and 40 and is taken. Digit words are
            // converted here too, so "entre dos y tres" becomes "entre 2 y 3".
            auto low = words_to_number(rest.substr(0, at));
            auto high = words_to_number(rest.substr(at + 3));
            if (low && high) return "entre " + words::to_decimal(*low) + " y " + words::to_decimal(*high);
            // Moves one byte past the space so that the search finds the next " y " and not the
            // same one again.
            from = at + 1;
        }
        return std::nullopt;
    }
    if (is_passthrough(t)) return std::string(t);
    if (words::has_whitespace(t)) {
        const auto list = words::split_ws(t);
        bool marked = false;
        std::size_t counted = 0;
        for (std::string_view word : list) {
            if (is_marker(word)) marked = true;
            if (word != "y") ++counted;
        }
        // Several words without a marker are left alone, as they may be separate digits.
        if (!marked) return std::nullopt;
        // Four or more words besides "y", with no hundred or scale among them, are more than one
        // number below a hundred needs. "menos treinta y cinco" counts three and passes.
        if (counted >= 4 && !contains_heavy_structure(t)) return std::nullopt;
    }
    // "menos" also counts as a marker above, so a digit word after it gets through and is written
    // in figures: "menos cinco" gives "-5".
    if (t.size() >= 6 && t.starts_with("menos ")) {
        auto value = words_to_number(t.substr(6));
        if (!value) return std::nullopt;
        VOXTIL_GCC12_STRING_INSERT_BEGIN
        return "-" + words::to_decimal(*value);
        VOXTIL_GCC12_WARNINGS_END
    }
    auto value = words_to_number(t);
    if (!value) return std::nullopt;
    return words::to_decimal(*value);
}

}  // namespace vori::itn::es::cardinal
