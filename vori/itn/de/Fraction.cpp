/*
 * Reads a spoken fraction as numerator and denominator and writes it unreduced, with an optional
 * sign and whole number in front. parse strips the sign and tries the whole text as a simple
 * fraction first; only when that fails does it split off the last two words as the fraction and
 * read the words before them as the whole number. Denominators come from a fixed table of single
 * words or, when spoken in several words, from the cardinal reader.
 */
#include "vori/itn/de/Fraction.h"

#include <array>
#include <unordered_map>

#include "vori/itn/de/Cardinal.h"

namespace vori::itn::de::fraction {
namespace {

using words::i128;

constexpr std::array<std::string_view, 6> kCompoundEndings{"stel",   "halb",   "halbe",
                                                           "halbes", "halber", "halben"};

// "null" is answered before the cardinal reader is asked, so "null drittel" gives "0/3".
std::optional<i128> numerator_of(std::string_view text) {
    if (text == "null") return 0;
    return cardinal::words_to_number(text);
}

std::string written(i128 numerator, i128 denominator) {
    return words::to_decimal(numerator) + "/" + words::to_decimal(denominator);
}

}  // namespace

// An empty result means an unknown word, while 0 is a real value ("nulltel"), so callers must test
// the optional and not the number.
std::optional<i128> parse_denominator(std::string_view word) {
    static const std::unordered_map<std::string_view, i128> table{
        {"halb", 2},         {"halbe", 2},        {"halbes", 2},        {"halber", 2},
        {"halben", 2},       {"halbem", 2},       {"drittel", 3},       {"drittels", 3},
        {"viertel", 4},      {"viertels", 4},     {"fünftel", 5},       {"fünftels", 5},
        {"sechstel", 6},     {"sechstels", 6},    {"siebtel", 7},       {"siebtels", 7},
        {"achtel", 8},       {"achtels", 8},      {"neuntel", 9},       {"neuntels", 9},
        {"zehntel", 10},     {"zehntels", 10},    {"elftel", 11},       {"elftels", 11},
        {"zwölftel", 12},    {"zwölftels", 12},   {"dreizehntel", 13},  {"vierzehntel", 14},
        {"fünfzehntel", 15}, {"sechzehntel", 16}, {"siebzehntel", 17},  {"achtzehntel", 18},
        {"neunzehntel", 19}, {"zwanzigstel", 20}, {"dreißigstel", 30},  {"dreissigstel", 30},
        {"vierzigstel", 40}, {"fünfzigstel", 50}, {"sechzigstel", 60},  {"siebzigstel", 70},
        {"achtzigstel", 80}, {"neunzigstel", 90}, {"hundertstel", 100}, {"nulltel", 0},
    };
    auto it = table.find(word);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> parse_simple_fraction(std::string_view text) {
    const auto list = words::split_ws(text);
    if (list.empty()) return std::nullopt;
    bool compoundEnding = false;
    for (std::string_view ending : kCompoundEndings) {
        if (list.back().ends_with(ending)) compoundEnding = true;
    }
    // Looks for a denominator of two or more words. The forms of "halb" pass this test as well,
    // but no split accepts them, so they go on to the table below.
    if (list.size() >= 2 && compoundEnding) {
        // The earliest split that reads on both sides wins, which gives the denominator as many
        // words as possible: "drei zwei hundertstel" splits after "drei" and becomes "3/200".
        for (std::size_t split = 1; split < list.size(); ++split) {
            const std::vector<std::string_view> tail(list.begin() + static_cast<std::ptrdiff_t>(split),
                                                     list.end());
            if (tail.size() < 2 || !tail.back().ends_with("stel")) continue;
            std::string phrase = words::join(tail, " ");
            // Cuts the 4 bytes of "stel" so that the rest is a plain cardinal: "zwei hundertstel"
            // becomes "zwei hundert", 200.
            phrase.resize(phrase.size() - 4);
            auto denominator = cardinal::words_to_number(phrase);
            if (!denominator) continue;
            const std::vector<std::string_view> head(list.begin(),
                                                     list.begin() + static_cast<std::ptrdiff_t>(split));
            auto numerator = numerator_of(words::join(head, " "));
            if (!numerator) continue;
            return written(*numerator, *denominator);
        }
    }
    // From here on the text has to be one numerator word and one denominator word of the table.
    if (list.size() != 2) return std::nullopt;
    auto denominator = parse_denominator(list[1]);
    if (!denominator) return std::nullopt;
    auto numerator = numerator_of(list[0]);
    if (!numerator) return std::nullopt;
    return written(*numerator, *denominator);
}

std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = words::lower_trim(span);
    std::string_view text = lowered;
    std::string sign;
    if (text.size() > 5 && text.starts_with("minus ")) {
        sign = "-";
        // The sign goes back in front of the whole result, so "minus zwei ein halb" is "-2 1/2".
        text.remove_prefix(6);
    }
    if (auto simple = parse_simple_fraction(text)) return sign + *simple;
    const auto list = words::split_ws(text);
    // A mixed number needs at least three words. In "zwei ein halb" the last two give "1/2" and
    // the head gives 2.
    if (list.size() > 2 && parse_denominator(list.back())) {
        const std::string last2 = std::string(list[list.size() - 2]) + " " + std::string(list.back());
        const std::vector<std::string_view> head(list.begin(), list.end() - 2);
        auto fraction = parse_simple_fraction(last2);
        auto whole = cardinal::words_to_number(words::join(head, " "));
        if (fraction && whole) return sign + words::to_decimal(*whole) + " " + *fraction;
    }
    return std::nullopt;
}

}  // namespace vori::itn::de::fraction
