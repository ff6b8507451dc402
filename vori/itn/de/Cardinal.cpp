#include "vori/itn/de/Cardinal.h"

#include <array>
#include <unordered_map>
#include <vector>

#include "platform/foundation/CompilerWarnings.h"

namespace vori::itn::de::cardinal {
namespace {

using words::i128;

const std::unordered_map<std::string_view, i128>& ones() {
    static const std::unordered_map<std::string_view, i128> table{
        {"null", 0},      {"eins", 1},      {"ein", 1},       {"eine", 1},      {"einer", 1},
        {"zwei", 2},      {"drei", 3},      {"vier", 4},      {"fünf", 5},      {"sechs", 6},
        {"sieben", 7},    {"acht", 8},      {"neun", 9},      {"zehn", 10},     {"elf", 11},
        {"zwölf", 12},    {"dreizehn", 13}, {"vierzehn", 14}, {"fünfzehn", 15}, {"sechzehn", 16},
        {"siebzehn", 17}, {"achtzehn", 18}, {"neunzehn", 19},
    };
    return table;
}

const std::unordered_map<std::string_view, i128>& tens() {
    static const std::unordered_map<std::string_view, i128> table{
        {"zwanzig", 20}, {"dreißig", 30}, {"dreissig", 30}, {"vierzig", 40}, {"fünfzig", 50},
        {"sechzig", 60}, {"siebzig", 70}, {"achtzig", 80},  {"neunzig", 90},
    };
    return table;
}

const std::unordered_map<std::string_view, i128>& scales() {
    static const std::unordered_map<std::string_view, i128> table{
        {"hundert", 100},
        {"tausend", 1000},
        {"million", words::power_of_ten(6)},
        {"millionen", words::power_of_ten(6)},
        {"milliarde", words::power_of_ten(9)},
        {"milliarden", words::power_of_ten(9)},
        {"billion", words::power_of_ten(12)},
        {"billionen", words::power_of_ten(12)},
        {"billiarde", words::power_of_ten(15)},
        {"billiarden", words::power_of_ten(15)},
        {"trillion", words::power_of_ten(18)},
        {"trillionen", words::power_of_ten(18)},
    };
    return table;
}

constexpr std::array<std::string_view, 13> kPassthrough{"null",   "eins", "ein",  "eine", "einer",
                                                        "zwei",   "drei", "vier", "fünf", "sechs",
                                                        "sieben", "acht", "neun"};

// Literals of the compound cut, each listed before its own prefixes.
constexpr std::array<std::string_view, 45> kCompoundParts{
    "trillionen", "trillion", "billiarden", "billiarde", "billionen", "billion",  "milliarden", "milliarde",
    "millionen",  "million",  "tausend",    "hundert",   "und",       "neunzehn", "achtzehn",   "siebzehn",
    "sechzehn",   "fünfzehn", "vierzehn",   "dreizehn",  "zwölf",     "elf",      "neunzig",    "achtzig",
    "siebzig",    "sechzig",  "fünfzig",    "vierzig",   "dreißig",   "dreissig", "zwanzig",    "sieben",
    "einer",      "eine",     "eins",       "ein",       "neun",      "acht",     "fünf",       "vier",
    "drei",       "zwei",     "sechs",      "zehn",      "null"};

constexpr std::array<std::string_view, 14> kGateWords{
    "hundert",   "tausend",   "million",    "millionen", "milliarde",  "milliarden", "billion",
    "billionen", "billiarde", "billiarden", "trillion",  "trillionen", "minus",      "und"};

constexpr std::array<std::string_view, 8> kGateStems{"hundert", "tausend",  "million",  "milliard",
                                                     "billion", "billiard", "trillion", "und"};

bool is_table_word(std::string_view word) {
    return ones().count(word) || tens().count(word) || scales().count(word) || word == "minus" ||
           word == "und";
}

// The literals of the compound cut by their first byte, each list in the cut's order: only those
// can start a rest, so the first of them that does is the first of all the literals.
const std::array<std::vector<std::string_view>, 256>& parts_by_first_byte() {
    static const auto kTable = [] {
        std::array<std::vector<std::string_view>, 256> table;
        for (std::string_view literal : kCompoundParts) {
            table[static_cast<unsigned char>(literal.front())].push_back(literal);
        }
        return table;
    }();
    return kTable;
}

// Cuts one word into literals; nothing when some rest matches no literal.
std::optional<std::vector<std::string_view>> cut_word(std::string_view word) {
    std::vector<std::string_view> parts;
    std::string_view rest = word;
    while (!rest.empty()) {
        if (rest.size() < 3) return std::nullopt;
        bool matched = false;
        for (std::string_view literal : parts_by_first_byte()[static_cast<unsigned char>(rest.front())]) {
            if (rest.starts_with(literal)) {
                parts.push_back(literal);
                rest.remove_prefix(literal.size());
                matched = true;
                break;
            }
        }
        if (!matched) return std::nullopt;
    }
    return parts;
}

// The words of the text with every compound cut into its parts. A word that is neither a table
// word nor cut into parts is kept as it is, or, with `numbers_only`, gives nothing: such a word
// reads as no number wherever it stands, so a reader can stop at the first one without cutting the
// rest (most spans the chain is offered start with such a word).
std::optional<std::string> cut_words(std::string_view text, bool numbers_only) {
    const std::string spaced = words::replace_all(text, "-", " ");
    std::vector<std::string> out;
    for (std::string_view word : words::split_ws(spaced)) {
        if (is_table_word(word)) {
            out.emplace_back(word);
            continue;
        }
        auto parts = cut_word(word);
        if (!parts && numbers_only) return std::nullopt;
        out.push_back(parts ? words::join(*parts, " ") : std::string(word));
    }
    return words::join(out, " ");
}

}  // namespace

std::string decompose_compound(std::string_view text) {
    return *cut_words(text, false);
}

bool is_scale_word(std::string_view word) {
    return scales().count(word) != 0;
}

std::optional<i128> scale_value(std::string_view word) {
    const auto it = scales().find(word);
    if (it == scales().end()) return std::nullopt;
    return it->second;
}

std::optional<i128> words_to_number(std::string_view text) {
    std::optional<std::string> cut = cut_words(text, true);
    if (!cut) return std::nullopt;
    std::string joined = std::move(*cut);
    joined = words::replace_all(joined, " und ", " ");
    joined = words::replace_all(joined, "  ", " ");
    const auto list = words::split_ws(joined);
    if (list.empty()) return std::nullopt;
    if (list.size() == 1) {
        // A lone scale word ("hundert", "tausend") is not read as a number.
        if (auto it = ones().find(list[0]); it != ones().end()) {
            if (it->second > 0) return it->second;
            return std::nullopt;
        }
        if (auto it = tens().find(list[0]); it != tens().end()) return it->second;
        return std::nullopt;
    }
    words::NumberBuilder number;
    for (std::string_view word : list) {
        if (auto it = scales().find(word); it != scales().end()) {
            const bool ok = it->second == 100 ? number.multiply_hundred() : number.close_scale(it->second);
            if (!ok) return std::nullopt;
        } else if (auto one = ones().find(word); one != ones().end()) {
            // Units and teens open the part below one hundred; "null" never stands inside a number.
            if (one->second == 0 || number.small() != 0) return std::nullopt;
            number.add_small(one->second);
        } else if (auto ten = tens().find(word); ten != tens().end()) {
            // Tens stand alone or after their unit ("vier fünfzig" for vierundfünfzig).
            const bool afterUnit =
                number.last_small() >= 1 && number.last_small() <= 9 && number.small() == number.last_small();
            if (number.small() != 0 && !afterUnit) return std::nullopt;
            if (!number.add_small(ten->second)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    auto value = number.value();
    if (!value || *value == 0) return std::nullopt;
    return value;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string text = words::lower_trim(span);
    if (text.empty()) return std::nullopt;
    for (std::string_view word : kPassthrough) {
        if (text == word) return text;
    }
    if (words::has_whitespace(text)) {
        bool candidate = false;
        for (std::string_view word : words::split_ws(text)) {
            for (std::string_view gate : kGateWords) {
                if (word == gate) candidate = true;
            }
            if (word.size() >= 10) {
                for (std::string_view stem : kGateStems) {
                    if (words::contains(word, stem)) candidate = true;
                }
            }
        }
        if (!candidate) return std::nullopt;
    }
    std::string_view rest = text;
    bool negative = false;
    if (rest.size() > 5 && rest.starts_with("minus ")) {
        negative = true;
        rest.remove_prefix(6);
    }
    auto value = words_to_number(rest);
    if (!value) return std::nullopt;
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    return (negative ? "-" : "") + words::to_decimal(*value);
    VOXTIL_GCC12_WARNINGS_END
}

}  // namespace vori::itn::de::cardinal
