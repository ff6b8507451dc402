/*
 * Writes an ordinal as digits and a full stop by cutting off its ending and reading the stem as a
 * cardinal number. parse first answers small ordinals with their own lower-case word, then takes
 * off one leading article or preposition, then tries the endings in turn until one leaves a stem
 * worth ten or more.
 */
#include "vori/itn/de/Ordinal.h"

#include <array>

#include "vori/itn/de/Cardinal.h"

namespace vori::itn::de::ordinal {
namespace {

constexpr std::array<std::string_view, 40> kSmallOrdinals{
    "nullte",  "nullter",  "nulltem",  "nulltes",  "erste",  "erster",  "erstem",  "erstes",
    "zweite",  "zweiter",  "zweitem",  "zweites",  "dritte", "dritter", "drittem", "drittes",
    "vierte",  "vierter",  "viertem",  "viertes",  "fünfte", "fünfter", "fünftem", "fünftes",
    "sechste", "sechster", "sechstem", "sechstes", "siebte", "siebter", "siebtem", "siebtes",
    "achte",   "achter",   "achtem",   "achtes",   "neunte", "neunter", "neuntem", "neuntes"};

constexpr std::array<std::string_view, 11> kLeadingWords{"dem ", "der ", "des ", "die ", "das ", "den ",
                                                         "am ",  "im ",  "vom ", "zum ", "beim "};

// Endings with the extra "s" stand first, so "zwanzigste" is cut to "zwanzig" and not to
// "zwanzigs".
constexpr std::array<std::string_view, 8> kEndings{"stem", "stes", "ster", "ste", "tem", "tes", "ter", "te"};

}  // namespace

std::optional<std::string> parse(std::string_view span) {
    const std::string text = words::lower_trim(span);
    for (std::string_view form : kSmallOrdinals) {
        if (text == form) return text;
    }
    std::string_view rest = text;
    std::string_view leading;
    for (std::string_view word : kLeadingWords) {
        if (rest.starts_with(word)) {
            // The trailing space in each entry makes only whole words match; it is dropped here
            // and added again in the output.
            leading = word.substr(0, word.size() - 1);
            rest.remove_prefix(word.size());
            break;
        }
    }
    for (std::string_view ending : kEndings) {
        if (!rest.ends_with(ending)) continue;
        auto value = cardinal::words_to_number(rest.substr(0, rest.size() - ending.size()));
        // A value below ten only moves on to the next ending: "der vierte" gives 4 with "te",
        // nothing else fits, and the span declines.
        if (!value || *value < 10) continue;
        std::string out;
        if (!leading.empty()) {
            out += leading;
            out += ' ';
        }
        out += words::to_decimal(*value);
        out += '.';
        return out;
    }
    return std::nullopt;
}

}  // namespace vori::itn::de::ordinal
