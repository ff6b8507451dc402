/*
 * Writes spoken Spanish decimals with digits and keeps a large scale word as a word. parse strips
 * the sign, then tries a comma, a point, a bare leading point, one word before a scale and finally
 * a longer count before a scale. Whole numbers are read by the cardinal reader, while digits after
 * the mark are joined group by group from small word tables. A span with neither a mark nor a
 * large scale word gets no answer.
 */
#include "vori/itn/es/Decimal.h"

#include <array>
#include <unordered_map>

#include "vori/itn/es/Cardinal.h"

namespace vori::itn::es::decimal {
namespace {

// "cuatrillón" must stand before "trillón", and the plurals likewise, because the longer word ends
// in the shorter one. With the order turned round, "cinco cuatrillones" would split into "cinco
// cua" and "trillones". "mil" is not listed, so it is read as part of the number.
constexpr std::array<std::string_view, 10> kScaleSuffixes{"millón",  "millones", "millardo",   "millardos",
                                                          "billón",  "billones", "cuatrillón", "cuatrillones",
                                                          "trillón", "trillones"};

std::optional<int> hundreds_of(std::string_view word) {
    static const std::unordered_map<std::string_view, int> table{
        {"cien", 100},        {"ciento", 100},      {"doscientos", 200},    {"doscientas", 200},
        {"trescientos", 300}, {"trescientas", 300}, {"cuatrocientos", 400}, {"cuatrocientas", 400},
        {"quinientos", 500},  {"quinientas", 500},  {"seiscientos", 600},   {"seiscientas", 600},
        {"setecientos", 700}, {"setecientas", 700}, {"ochocientos", 800},   {"ochocientas", 800},
        {"novecientos", 900}, {"novecientas", 900},
    };
    auto it = table.find(word);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> integer_part(std::string_view text) {
    const std::string_view trimmed = words::trim(text);
    if (trimmed == "cero") return std::string("0");
    auto value = cardinal::words_to_number(trimmed);
    if (!value) return std::nullopt;
    return words::to_decimal(*value);
}

// Integer, mark and digits for "<integer> coma <digits>" (or punto); nothing when a part fails.
std::optional<std::string> with_mark(std::string_view t, std::string_view separator, std::string_view mark) {
    // The separators carry their own spaces, so a mark at the very start of the text does not
    // match here.
    const std::size_t at = t.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    auto integer = integer_part(t.substr(0, at));
    if (!integer) return std::nullopt;
    // The scale word comes off first because parse_decimal_part knows no scales: "cinco millones"
    // becomes digits "5" and suffix "millones".
    auto [rest, suffix] = extract_scale_suffix(t.substr(at + separator.size()));
    auto digits = parse_decimal_part(words::trim(rest));
    if (!digits) return std::nullopt;
    std::string out = *integer + std::string(mark) + *digits;
    if (!suffix.empty()) out += " " + suffix;
    return out;
}

bool is_scale_suffix(std::string_view word) {
    for (std::string_view suffix : kScaleSuffixes) {
        if (word == suffix) return true;
    }
    return false;
}

}  // namespace

// The comparison is strict: 2000 before "millones" counts it, 1000000 does not, nor does
// 1000000200000.
bool counts_scale(words::i128 number, std::string_view scale) {
    const std::optional<words::i128> value = cardinal::scale_value(scale);
    return !value || number < *value;
}

// Holds the numbers up to 29, which Spanish writes as one word; higher ones are put together from
// tens, "y" and a unit. Keys are matched exactly, accents included.
std::optional<int> try_parse_single(std::string_view word) {
    static const std::unordered_map<std::string_view, int> table{
        {"cero", 0},         {"un", 1},          {"uno", 1},          {"una", 1},
        {"dos", 2},          {"tres", 3},        {"cuatro", 4},       {"cinco", 5},
        {"seis", 6},         {"siete", 7},       {"ocho", 8},         {"nueve", 9},
        {"diez", 10},        {"once", 11},       {"doce", 12},        {"trece", 13},
        {"catorce", 14},     {"quince", 15},     {"dieciséis", 16},   {"diecisiete", 17},
        {"dieciocho", 18},   {"diecinueve", 19}, {"veinte", 20},      {"veintiún", 21},
        {"veintiuno", 21},   {"veintidós", 22},  {"veintitrés", 23},  {"veinticuatro", 24},
        {"veinticinco", 25}, {"veintiséis", 26}, {"veintisiete", 27}, {"veintiocho", 28},
        {"veintinueve", 29},
    };
    auto it = table.find(word);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// The range keeps zero and the teens from joining a ten: "treinta y once" is not 41.
std::optional<int> try_parse_unit(std::string_view word) {
    auto value = try_parse_single(word);
    if (!value || *value < 1 || *value > 9) return std::nullopt;
    return value;
}

// "veinte" is left to try_parse_single, so "veinte y cinco" does not join.
std::optional<int> try_parse_tens(std::string_view word) {
    static const std::unordered_map<std::string_view, int> table{
        {"treinta", 30}, {"cuarenta", 40}, {"cincuenta", 50}, {"sesenta", 60},
        {"setenta", 70}, {"ochenta", 80},  {"noventa", 90},
    };
    auto it = table.find(word);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::pair<std::string, std::string> extract_scale_suffix(std::string_view text) {
    const std::string_view trimmed = words::trim(text);
    // Sizes are in bytes: "millón" takes 7 in UTF-8, so a text of 6 or fewer cannot hold a scale
    // word.
    if (trimmed.size() > 6) {
        for (std::string_view suffix : kScaleSuffixes) {
            if (trimmed.ends_with(suffix)) {
                return {std::string(words::trim(trimmed.substr(0, trimmed.size() - suffix.size()))),
                        std::string(suffix)};
            }
        }
    }
    return {std::string(trimmed), std::string()};
}

std::optional<std::string> parse_decimal_part(std::string_view text) {
    const auto list = words::split_ws(text);
    if (list.empty()) return std::nullopt;
    std::string out;
    std::size_t i = 0;
    // Checks its own bounds, so callers may pass an index past the end of the list.
    auto is_y_then_unit = [&](std::size_t at) -> std::optional<int> {
        if (at + 1 < list.size() && list[at] == "y") return try_parse_unit(list[at + 1]);
        return std::nullopt;
    };
    while (i < list.size()) {
        int group = 0;
        if (auto hundred = hundreds_of(list[i])) {
            group = *hundred;
            // Counts the words taken: four for "ciento treinta y dos", two for "ciento treinta" or
            // "ciento veinticinco".
            std::size_t used = 1;
            if (i + 1 < list.size()) {
                if (auto ten = try_parse_tens(list[i + 1])) {
                    group += *ten;
                    used = 2;
                    if (auto unit = is_y_then_unit(i + 2)) {
                        group += *unit;
                        used = 4;
                    }
                } else if (auto single = try_parse_single(list[i + 1]); single && *single > 0) {
                    // A zero does not join the hundred, so "ciento cero" is two groups, 100 and 0,
                    // giving "1000".
                    group += *single;
                    used = 2;
                } else if (auto unit = is_y_then_unit(i + 1)) {
                    group += *unit;
                    used = 3;
                }
            }
            i += used;
        } else if (auto ten = try_parse_tens(list[i])) {
            group = *ten;
            if (auto unit = is_y_then_unit(i + 1)) {
                group += *unit;
                i += 3;
            } else {
                i += 1;
            }
        } else if (auto single = try_parse_single(list[i])) {
            group = *single;
            i += 1;
        } else {
            // One unreadable word rejects the whole text: in "treinta y veinte" the "y" is left
            // over after 30 and ends up here.
            return std::nullopt;
        }
        // Groups are appended as text, not added, which keeps leading zeros: "cero cero siete"
        // gives "007".
        out += std::to_string(group);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = words::lower_trim(span);
    std::string_view t = lowered;
    std::string sign;
    if (t.size() >= 6 && t.starts_with("menos ")) {
        sign = "-";
        t.remove_prefix(6);
    }
    if (auto comma = with_mark(t, " coma ", ",")) return sign + *comma;
    if (auto point = with_mark(t, " punto ", ".")) return sign + *point;
    // A leading "punto" has no space before it, so with_mark has passed it by.
    if (t.size() >= 6 && t.starts_with("punto ")) {
        if (auto digits = parse_decimal_part(words::trim(t.substr(6)))) return sign + "." + *digits;
    }
    const auto list = words::split_ws(t);
    if (list.size() == 2 && is_scale_suffix(list[1])) {
        if (auto value = integer_part(list[0])) return sign + *value + " " + std::string(list[1]);
    }
    for (std::string_view suffix : kScaleSuffixes) {
        if (!t.ends_with(suffix)) continue;
        const std::string_view before = words::trim(t.substr(0, t.size() - suffix.size()));
        if (before.empty() || !words::has_whitespace(before)) continue;
        auto value = cardinal::words_to_number(before);
        // Declining here, rather than trying on, leaves "un billón dos millones" to the cardinal
        // tagger: 1000000000002 is not below 1000000.
        if (!value || !counts_scale(*value, suffix)) return std::nullopt;
        return sign + words::to_decimal(*value) + " " + std::string(suffix);
    }
    return std::nullopt;
}

}  // namespace vori::itn::es::decimal
