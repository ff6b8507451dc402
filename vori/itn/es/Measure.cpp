/*
 * Writes a spoken quantity as a number and a unit symbol, and a spoken sum as an equation. parse
 * tries the forms from the most special to the plainest: sum, half, fraction with "de", decimal
 * with "coma", and last a whole number before a unit. The plain form gives up at the first unit
 * whose number it can't read, so the others have to run before it. Apart from the sum, the forms
 * share the units table and match it against the end of the text, which makes the order of its
 * rows matter.
 */
#include "vori/itn/es/Measure.h"

#include <vector>

#include "platform/foundation/CompilerWarnings.h"
#include "vori/itn/es/Cardinal.h"
#include "vori/itn/es/Decimal.h"
#include "vori/itn/es/Fraction.h"

namespace vori::itn::es::measure {
namespace {

using words::i128;

// One unit with the spoken forms that stand for it, plural and singular, and the symbol written
// after the number.
struct Unit {
    std::vector<std::string_view> words;
    std::string_view symbol;
};

// A unit whose name ends in another unit's name must come before it, since matching looks at the
// end of the text without asking for a word boundary. "cinco kilómetros" also ends in "metros";
// with that row first the rest would be "cinco kiló", which is no number, and the span would be
// declined. The same holds for "mililitros" before "litros", "kilogramos" before "gramos" and the
// "por hora" units before "hora".
const std::vector<Unit>& units() {
    static const std::vector<Unit> table{
        {{"kilómetros por hora", "kilómetro por hora"}, "kph"},
        {{"millas por hora", "milla por hora"}, "mph"},
        {{"metros por hora", "metro por hora"}, "m/h"},
        {{"metros cúbicos", "metro cúbico"}, "m³"},
        {{"kilómetros", "kilómetro"}, "km"},
        {{"centímetros", "centímetro"}, "cm"},
        {{"milímetros", "milímetro"}, "mm"},
        {{"metros", "metro"}, "m"},
        {{"kilogramos", "kilogramo", "kilos", "kilo"}, "kg"},
        {{"gramos", "gramo"}, "g"},
        {{"mililitros", "mililitro"}, "ml"},
        {{"litros", "litro"}, "l"},
        {{"horas", "hora"}, "h"},
        {{"segundos", "segundo"}, "s"},
        {{"minutos", "minuto"}, "min"},
        {{"grados farenheit", "grado farenheit"}, "° F"},
        {{"grados celsius", "grado celsius"}, "° C"},
        {{"grados", "grado"}, "°"},
        {{"por ciento", "porciento"}, "%"},
        {{"millas", "milla"}, "mi"},
    };
    return table;
}

std::optional<i128> value_of(std::string_view text) {
    return cardinal::words_to_number(words::trim(text));
}

// Writes what was said without doing the arithmetic: the result is read from the words after " es
// igual a ", not computed. Each of the three numbers must be readable, so a result like "menos
// uno" makes the sum decline.
std::optional<std::string> equation(std::string_view t) {
    const std::size_t equals = t.find(" es igual a ");
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view left = words::trim(t.substr(0, equals));
    // 12 is the length of " es igual a " with both its spaces.
    auto result = value_of(t.substr(equals + 12));
    if (!result) return std::nullopt;
    for (const auto& [word, op] : {std::pair<std::string_view, std::string_view>{" más ", " + "},
                                   std::pair<std::string_view, std::string_view>{" menos ", " - "}}) {
        const std::size_t at = left.find(word);
        if (at == std::string_view::npos) continue;
        auto a = value_of(left.substr(0, at));
        auto b = value_of(left.substr(at + word.size()));
        if (!a || !b) return std::nullopt;
        return words::to_decimal(*a) + std::string(op) + words::to_decimal(*b) + " = " +
               words::to_decimal(*result);
    }
    return std::nullopt;
}

std::optional<std::string> with_half(std::string_view sign, std::string_view rest) {
    // Both forms below need " y medio" or " y media" in the text; most spans have neither, and
    // every unit word would build its endings for nothing.
    if (!words::contains(rest, " y medi")) return std::nullopt;
    for (const auto& unit : units()) {
        for (std::string_view w : unit.words) {
            for (std::string_view half : {" y medio", " y media"}) {
                VOXTIL_GCC12_STRING_INSERT_BEGIN
                const std::string ending = " " + std::string(w) + std::string(half);
                VOXTIL_GCC12_WARNINGS_END
                if (!rest.ends_with(ending)) continue;
                // The half follows the unit here: "dos kilómetros y medio" ends in " kilómetros y
                // medio", which leaves "dos" and gives "2 1/2 km". The space at the front of the
                // ending keeps "metros" from matching inside "kilómetros".
                auto value = value_of(rest.substr(0, rest.size() - ending.size()));
                if (!value) return std::nullopt;
                return std::string(sign) + words::to_decimal(*value) + " 1/2 " + std::string(unit.symbol);
            }
            if (!rest.ends_with(w)) continue;
            const std::string_view before = words::trim(rest.substr(0, rest.size() - w.size()));
            // " y medio" and " y media" are 8 bytes long, so a shorter text can't end in either.
            // This second form has the half before the unit, as in "dos y medio kilómetros".
            if (before.size() < 8) continue;
            for (std::string_view half : {" y medio", " y media"}) {
                if (!before.ends_with(half)) continue;
                auto value = value_of(before.substr(0, before.size() - half.size()));
                if (!value) return std::nullopt;
                return std::string(sign) + words::to_decimal(*value) + " 1/2 " + std::string(unit.symbol);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = words::lower_trim(span);
    const std::string_view t = lowered;
    // Looks at the whole text, before a leading "menos" is taken for a sign.
    if (auto sum = equation(t)) return sum;

    std::string_view sign;
    // rest is the text without its sign. The half and whole-number forms read rest and put the
    // sign back themselves; the fraction and decimal forms get t, "menos" included, because those
    // parsers write the minus on their own. Passing rest to them would lose it.
    std::string_view rest = t;
    if (t.size() >= 6 && t.starts_with("menos ")) {
        sign = "-";
        rest = t.substr(6);
    }
    if (auto half = with_half(sign, rest)) return half;

    // A fraction of a unit ends in " de " and the unit; without " de " no ending is built.
    if (words::contains(t, " de ")) {
        for (const auto& unit : units()) {
            for (std::string_view w : unit.words) {
                const std::string ending = " de " + std::string(w);
                if (!t.ends_with(ending)) continue;
                // "tres cuartos de kilo" leaves "tres cuartos", which becomes "3/4" and then "3/4
                // kg". A text that is no fraction does not end the search here.
                if (auto fraction = fraction::parse(words::trim(t.substr(0, t.size() - ending.size())))) {
                    return *fraction + " " + std::string(unit.symbol);
                }
            }
        }
    }
    // Has to come before the last loop, which would find the unit in "dos coma cinco litros", fail
    // to read "dos coma cinco" as a whole number and decline.
    if (words::contains(t, " coma ")) {
        for (const auto& unit : units()) {
            for (std::string_view w : unit.words) {
                if (!t.ends_with(w)) continue;
                if (auto number = decimal::parse(words::trim(t.substr(0, t.size() - w.size())))) {
                    return *number + " " + std::string(unit.symbol);
                }
            }
        }
    }
    for (const auto& unit : units()) {
        for (std::string_view w : unit.words) {
            if (!rest.ends_with(w)) continue;
            const std::string_view before = words::trim(rest.substr(0, rest.size() - w.size()));
            // A unit without a number is no quantity. "kilómetros" alone is skipped at its own
            // row, then matches "metros" with "kiló" before it and is declined as unreadable.
            if (before.empty()) continue;
            auto value = value_of(before);
            if (!value) return std::nullopt;
            return std::string(sign) + words::to_decimal(*value) + " " + std::string(unit.symbol);
        }
    }
    return std::nullopt;
}

}  // namespace vori::itn::es::measure
