/*
 * Turns a span of Spanish ordinal words into a number with its gender indicator, or declines with
 * nullopt. parse lower-cases the span, splits off a leading parenthesized prefix, and then tries
 * three steps in order: common short ordinals returned as words, a lookup of the whole text, and a
 * sum over the separate words. The two tables hold value and gender, indicator turns the gender
 * into its sign, and with_prefix puts the prefix back at the end.
 */
#include "vori/itn/es/Ordinal.h"

#include <array>
#include <unordered_map>

#include "vori/itn/de/Words.h"

namespace vori::itn::es::ordinal {
namespace {

struct Entry {
    int value;
    char gender;  // 'm' masculine, 'f' feminine, 'r' shortened masculine
};

// Consulted in parse when a word of a compound is not in ordinals(). A lone "quinto" after a
// prefix never gets here, so it declines instead of becoming "5.º".
const std::unordered_map<std::string_view, Entry>& ordinal_units() {
    static const std::unordered_map<std::string_view, Entry> table{
        {"primero", {1, 'm'}},   {"primera", {1, 'f'}},   {"primer", {1, 'r'}},  {"segundo", {2, 'm'}},
        {"segunda", {2, 'f'}},   {"tercero", {3, 'm'}},   {"tercera", {3, 'f'}}, {"tercer", {3, 'r'}},
        {"cuarto", {4, 'm'}},    {"cuarta", {4, 'f'}},    {"quinto", {5, 'm'}},  {"quinta", {5, 'f'}},
        {"sexto", {6, 'm'}},     {"sexta", {6, 'f'}},     {"séptimo", {7, 'm'}}, {"séptima", {7, 'f'}},
        {"octavo", {8, 'm'}},    {"octava", {8, 'f'}},    {"noveno", {9, 'm'}},  {"novena", {9, 'f'}},
        {"undécimo", {11, 'm'}}, {"undécima", {11, 'f'}},
    };
    return table;
}

// Words that are written as digits even when they stand alone. Adding one of the kPassthrough
// words here would make "(b) segundo" convert, since the whole-text lookup uses this table.
const std::unordered_map<std::string_view, Entry>& ordinals() {
    static const std::unordered_map<std::string_view, Entry> table{
        {"décimo", {10, 'm'}},          {"décima", {10, 'f'}},        {"undécimo", {11, 'm'}},
        {"undécima", {11, 'f'}},        {"decimoprimero", {11, 'm'}}, {"decimoprimera", {11, 'f'}},
        {"decimoprimer", {11, 'r'}},    {"duodécimo", {12, 'm'}},     {"duodécima", {12, 'f'}},
        {"decimotercero", {13, 'm'}},   {"decimotercera", {13, 'f'}}, {"decimocuarto", {14, 'm'}},
        {"decimoquinto", {15, 'm'}},    {"decimosexto", {16, 'm'}},   {"decimoséptimo", {17, 'm'}},
        {"decimoctavo", {18, 'm'}},     {"decimonoveno", {19, 'm'}},  {"vigesimosegundo", {22, 'm'}},
        {"vigesimosegunda", {22, 'f'}}, {"vigesimoctavo", {28, 'm'}}, {"trigésimo", {30, 'm'}},
        {"trigésima", {30, 'f'}},       {"cuadragésimo", {40, 'm'}},  {"quincuagésimo", {50, 'm'}},
        {"sexagésimo", {60, 'm'}},      {"septuagésimo", {70, 'm'}},  {"octogésimo", {80, 'm'}},
        {"nonagésimo", {90, 'm'}},      {"centésimo", {100, 'm'}},    {"centésima", {100, 'f'}},
        {"vigésimo", {20, 'm'}},        {"vigésima", {20, 'f'}},
    };
    return table;
}

// Without a prefix these come back as words, lower-cased: "Primera" gives "primera".
constexpr std::array<std::string_view, 20> kPassthrough{
    "primero", "primera", "primer", "segundo", "segunda", "tercero", "tercera", "tercer", "cuarto", "cuarta",
    "quinto",  "quinta",  "sexto",  "sexta",   "séptimo", "séptima", "octavo",  "octava", "noveno", "novena"};

// The views point at string literals, so they stay valid after the call. 'm' takes the default
// branch.
std::string_view indicator(char gender) {
    switch (gender) {
        case 'f':
            return ".\u00AA";
        case 'r':
            return ".\u1D49\u02B3";
        default:
            return ".\u00BA";
    }
}

}  // namespace

std::string with_prefix(std::optional<std::string_view> prefix, std::string_view text) {
    if (!prefix) return std::string(text);
    return std::string(*prefix) + " " + std::string(text);
}

std::optional<std::string> parse(std::string_view span) {
    // t and prefix are views into this string, so it must live until the result is built.
    const std::string lowered = words::lower_trim(span);
    std::string_view t = lowered;
    std::optional<std::string_view> prefix;
    if (t.starts_with("(")) {
        // An opening parenthesis that is never closed leaves the text whole; "(1" then matches no
        // table and declines.
        if (const std::size_t close = t.find(')'); close != std::string_view::npos) {
            prefix = t.substr(0, close + 1);
            t = words::trim(t.substr(close + 1));
        }
    }
    if (!prefix) {
        for (std::string_view word : kPassthrough) {
            if (t == word) return std::string(t);
        }
    }
    if (auto it = ordinals().find(t); it != ordinals().end()) {
        return with_prefix(prefix,
                           std::to_string(it->second.value) + std::string(indicator(it->second.gender)));
    }
    const auto list = words::split_ws(t);
    // A single word that reached this point was in neither kPassthrough nor ordinals(), or it
    // followed a prefix, so there is nothing to add up.
    if (list.size() < 2) return std::nullopt;
    int sum = 0;
    char gender = 'm';
    int room = 1000;  // every word must fit below the place of the word before it
    for (std::string_view word : list) {
        auto it = ordinals().find(word);
        if (it == ordinals().end()) {
            it = ordinal_units().find(word);
            if (it == ordinal_units().end()) return std::nullopt;
        }
        // "vigésimo primero" is 20 + 1, but "primero primero" or "primero vigésima" name no
        // ordinal: their sum would write a number that was not said.
        const int value = it->second.value;
        if (value >= room) return std::nullopt;
        // A multiple of 100 leaves room for values below 100, a multiple of 10 for values below
        // 10, and other values leave no room. "centésimo vigésimo quinto" passes with 100 < 1000,
        // 20 < 100 and 5 < 10, giving 125; "vigésimo trigésimo" stops because 30 is not below 10.
        room = value % 100 == 0 ? 100 : value % 10 == 0 ? 10 : 1;
        sum += value;
        // The last word decides the indicator: "vigésimo primer" ends in the shortened form and
        // gives "21.ᵉʳ".
        gender = it->second.gender;
    }
    if (sum <= 0) return std::nullopt;
    return with_prefix(prefix, std::to_string(sum) + std::string(indicator(gender)));
}

}  // namespace vori::itn::es::ordinal
