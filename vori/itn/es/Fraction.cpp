/*
 * Reads a spoken fraction from its end: the last word must name the denominator, and the words
 * before it are the numerator. parse takes off a leading "menos", tries a mixed number around the
 * first " y ", and falls back to a plain fraction of the whole text. Denominators come from a
 * fixed table first and then from a reader of compounds built with "avo" and its other endings. A
 * few everyday phrases are handed back in words, before any of this.
 */
#include "vori/itn/es/Fraction.h"

#include <array>
#include <unordered_map>

#include "vori/itn/es/Cardinal.h"

namespace vori::itn::es::fraction {
namespace {

using words::i128;

std::optional<int> table_denominator(std::string_view word) {
    static const std::unordered_map<std::string_view, int> table{
        {"medio", 2},          {"media", 2},           {"medios", 2},        {"medias", 2},
        {"tercio", 3},         {"tercios", 3},         {"cuarto", 4},        {"cuarta", 4},
        {"cuartos", 4},        {"cuartas", 4},         {"quinto", 5},        {"quinta", 5},
        {"quintos", 5},        {"quintas", 5},         {"sexto", 6},         {"sextos", 6},
        {"séptimo", 7},        {"séptimos", 7},        {"octavo", 8},        {"octavos", 8},
        {"noveno", 9},         {"novenos", 9},         {"décimo", 10},       {"décimos", 10},
        {"onceavo", 11},       {"onceavos", 11},       {"doceavo", 12},      {"doceavos", 12},
        {"treceavo", 13},      {"treceavos", 13},      {"catorceavo", 14},   {"catorceavos", 14},
        {"quinceavo", 15},     {"quinceavos", 15},     {"dieciseisavo", 16}, {"dieciseisavos", 16},
        {"diecisieteavo", 17}, {"diecisieteavos", 17}, {"dieciochoavo", 18}, {"dieciochoavos", 18},
        {"diecinueveavo", 19}, {"diecinueveavos", 19}, {"veinteavo", 20},    {"veinteavos", 20},
        {"vigésimo", 20},      {"vigésimos", 20},      {"treintavo", 30},    {"treintavos", 30},
        {"cuarentavo", 40},    {"cuarentavos", 40},    {"cincuentavo", 50},  {"cincuentavos", 50},
    };
    auto it = table.find(word);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// Reads 101 to 109 from a stem whose ending is already cut off: "cientodos" leaves "dos" after six
// letters and gives 102. The shorter "cien" form needs at least one more letter, and anything but
// a unit from 1 to 9 after the hundred gives nothing.
std::optional<int> hundred_plus_unit(std::string_view stem) {
    if (stem.starts_with("ciento")) {
        if (auto unit = parse_denom_unit(stem.substr(6))) return 100 + *unit;
        return std::nullopt;
    }
    if (stem.size() >= 5 && stem.starts_with("cien")) {
        if (auto unit = parse_denom_unit(stem.substr(4))) return 100 + *unit;
    }
    return std::nullopt;
}

// Cuts the ending off and reads what is left, so "cientotresavo" becomes "cientotres" and then
// 103. The first ending that matches decides the answer, even when that answer is nothing.
std::optional<int> compound_denominator(std::string_view word) {
    static constexpr std::array<std::string_view, 4> kEndings{"avos", "avo", "avas", "ava"};
    for (std::string_view ending : kEndings) {
        if (!word.ends_with(ending)) continue;
        const std::string_view stem = word.substr(0, word.size() - ending.size());
        // Stems this short are no number here; the bare word "avos" leaves an empty one, which is
        // why "treinta y un avos" is declined.
        if (stem.size() <= 3) return std::nullopt;
        // The length test pins the whole word: "treintaiun" and "cuarentiun" have 10 letters each,
        // so with "avos" the word has 14 and with "avo" 13. Nothing can then stand between the
        // number and the ending.
        if ((word.size() == 14 && ending == "avos") || (word.size() == 13 && ending == "avo")) {
            if (word.starts_with("treintaiun")) return 31;
            if (word.starts_with("cuarentiun")) return 41;
        }
        if (stem == "treintaun") return 31;
        if (stem == "cientoun") return 101;
        return hundred_plus_unit(stem);
    }
    return std::nullopt;
}

// The table must come first: "onceavo" also ends in "avo", but its stem "once" is no hundred, so
// the compound reader would decline it.
std::optional<int> denominator_of(std::string_view word) {
    if (auto value = table_denominator(word)) return value;
    return compound_denominator(word);
}

// These phrases are answered with themselves, not declined, so a caller gets a value:
// measure::parse turns "medio de kilo" into "medio kg". "un quinto" is not listed and becomes
// "1/5".
constexpr std::array<std::string_view, 7> kLeftAsWords{"medio",     "media",     "un medio",  "una media",
                                                       "un cuarto", "un tercio", "una cuarta"};

}  // namespace

std::optional<int> parse_denom_unit(std::string_view word) {
    static const std::unordered_map<std::string_view, int> table{
        {"un", 1},    {"uno", 1},  {"una", 1},   {"dos", 2},  {"tres", 3},  {"cuatro", 4},
        {"cinco", 5}, {"seis", 6}, {"siete", 7}, {"ocho", 8}, {"nueve", 9},
    };
    auto it = table.find(word);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> parse_simple_fraction(std::string_view text) {
    const auto list = words::split_ws(text);
    // A denominator alone is no fraction, so "tercio" gives nothing.
    if (list.size() < 2) return std::nullopt;
    auto denominator = denominator_of(list.back());
    if (!denominator) return std::nullopt;
    const std::string numeratorText(
        words::trim(words::join(std::vector<std::string_view>(list.begin(), list.end() - 1), " ")));
    std::optional<i128> numerator;
    if (numeratorText == "un" || numeratorText == "una" || numeratorText == "uno") {
        numerator = 1;
    } else {
        numerator = cardinal::words_to_number(numeratorText);
    }
    if (!numerator) return std::nullopt;
    // The fraction is written as spoken and not reduced: "dos medios" gives "2/2". The numerator
    // is 128 bits wide, which std::to_string does not take, hence words::to_decimal.
    return words::to_decimal(*numerator) + "/" + std::to_string(*denominator);
}

std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = words::lower_trim(span);
    std::string_view t = lowered;
    // Compared before the sign is removed, so "un medio" stays in words but "menos un medio" goes
    // on and becomes "-1/2".
    for (std::string_view phrase : kLeftAsWords) {
        if (t == phrase) return std::string(t);
    }
    std::string sign;
    if (t.size() >= 6 && t.starts_with("menos ")) {
        sign = "-";
        t.remove_prefix(6);
    }
    // For "uno y tres cuartos" the text is cut at the first " y ": 1 on the left, "3/4" on the
    // right, joined as "1 3/4". Both sides must be readable; otherwise the whole text is still
    // tried as a plain fraction.
    if (const std::size_t at = t.find(" y "); at != std::string_view::npos) {
        auto fraction = parse_simple_fraction(t.substr(at + 3));
        auto whole = cardinal::words_to_number(t.substr(0, at));
        if (fraction && whole) return sign + words::to_decimal(*whole) + " " + *fraction;
    }
    if (auto fraction = parse_simple_fraction(t)) return sign + *fraction;
    return std::nullopt;
}

}  // namespace vori::itn::es::fraction
