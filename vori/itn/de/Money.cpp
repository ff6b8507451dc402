/*
 * Writes spoken amounts of money with the currency symbol in front of the number. parse
 * lower-cases the span and runs a chain of steps over the same text, from the most specific shape
 * to the plainest, and the first answer wins. The steps find currency words by their place in the
 * text and pass what is left to the cardinal reader or, after a "komma", to the digit reader. A
 * step that fails leaves the text unchanged for the next one.
 */
#include "vori/itn/de/Money.h"

#include <array>
#include <unordered_map>

#include "vori/itn/de/Cardinal.h"
#include "vori/itn/de/Decimal.h"

namespace vori::itn::de::money {
namespace {

using words::i128;

struct Ending {
    std::string_view word;
    std::string_view symbol;
};

constexpr std::array<Ending, 5> kEndings{{
    {"dollar", "$"},
    {"dollars", "$"},
    {"euro", "€"},
    {"euros", "€"},
    {"pfund", "£"},
}};

// Main words and subunit words that belong together. The dollar and the euro share "cent", so the
// main word decides between them. An empty main word only fills the array and has to be skipped
// wherever the words are matched.
struct Currency {
    std::array<std::string_view, 2> mainWords;
    std::string_view symbol;
    std::array<std::string_view, 2> subunitWords;
};

constexpr std::array<Currency, 3> kCurrencies{{
    {{"dollar", "dollars"}, "$", {"cent", "cents"}},
    {{"euro", "euros"}, "€", {"cent", "cents"}},
    {{"pfund", ""}, "£", {"pence", "penny"}},
}};

constexpr std::array<std::string_view, 6> kScales{"millionen", "million",   "milliarden",
                                                  "milliarde", "billionen", "billion"};

// Sets word only when an ending matches. Callers need its length to cut the currency off the text.
std::optional<std::string_view> ending_symbol(std::string_view text, std::string_view* word) {
    for (const auto& ending : kEndings) {
        if (text.ends_with(ending.word)) {
            *word = ending.word;
            return ending.symbol;
        }
    }
    return std::nullopt;
}

// Reads a count, a scale word and a currency: "zwei millionen euro" becomes "€2 millionen" and
// "zwei komma fünf millionen euro" becomes "€2,5 millionen".
std::optional<std::string> scale_amount(std::string_view text) {
    std::string_view currencyWord;
    auto symbol = ending_symbol(text, &currencyWord);
    if (!symbol) return std::nullopt;
    const std::string_view before = words::trim(text.substr(0, text.size() - currencyWord.size()));
    for (std::string_view scale : kScales) {
        if (!before.ends_with(scale)) continue;
        const std::string_view number = words::trim(before.substr(0, before.size() - scale.size()));
        if (const std::size_t at = number.find("komma"); at != std::string_view::npos) {
            auto whole = cardinal::words_to_number(words::trim(number.substr(0, at)));
            // The 5 is the length of "komma".
            auto digits = parse_decimal_digits(words::trim(number.substr(at + 5)));
            if (!whole || !digits) return std::nullopt;
            return std::string(*symbol) + words::to_decimal(*whole) + "," + *digits + " " +
                   std::string(scale);
        }
        auto whole = cardinal::words_to_number(number);
        // In "eine milliarde zwei millionen euro" the number before the last scale is 1000000002,
        // which does not count millions. The step then declines, and parse_simple_money gets all
        // the words before the currency as one cardinal.
        if (!whole || !decimal::counts_scale(*whole, scale)) return std::nullopt;
        return std::string(*symbol) + words::to_decimal(*whole) + " " + std::string(scale);
    }
    return std::nullopt;
}

// Digits after the "komma" are read one by one, so "drei komma fünf null euro" becomes "€3,50" and
// the closing zero is kept.
std::optional<std::string> decimal_amount(std::string_view text) {
    if (!words::contains(text, "komma")) return std::nullopt;
    std::string_view currencyWord;
    auto symbol = ending_symbol(text, &currencyWord);
    if (!symbol) return std::nullopt;
    const std::string_view number = words::trim(text.substr(0, text.size() - currencyWord.size()));
    const std::size_t at = number.find("komma");
    if (at == std::string_view::npos) return std::nullopt;
    auto whole = cardinal::words_to_number(words::trim(number.substr(0, at)));
    auto digits = parse_decimal_digits(words::trim(number.substr(at + 5)));
    if (!whole || !digits) return std::nullopt;
    return std::string(*symbol) + words::to_decimal(*whole) + "," + *digits;
}

// Result of the main-and-subunit step: an answer, or a stop that hands over to the next step.
struct StepResult {
    std::optional<std::string> answer;
    bool stop = false;
};

// Reads a main amount followed by a subunit, with or without "und" between them. For "fünf euro
// und zwanzig cent" the dollar is tried first because it shares "cent", finds no main word of its
// own, and the search moves on to the euro with 5 and 20.
StepResult main_and_subunit(std::string_view text) {
    for (const auto& currency : kCurrencies) {
        for (std::string_view subunitWord : currency.subunitWords) {
            if (!text.ends_with(subunitWord)) continue;
            const std::string_view rest = words::trim(text.substr(0, text.size() - subunitWord.size()));
            bool tryWithoutUnd = true;
            // The last "und" is taken, as an earlier one may belong to the main number.
            if (const std::size_t und = rest.rfind(" und "); und != std::string_view::npos) {
                auto subunit = cardinal::words_to_number(words::trim(rest.substr(und + 5)));
                // Returning here ends the search for all currencies, not just for this one.
                if (!subunit) return {std::nullopt, true};
                const std::string_view mainPart = words::trim(rest.substr(0, und));
                for (std::string_view mainWord : currency.mainWords) {
                    // Each text ends with the empty word, so without this test the filler would
                    // match any main part.
                    if (mainWord.empty() || !mainPart.ends_with(mainWord)) continue;
                    auto main = cardinal::words_to_number(
                        words::trim(mainPart.substr(0, mainPart.size() - mainWord.size())));
                    if (!main) return {std::nullopt, true};
                    // A subunit of 100 or more does not fit into two decimal places and is written
                    // out: "fünf euro und ein hundert cent" becomes "€5 und 100 cent".
                    if (*subunit >= 100) {
                        return {std::string(currency.symbol) + words::to_decimal(*main) + " und " +
                                    words::to_decimal(*subunit) + " " + std::string(subunitWord),
                                false};
                    }
                    return {words::with_subunit(currency.symbol, *main, *subunit), false};
                }
                // A large subunit without a main word goes on with the next subunit word; a small
                // one is read again without the "und" split.
                if (*subunit >= 100) tryWithoutUnd = false;
            }
            if (!tryWithoutUnd) continue;
            // Needed where the "und" belongs to the subunit itself. In "fünf euro zwei und zwanzig
            // cent" the split above sees 20 and a main part ending in "zwei"; here the text is cut
            // at "euro " instead, which gives 5 and 22.
            for (std::string_view mainWord : currency.mainWords) {
                if (mainWord.empty()) continue;
                // The blank keeps "euro" from matching the start of "euros".
                const std::string needle = std::string(mainWord) + " ";
                const std::size_t at = rest.find(needle);
                if (at == std::string_view::npos) continue;
                auto main = cardinal::words_to_number(words::trim(rest.substr(0, at)));
                auto subunit = cardinal::words_to_number(words::trim(rest.substr(at + needle.size())));
                if (!main || !subunit) return {std::nullopt, true};
                return {words::with_subunit(currency.symbol, *main, *subunit), false};
            }
        }
    }
    return {};
}

// Reads an amount whose subunit is not named, such as "fünf euro zwanzig" with 5 and 20. The
// blanks around each word demand text on both sides, so a trimmed text that ends with its currency
// does not match.
std::optional<std::string> currency_in_middle(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kMiddle{{
        {" dollar ", "$"},
        {" dollars ", "$"},
        {" euro ", "€"},
        {" euros ", "€"},
        {" pfund ", "£"},
    }};
    for (const auto& [word, symbol] : kMiddle) {
        const std::size_t at = text.find(word);
        if (at == std::string_view::npos) continue;
        auto main = cardinal::words_to_number(text.substr(0, at));
        auto second = cardinal::words_to_number(text.substr(at + word.size()));
        if (!main || !second) return std::nullopt;
        return words::with_subunit(symbol, *main, *second);
    }
    return std::nullopt;
}

}  // namespace

// Turns each word into one digit and joins them: "eins vier" is "14". One word outside the table,
// such as "fünfzig", declines the whole text, and so does an empty text.
std::optional<std::string> parse_decimal_digits(std::string_view text) {
    static const std::unordered_map<std::string_view, char> digits{
        {"null", '0'}, {"eins", '1'},  {"ein", '1'},    {"zwei", '2'}, {"drei", '3'}, {"vier", '4'},
        {"fünf", '5'}, {"sechs", '6'}, {"sieben", '7'}, {"acht", '8'}, {"neun", '9'},
    };
    std::string out;
    for (std::string_view word : words::split_ws(text)) {
        auto it = digits.find(word);
        if (it == digits.end()) return std::nullopt;
        out.push_back(it->second);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Takes everything before the currency word as one cardinal, so "fünf euro" becomes "€5". A
// currency word with no number before it declines.
std::optional<std::string> parse_simple_money(std::string_view text) {
    for (const auto& ending : kEndings) {
        if (!text.ends_with(ending.word)) continue;
        const std::string_view number = words::trim(text.substr(0, text.size() - ending.word.size()));
        if (number.empty()) continue;
        auto value = cardinal::words_to_number(number);
        if (!value) return std::nullopt;
        return std::string(ending.symbol) + words::to_decimal(*value);
    }
    return std::nullopt;
}

// Handles a subunit without a main amount. "cent" is written as euro here, since no main word is
// there to choose: "zwanzig cent" becomes "€0,20". From 100 on the number keeps its spoken unit,
// as in "100 cent".
std::optional<std::string> parse_cents_only(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSubunits{{
        {"cent", "€"},
        {"cents", "€"},
        {"pence", "£"},
        {"penny", "£"},
    }};
    for (const auto& [word, symbol] : kSubunits) {
        if (!text.ends_with(word)) continue;
        const std::string_view number = words::trim(text.substr(0, text.size() - word.size()));
        if (number.empty()) return std::nullopt;
        auto value = cardinal::words_to_number(number);
        if (!value) return std::nullopt;
        if (*value < 100) return std::string(symbol) + "0," + words::pad2(*value);
        return words::to_decimal(*value) + " " + std::string(word);
    }
    return std::nullopt;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string text = words::lower_trim(span);
    // A single word is declined before any step runs.
    if (!words::has_whitespace(text)) return std::nullopt;
    // The scale step has to come before parse_simple_money, which would pass the scale word to the
    // cardinal reader as part of the number.
    if (auto scaled = scale_amount(text)) return scaled;
    if (auto decimal = decimal_amount(text)) return decimal;
    const StepResult subunit = main_and_subunit(text);
    if (subunit.answer) return subunit.answer;
    if (auto middle = currency_in_middle(text)) return middle;
    if (auto simple = parse_simple_money(text)) return simple;
    return parse_cents_only(text);
}

}  // namespace vori::itn::de::money
