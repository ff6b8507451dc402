/*
 * Reads a numerator and a denominator word and writes them with a slash, with an optional whole
 * number before "et". read_fraction does the reading for both public functions; parse lower-cases
 * the span first, while parse_simple_fraction expects lower-case text. The plural flag of the
 * denominator decides whether a numerator fits and, for "un" after "et", which number it belongs
 * to.
 */
#include "vori/itn/fr/Fraction.h"

#include <array>
#include <unordered_map>

#include "vori/itn/fr/Cardinal.h"

namespace vori::itn::fr::fraction {
namespace {

using words::i128;

struct Denominator {
    int value;
    bool plural;
};

// Tries the word as spelled, then as an ordinal without its final "s". "cinquièmes" is found as
// "cinquième" with plural set; "troisième" is not in the table, so "deux troisièmes" is no
// fraction.
std::optional<Denominator> denominator_of(std::string_view word) {
    static const std::unordered_map<std::string_view, int> whole{
        {"demi", 2}, {"demis", 2}, {"tiers", 3}, {"quart", 4}, {"quarts", 4},
    };
    static const std::unordered_map<std::string_view, int> ordinals{
        {"quatrième", 4},    {"cinquième", 5},         {"sixième", 6},           {"septième", 7},
        {"huitième", 8},     {"neuvième", 9},          {"dixième", 10},          {"onzième", 11},
        {"douzième", 12},    {"treizième", 13},        {"quatorzième", 14},      {"quinzième", 15},
        {"seizième", 16},    {"dix-septième", 17},     {"dix-huitième", 18},     {"dix-neuvième", 19},
        {"vingtième", 20},   {"trentième", 30},        {"quarantième", 40},      {"cinquantième", 50},
        {"soixantième", 60}, {"soixante-dixième", 70}, {"quatre-vingtième", 80}, {"quatre-vingt-dixième", 90},
        {"centième", 100},
    };
    // "tiers" ends in "s" in the singular too and so counts as plural here. That lets "deux tiers"
    // pass the plural check in read_fraction, and "un tiers" passes it anyway.
    if (auto it = whole.find(word); it != whole.end()) return Denominator{it->second, word.ends_with("s")};
    std::string_view base = word;
    const bool plural = base.ends_with("s");
    if (plural) base.remove_suffix(1);
    if (auto it = ordinals.find(base); it != ordinals.end()) return Denominator{it->second, plural};
    return std::nullopt;
}

struct Fraction {
    i128 numerator;
    Denominator denominator;
};

std::optional<Fraction> read_fraction(std::string_view text) {
    const std::string_view trimmed = words::trim(text);
    // "demi" is the one denominator that may stand without a numerator; a lone "quart" fails the
    // two-word check below.
    if (trimmed == "demi") return Fraction{1, {2, false}};
    const auto list = words::split_ws(trimmed);
    if (list.size() < 2) return std::nullopt;
    auto denominator = denominator_of(list.back());
    if (!denominator) return std::nullopt;
    const std::string numeratorText =
        words::join(std::vector<std::string_view>(list.begin(), list.end() - 1), " ");
    std::optional<i128> numerator;
    if (numeratorText == "un" || numeratorText == "une") {
        numerator = 1;
    } else {
        numerator = cardinal::words_to_number(numeratorText);
    }
    if (!numerator) return std::nullopt;
    // The agreement is checked one way only: "trois cinquième" is declined, but "un quarts" is
    // still 1/4.
    if (*numerator > 1 && !denominator->plural) return std::nullopt;
    return Fraction{*numerator, *denominator};
}

// The fraction is not reduced: 3 over 90 is written 3/90.
std::string written(const Fraction& fraction) {
    return words::to_decimal(fraction.numerator) + "/" + std::to_string(fraction.denominator.value);
}

}  // namespace

std::optional<std::string> parse_simple_fraction(std::string_view text) {
    auto fraction = read_fraction(text);
    if (!fraction) return std::nullopt;
    return written(*fraction);
}

std::optional<std::string> parse(std::string_view span) {
    const std::string t = words::lower_trim(span);
    // The first " et " splits the span: "deux et trois quarts" gives the whole number 2 and the
    // fraction 3/4.
    if (const std::size_t at = t.find(" et "); at != std::string::npos) {
        const std::string_view wholeText = words::trim(std::string_view(t).substr(0, at));
        std::optional<i128> whole;
        if (wholeText == "un" || wholeText == "une") {
            whole = 1;
        } else {
            whole = cardinal::words_to_number(wholeText);
        }
        // The 4 is the length of " et ", both spaces included.
        auto fraction = read_fraction(std::string_view(t).substr(at + 4));
        // "vingt et un quarts" is twenty-one quarters: a single "un" before a plural denominator
        // belongs to the number before "et", so the whole span is read as one fraction.
        const bool unBeforePlural = fraction && fraction->numerator == 1 && fraction->denominator.plural;
        // The mixed reading is dropped only if the whole span also reads as one fraction, so the
        // call at the end then has an answer. A failed half, on the left or the right, leads to
        // that call as well.
        if (whole && fraction && !(unBeforePlural && parse_simple_fraction(t))) {
            return words::to_decimal(*whole) + " " + written(*fraction);
        }
    }
    return parse_simple_fraction(t);
}

}  // namespace vori::itn::fr::fraction
