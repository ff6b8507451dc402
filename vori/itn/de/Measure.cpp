/*
 * Splits a spoken quantity into a number phrase and a unit ending and writes the number followed
 * by the unit's symbol. parse tries three shapes in turn: a rate with "pro", a fixed ending of
 * several words, and a single unit word with an optional sign. Each shape hands the text before
 * the unit to parse_number_value, which picks the fraction, decimal, scale or cardinal reading.
 */
#include "vori/itn/de/Measure.h"

#include <array>

#include "vori/itn/de/Cardinal.h"
#include "vori/itn/de/Decimal.h"
#include "vori/itn/de/Fraction.h"

namespace vori::itn::de::measure {
namespace {

using Unit = std::pair<std::string_view, std::string_view>;

// The search takes the first ending that fits, so a longer word must stand before the one it ends
// with: "kilometer" before "meter", "kilowattstunde" before "stunde".
constexpr std::array<Unit, 27> kUnits{{
    {"kilowattstunden", "kwh"},
    {"kilowattstunde", "kwh"},
    {"mikrometer", "μm"},
    {"millimeter", "mm"},
    {"zentimeter", "cm"},
    {"kilometer", "km"},
    {"millivolt", "mv"},
    {"milliliter", "ml"},
    {"kilogramm", "kg"},
    {"milligramm", "mg"},
    {"meter", "m"},
    {"gramm", "g"},
    {"tonnen", "t"},
    {"tonne", "t"},
    {"liter", "l"},
    {"stunden", "h"},
    {"stunde", "h"},
    {"minuten", "min"},
    {"minute", "min"},
    {"sekunden", "s"},
    {"sekunde", "s"},
    {"hertz", "hz"},
    {"volt", "v"},
    {"watt", "w"},
    {"fuß", "ft"},
    {"fuss", "ft"},
    {"prozent", "%"},
}};

constexpr std::array<Unit, 4> kCompoundUnits{{
    {"quadrat kilometer", "km²"},
    {"quadrat meter", "m²"},
    {"kubik zentimeter", "cm³"},
    {"kubik meter", "m³"},
}};

constexpr std::array<Unit, 6> kFixedEndings{{
    {"kilometer pro stunde", "km/h"},
    {"meter pro sekunde", "m/s"},
    {"quadrat kilometer", "km²"},
    {"quadrat meter", "m²"},
    {"kubik zentimeter", "cm³"},
    {"kubik meter", "m³"},
}};

constexpr std::array<std::string_view, 4> kScaleEndings{"millionen", "million", "milliarden", "milliarde"};

std::optional<std::string_view> unit_symbol(std::string_view spoken) {
    for (const auto& [word, symbol] : kCompoundUnits) {
        if (spoken == word) return symbol;
    }
    for (const auto& [word, symbol] : kUnits) {
        if (spoken == word) return symbol;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_number_value(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (auto fraction = fraction::parse(text)) return fraction;
    // With "komma" in the text the decimal reader has the last word, even when it declines.
    if (words::contains(text, "komma")) return decimal::parse(text);
    for (std::string_view ending : kScaleEndings) {
        // Keeps the scale word and reads just the count before it: "zwei milliarden" becomes "2
        // milliarden".
        if (!text.ends_with(ending)) continue;
        if (auto value =
                cardinal::words_to_number(words::trim(text.substr(0, text.size() - ending.size())))) {
            return words::to_decimal(*value) + " " + std::string(ending);
        }
    }
    if (auto value = cardinal::words_to_number(text)) return words::to_decimal(*value);
    if (text == "null") return std::string("0");
    return std::nullopt;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = words::lower_trim(span);
    std::string_view text = lowered;
    if (const std::size_t pro = text.find(" pro "); pro != std::string_view::npos) {
        const std::string_view number = words::trim(text.substr(0, pro));
        const std::string_view unit = words::trim(text.substr(pro + 5));
        if (auto symbol = unit_symbol(unit)) {
            // A miss falls through: in "fünfzig kilometer pro stunde" the part before "pro" is no
            // number, and the fixed ending below then gives "50 km/h".
            if (auto value = parse_number_value(number)) return *value + " /" + std::string(*symbol);
        }
    }
    // These endings must be tried before the single units, where "zwei quadrat meter" would match
    // "meter" and fail on "zwei quadrat".
    for (const auto& [ending, symbol] : kFixedEndings) {
        if (!text.ends_with(ending)) continue;
        if (auto value = parse_number_value(words::trim(text.substr(0, text.size() - ending.size())))) {
            return *value + " " + std::string(symbol);
        }
    }
    std::string sign;
    // The sign is taken off only now, so the shapes above get it as part of their number phrase.
    if (text.starts_with("minus ")) {
        sign = "-";
        text.remove_prefix(6);
    }
    for (const auto& [ending, symbol] : kUnits) {
        // The ending may also match inside a longer word. "zwei kubikmeter" ends with "meter" and
        // declines only because "zwei kubik" is no number.
        if (!text.ends_with(ending)) continue;
        auto value = parse_number_value(words::trim(text.substr(0, text.size() - ending.size())));
        // The first matching unit decides, and shorter endings further down are not tried.
        if (!value) return std::nullopt;
        return sign + *value + " " + std::string(symbol);
    }
    return std::nullopt;
}

}  // namespace vori::itn::de::measure
