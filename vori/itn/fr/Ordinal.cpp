/*
 * Turns French ordinals into digits with superscript endings, and centuries into roman numerals.
 * parse lowers and trims the span, tries the century form first, then whole words such as
 * "premier", then endings. For "ième" the part before the ending goes through
 * reconstruct_cardinal, which restores the cardinal spelling, and then to the cardinal parser for
 * its value. Offsets count UTF-8 bytes, so "è" takes two. A span that fits no form gives no value.
 */
#include "vori/itn/fr/Ordinal.h"

#include <array>

#include "vori/itn/fr/Cardinal.h"

namespace vori::itn::fr::ordinal {
namespace {

using words::i128;

// Stems whose spelling changes need an entry here: "neuv" must become "neuf" before the cardinal
// parser sees it. Words such as "trois" that keep their spelling pass through map_stem unchanged.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kStems{{
    {"quatr", "quatre"},      {"cinqu", "cinq"},         {"neuv", "neuf"},        {"dix", "dix"},
    {"onz", "onze"},          {"douz", "douze"},         {"treiz", "treize"},     {"quatorz", "quatorze"},
    {"quinz", "quinze"},      {"seiz", "seize"},         {"vingt", "vingt"},      {"trent", "trente"},
    {"quarant", "quarante"},  {"cinquant", "cinquante"}, {"soixant", "soixante"}, {"sept", "sept"},
    {"huit", "huit"},         {"cent", "cent"},          {"mill", "mille"},       {"million", "million"},
    {"milliard", "milliard"},
}};

struct Form {
    std::string_view ending;
    int family;  // 1 premier, 2 second, 0 from the stem
    std::string_view suffix;
};

// In the order the endings are tested.
constexpr std::array<Form, 10> kForms{{
    {"premiers", 1, "\u1D49\u02B3\u02E2"},
    {"premier", 1, "\u1D49\u02B3"},
    {"premières", 1, "\u02B3\u1D49\u02E2"},
    {"première", 1, "\u02B3\u1D49"},
    {"seconds", 2, "\u1D48\u02E2"},
    {"second", 2, "\u1D48"},
    {"secondes", 2, "\u1D48\u1D49\u02E2"},
    {"seconde", 2, "\u1D48\u1D49"},
    {"ièmes", 0, "\u1D49\u02E2"},
    {"ième", 0, "\u1D49"},
}};

std::string_view map_stem(std::string_view part) {
    for (const auto& [stem, word] : kStems) {
        if (part == stem) return word;
    }
    return part;
}

// Removes trailing hyphens and surrounding white space.
std::string_view clean_stem(std::string_view text) {
    while (!text.empty() && text.back() == '-') text.remove_suffix(1);
    return words::trim(text);
}

std::optional<std::int64_t> value_of_prefix(std::string_view prefix) {
    if (prefix == "premier" || prefix == "première") return 1;
    if (prefix == "second" || prefix == "seconde") return 2;
    auto value = cardinal::words_to_number(prefix);
    // The range check must precede the cast, which would otherwise cut a larger value to a wrong
    // number without notice.
    if (!value || !words::fits_int64(*value)) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

}  // namespace

// Each part is mapped, not just the last, and the parts are joined with single spaces:
// "quatre-vingt-onz" gives "quatre vingt onze". A stem with a hyphen is split on hyphens alone.
std::optional<std::string> reconstruct_cardinal(std::string_view stem) {
    std::vector<std::string_view> parts;
    if (words::contains(stem, "-")) {
        parts = words::split_on(stem, "-");
    } else if (words::has_whitespace(stem)) {
        parts = words::split_ws(stem);
    }
    if (!parts.empty()) {
        std::vector<std::string_view> mapped;
        for (std::string_view part : parts) {
            if (part.empty()) continue;
            mapped.push_back(map_stem(part));
        }
        // A stem of nothing but hyphens leaves no parts and comes back unchanged below, so "--"
        // gives "--".
        if (!mapped.empty()) return words::join(mapped, " ");
    }
    if (stem.empty()) return std::nullopt;
    return std::string(map_stem(stem));
}

std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = words::lower_trim(span);
    const std::string_view t = lowered;
    const std::size_t n = t.size();

    if (n >= 8 && t.ends_with(" siècle")) {
        // " siècle" is 8 bytes and "ième" 5, hence 13. The length test comes first because n - 13
        // would wrap around on a shorter span. "premier siècle" stops here.
        if (n < 13 || t.substr(n - 13, 5) != "ième") return std::nullopt;
        const std::string_view stem = clean_stem(t.substr(0, n - 13));
        if (stem.empty()) return std::nullopt;
        auto words = reconstruct_cardinal(stem);
        if (!words) return std::nullopt;
        auto value = cardinal::words_to_number(*words);
        // Roman numerals are written up to 3999; beyond that there is no usual form.
        if (!value || *value > 3999) return std::nullopt;
        // The local variable words does not hide the namespace: a name before :: is looked up only
        // among namespaces, types and templates.
        return words::roman_numeral(static_cast<std::int64_t>(*value)) + "\u1D49 siècle";
    }
    for (const auto& form : kForms) {
        if (form.family != 0 && t == form.ending) {
            return std::to_string(form.family) + std::string(form.suffix);
        }
    }
    if (n <= 4) return std::nullopt;
    for (const auto& form : kForms) {
        if (!t.ends_with(form.ending)) continue;
        const std::string_view prefix = clean_stem(t.substr(0, n - form.ending.size()));
        if (form.family != 0) {
            // "premier" and "second" take no number before them: "vingt premier" is no 20th,
            // and writing it as one would change the number that was said.
            if (!prefix.empty()) return std::nullopt;
            // Reached when just hyphens stand in front, as in "-premier", because clean_stem
            // strips them.
            return std::to_string(form.family) + std::string(form.suffix);
        }
        if (prefix.empty()) return std::nullopt;
        auto words = reconstruct_cardinal(prefix);
        if (!words) return std::nullopt;
        auto value = value_of_prefix(*words);
        if (!value) return std::nullopt;
        return std::to_string(*value) + std::string(form.suffix);
    }
    return std::nullopt;
}

}  // namespace vori::itn::fr::ordinal
