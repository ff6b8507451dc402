/*
 * Writes a spoken quantity as digits, a space and a unit symbol. parse tries the unit tables in a
 * fixed order, and quantity_before strips the unit found at the end of the text and hands the rest
 * to parse_number_value. A minus sign is taken off between the second and third table, so it is
 * put back only for areas, volumes and plain units.
 */
#include "vori/itn/fr/Measure.h"

#include <array>

#include "vori/itn/fr/Cardinal.h"
#include "vori/itn/fr/Decimal.h"

namespace vori::itn::fr::measure {
namespace {

using Unit = std::pair<std::string_view, std::string_view>;

// The leading space in the entries makes a unit match whole words only: " mètres" does not match
// the end of "kilomètres", and a unit with nothing before it does not match at all.
constexpr std::array<Unit, 9> kPerUnit{{
    {" par kilomètre carré", "/km²"},
    {" par mètre carré", "/m²"},
    {" par mètre cube", "/m³"},
    {" par kilomètre", "/km"},
    {" par mètre", "/m"},
    {" par seconde", "/s"},
    {" par heure", "/h"},
    {" par minute", "/min"},
    {" par litre", "/l"},
}};

// Must be tried before kUnits, where " heure" would also fit the end of "cent kilomètres heure"
// and leave "cent kilomètres", which is no number.
constexpr std::array<Unit, 6> kSpeed{{
    {" kilomètres par heure", "km/h"},
    {" kilomètre par heure", "km/h"},
    {" kilomètres heure", "km/h"},
    {" kilomètre heure", "km/h"},
    {" mètres par seconde", "m/s"},
    {" mètre par seconde", "m/s"},
}};

constexpr std::array<Unit, 10> kAreaVolume{{
    {" kilomètres carrés", "km²"},
    {" kilomètre carré", "km²"},
    {" mètres carrés", "m²"},
    {" mètre carré", "m²"},
    {" centimètres carrés", "cm²"},
    {" centimètre carré", "cm²"},
    {" mètres cubes", "m³"},
    {" mètre cube", "m³"},
    {" centimètres cubes", "cm³"},
    {" centimètre cube", "cm³"},
}};

constexpr std::array<Unit, 42> kUnits{{
    {" kilomètres", "km"},  {" kilomètre", "km"},  {" mètres", "m"},          {" mètre", "m"},
    {" centimètres", "cm"}, {" centimètre", "cm"}, {" millimètres", "mm"},    {" millimètre", "mm"},
    {" micromètres", "µm"}, {" micromètre", "µm"}, {" kilogrammes", "kg"},    {" kilogramme", "kg"},
    {" grammes", "g"},      {" gramme", "g"},      {" tonnes", "t"},          {" tonne", "t"},
    {" litres", "l"},       {" litre", "l"},       {" millilitres", "ml"},    {" millilitre", "ml"},
    {" heures", "h"},       {" heure", "h"},       {" minutes", "min"},       {" minute", "min"},
    {" secondes", "s"},     {" seconde", "s"},     {" degrés celsius", "°C"}, {" degré celsius", "°C"},
    {" degrés", "°"},       {" degré", "°"},       {" gigaoctets", "Go"},     {" gigaoctet", "Go"},
    {" mégaoctets", "Mo"},  {" mégaoctet", "Mo"},  {" kilooctets", "Ko"},     {" kilooctet", "Ko"},
    {" kilowatts", "kW"},   {" kilowatt", "kW"},   {" watts", "W"},           {" watt", "W"},
    {" pour cent", "%"},    {" pourcent", "%"},
}};

// The first entry that fits the end of the text decides, and later ones are not tried. matched
// must not be null; it is set when a unit fits, even if its quantity cannot be read, and is never
// cleared here. The caller can thus tell a missing unit from an unreadable quantity.
template <std::size_t N>
std::optional<std::string> quantity_before(std::string_view text, const std::array<Unit, N>& table,
                                           std::string_view sign, bool* matched) {
    for (const auto& [suffix, symbol] : table) {
        if (!text.ends_with(suffix)) continue;
        *matched = true;
        auto quantity = parse_number_value(words::trim(text.substr(0, text.size() - suffix.size())));
        if (!quantity) return std::nullopt;
        return std::string(sign) + *quantity + " " + std::string(symbol);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_number_value(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text == "zero" || text == "zéro") return std::string("0");
    // Decimals go to the decimal tagger, so "deux virgule cinq" comes back as 2,5; whole numbers
    // continue below and get their thousands grouped, as in 2 000.
    if (words::contains(text, "virgule")) return decimal::parse(text);
    auto value = cardinal::words_to_number(text);
    // A value beyond 64 bits gives no quantity.
    if (!value || !words::fits_int64(*value)) return std::nullopt;
    return words::group_thousands(words::to_decimal(*value));
}

std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = words::lower_trim(span);
    std::string_view t = lowered;
    bool matched = false;
    // "cent kilomètres par heure" also ends in " par heure", but "cent kilomètres" is no number,
    // so this search gives nothing and kSpeed then writes 100 km/h.
    if (auto answer = quantity_before(t, kPerUnit, "", &matched)) return answer;
    if (auto answer = quantity_before(t, kSpeed, "", &matched)) return answer;
    std::string_view sign;
    if (t.starts_with("moins ")) {
        sign = "-";
        t.remove_prefix(6);
    }
    // The searches above may have set the flag; from here it must speak for kAreaVolume alone.
    matched = false;
    if (auto answer = quantity_before(t, kAreaVolume, sign, &matched)) return answer;
    // An area or volume unit with an unreadable quantity ends the search, without a try at kUnits.
    if (matched) return std::nullopt;
    return quantity_before(t, kUnits, sign, &matched);
}

}  // namespace vori::itn::fr::measure
