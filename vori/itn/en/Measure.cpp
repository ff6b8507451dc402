/*
 * Writes a spoken quantity as a number and a unit symbol. parse lower-cases the text and tries the
 * forms with "per" from the most specific to the most general, then leaves the rest to
 * parse_number_and_unit, which cuts the unit off the end and reads what remains as the number.
 * Units come from one ordered table, and get_unit_symbol adds a second list for units that stand
 * after "per", "square" or "cubic". A part that cannot be read makes that form fail.
 */
#include "vori/itn/en/Measure.h"

#include "vori/itn/en/Cardinal.h"
#include "vori/itn/en/Decimal.h"

#include <array>

namespace vori::itn::en::measure {

namespace {

struct Fallback {
    std::string_view words;
    std::string_view symbol;
};

// Only get_unit_symbol looks here, after the main table. That is why "three meters per second"
// becomes "3 m/s" although "second" has no row in the main table, and why "five seconds" alone is
// no quantity. The array size must match the rows, since a spare row would have an empty phrase
// that matches an empty text.
constexpr std::array<Fallback, 38> kFallbacks = {{
    {"foot", "ft"},
    {"feet", "ft"},
    {"mile", "mi"},
    {"miles", "mi"},
    {"hour", "h"},
    {"hours", "h"},
    {"gram", "g"},
    {"grams", "g"},
    {"meter", "m"},
    {"meters", "m"},
    {"liter", "l"},
    {"litre", "l"},
    {"liters", "l"},
    {"litres", "l"},
    {"second", "s"},
    {"seconds", "s"},
    {"minute", "min"},
    {"minutes", "min"},
    {"hectare", "ha"},
    {"hectares", "ha"},
    {"kilogram", "kg"},
    {"kilograms", "kg"},
    {"kilometer", "km"},
    {"kilometers", "km"},
    {"decimeter", "dm"},
    {"decimeters", "dm"},
    {"deci meter", "dm"},
    {"deci meters", "dm"},
    {"nanometer", "nm"},
    {"nanometers", "nm"},
    {"centimeter", "cm"},
    {"centimeters", "cm"},
    {"millimeter", "mm"},
    {"millimeters", "mm"},
    {"micrometer", "\u03BCm"},
    {"micrometers", "\u03BCm"},
    {"milliliter", "ml"},
    {"milliliters", "ml"},
}};

// A spoken point sends the text to the decimal reader, including one with nothing before it:
// "point five" becomes ".5". Other texts are read as cardinals.
std::optional<std::string> readNumber(std::string_view text) {
    const std::string_view x = vori::en::trim(text);
    if (vori::en::contains(x, " point ") || (x.size() > 5 && x.starts_with("point ")))
        return decimal::parse(x);
    const std::optional<vori::en::Int128> value = cardinal::words_to_number(x);
    if (!value) return std::nullopt;
    return vori::en::toDecimal(*value);
}

// Lets a plural row of the table answer for its singular as well, so "gigawatt" finds "
// gigawatts". It removes every final "s", not just one.
std::string_view withoutTrailingS(std::string_view phrase) {
    while (!phrase.empty() && phrase.back() == 's') phrase.remove_suffix(1);
    return phrase;
}

// The unit after " square " or " cubic ": its symbol with the power mark.
std::optional<std::pair<std::string, std::string>> poweredUnit(std::string_view rest, std::string_view marker,
                                                               bool square) {
    // The marker must occur in rest; callers check this first, because the offsets below are
    // computed without a test for npos. Taking the last marker leaves only the unit after it.
    const std::size_t at = rest.rfind(marker);
    const std::optional<std::string> symbol = get_unit_symbol(rest.substr(at + marker.size()));
    if (!symbol) return std::nullopt;
    std::string unit;
    // Feet and miles take "sq" in front when squared, but the raised digit when cubed: "three
    // square feet" has the unit "sq ft", "three cubic feet" has "ft³".
    if (square && *symbol == "ft") {
        unit = "sq ft";
    } else if (square && *symbol == "mi") {
        unit = "sq mi";
    } else {
        unit = *symbol + (square ? "\u00B2" : "\u00B3");
    }
    // The first part is still spoken text; parse_number_and_unit reads it as a number afterwards.
    return std::make_pair(std::string(rest.substr(0, at)), unit);
}

}  // namespace

// Lookups take the first row that fits, so a new row must stand before any shorter phrase it ends
// with. If " hours" came before " kilo watt hours", "ten kilo watt hours" would leave "ten kilo
// watt" as its number and fail. The leading space forces a match at a word boundary, which keeps "
// meters" from matching inside "kilometers". The table is built on the first call, and the
// returned reference stays valid after that.
const std::vector<std::pair<std::string_view, std::string_view>>& get_unit_mappings() {
    // Prefixes are written in the case that names the unit: "MW" is a megawatt ("mW" would be a
    // milliwatt), "MS" a megasiemens, "GB" a gigabyte ("gb" would be gigabits).
    static const std::vector<std::pair<std::string_view, std::string_view>> kUnits = {
        {" kilo watt hours", "kWh"},
        {" giga watt hours", "GWh"},
        {" mega watt hours", "MWh"},
        {" watt hours", "Wh"},
        {" kilograms force", "kgf"},
        {" astronomical units", "au"},
        {" miles per hour", "mph"},
        {" kilometers per hour", "km/h"},
        {" square kilometers", "km\u00B2"},
        {" square kilometer", "km\u00B2"},
        {" square meters", "m\u00B2"},
        {" square meter", "m\u00B2"},
        {" square feet", "sq ft"},
        {" square foot", "sq ft"},
        {" square miles", "sq mi"},
        {" square mile", "sq mi"},
        {" cubic meters", "m\u00B3"},
        {" cubic meter", "m\u00B3"},
        {" cubic deci meters", "dm\u00B3"},
        {" cubic decimeters", "dm\u00B3"},
        {" peta bytes", "PB"},
        {" petabytes", "PB"},
        {" giga bytes", "GB"},
        {" gigabytes", "GB"},
        {" mega bytes", "MB"},
        {" megabytes", "MB"},
        {" kilo bytes", "KB"},
        {" kilobytes", "KB"},
        {" kilobits", "kb"},
        {" bytes", "B"},
        {" megawatts", "MW"},
        {" megawatt", "MW"},
        {" kilowatts", "kW"},
        {" kilowatt", "kW"},
        {" gigawatts", "GW"},
        {" watts", "W"},
        {" watt", "W"},
        {" horsepower", "hp"},
        {" gigabits per second", "gbps"},
        {" gigabit per second", "gbps"},
        {" megabits per second", "mbps"},
        {" megabit per second", "mbps"},
        {" degrees celsius", "\u00B0C"},
        {" degree celsius", "\u00B0C"},
        {" degrees fahrenheit", "\u00B0F"},
        {" degree fahrenheit", "\u00B0F"},
        {" kelvin", "K"},
        {" megahertz", "mhz"},
        {" kilohertz", "khz"},
        {" hertz", "hz"},
        {" milli volt", "mv"},
        {" millivolts", "mv"},
        {" volts", "v"},
        {" volt", "v"},
        {" mega siemens", "MS"},
        {" micrometers", "\u03BCm"},
        {" micrometer", "\u03BCm"},
        {" nanometers", "nm"},
        {" nanometer", "nm"},
        {" millimeters", "mm"},
        {" millimeter", "mm"},
        {" centimeters", "cm"},
        {" centimeter", "cm"},
        {" kilometers", "km"},
        {" kilometer", "km"},
        {" meters", "m"},
        {" meter", "m"},
        {" feet", "ft"},
        {" foot", "ft"},
        {" miles", "mi"},
        {" mile", "mi"},
        {" ounces", "oz"},
        {" ounce", "oz"},
        {" kilograms", "kg"},
        {" kilogram", "kg"},
        {" grams", "g"},
        {" gram", "g"},
        {" kilo liters", "kl"},
        {" milliliters", "ml"},
        {" milliliter", "ml"},
        {" liters", "l"},
        {" liter", "l"},
        {" c c", "cc"},
        {" hectares", "ha"},
        {" hectare", "ha"},
        {" hours", "h"},
        {" hour", "h"},
        {" lumens", "lm"},
        {" lumen", "lm"},
        {" percent", "%"},
    };
    return kUnits;
}

std::optional<std::string> get_unit_symbol(std::string_view words) {
    const std::string_view text = vori::en::trim(words);
    for (const auto& [phrase, symbol] : get_unit_mappings()) {
        // The table phrases start with a space, but the trimmed text does not.
        const std::string_view p = phrase.substr(1);
        if (text == p || text == withoutTrailingS(p)) return std::string(symbol);
    }
    for (const Fallback& fallback : kFallbacks) {
        if (fallback.words == text) return std::string(fallback.symbol);
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> parse_number_and_unit(std::string_view text) {
    bool negative = false;
    std::string_view rest = text;
    // The sign is taken off here and put back at the end, so the number reader sees only the
    // amount: "minus three degrees celsius" reads "three" and returns "-3".
    if (text.size() > 5 && text.starts_with("minus ")) {
        negative = true;
        rest = text.substr(6);
    }
    std::optional<std::pair<std::string, std::string>> split;
    if (rest.size() > 14 && rest.ends_with(" miles per hour")) {
        split = std::make_pair(std::string(rest.substr(0, rest.size() - 15)), std::string("mph"));
    } else if (vori::en::contains(rest, " square ")) {
        split = poweredUnit(rest, " square ", true);
        if (!split) return std::nullopt;
    } else if (vori::en::contains(rest, " cubic ")) {
        split = poweredUnit(rest, " cubic ", false);
        if (!split) return std::nullopt;
    } else {
        // Unlike get_unit_symbol, this needs the exact phrase at the end of the text, so a
        // singular such as " kilowatt" needs its own row. A bare "kilograms" does not match, as
        // there is no space before it.
        for (const auto& [phrase, symbol] : get_unit_mappings()) {
            if (rest.ends_with(phrase)) {
                split = std::make_pair(std::string(rest.substr(0, rest.size() - phrase.size())),
                                       std::string(symbol));
                break;
            }
        }
        if (!split) return std::nullopt;
    }
    const std::optional<std::string> number = readNumber(split->first);
    if (!number) return std::nullopt;
    return std::make_pair((negative ? "-" : "") + *number, split->second);
}

std::optional<std::string> parse(std::string_view span) {
    const std::string lower = vori::en::lowercase(span);
    // t is a view into lower, so lower has to outlive every step below.
    const std::string_view t = vori::en::trim(lower);

    if (t.size() > 14 && t.ends_with(" miles per hour")) {
        // The ending has 15 characters with its leading space. Reading "minus five" here goes
        // directly to the number reader, without the sign handling of parse_number_and_unit.
        if (const std::optional<std::string> n = readNumber(t.substr(0, t.size() - 15))) return *n + " mph";
    } else if (constexpr std::string_view kForce = " kilograms force per square centimeter";
               t.size() >= 38 && t.ends_with(kForce)) {
        if (const std::optional<std::string> n = readNumber(t.substr(0, t.size() - kForce.size()))) {
            return *n + " kgf/cm\u00B2";
        }
    } else if (const std::size_t at = t.find(" per square "); at != std::string_view::npos) {
        const std::optional<std::string> n = readNumber(t.substr(0, at));
        const std::optional<std::string> s = get_unit_symbol(t.substr(at + 12));
        if (n && s) return *n + " /" + *s + "\u00B2";
    } else if (const std::size_t cubic = t.find(" per cubic "); cubic != std::string_view::npos) {
        const std::optional<std::string> n = readNumber(t.substr(0, cubic));
        const std::optional<std::string> s = get_unit_symbol(t.substr(cubic + 11));
        if (n && s) return *n + " /" + *s + "\u00B3";
    } else if (const std::size_t per = t.find(" per "); per != std::string_view::npos) {
        const auto left = parse_number_and_unit(t.substr(0, per));
        const std::optional<std::string> s = get_unit_symbol(t.substr(per + 5));
        if (left && s) return left->first + " " + left->second + "/" + *s;
    }
    // Also reached when a form above matched but could not be read. "two gigabits per second" has
    // no unit "gigabits" for the left side, but the table holds the whole phrase, so the result is
    // "2 gbps".
    if (const auto plain = parse_number_and_unit(t)) return plain->first + " " + plain->second;
    return std::nullopt;
}

}  // namespace vori::itn::en::measure
