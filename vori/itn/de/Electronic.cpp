/*
 * Turns a spoken address into one written word. parse lower-cases and splits the span, has the
 * address check in words judge the whole word list, and then joins the words without blanks. One
 * table of spoken characters serves the mark reader, the digit test and the final join, while runs
 * of several number words are found beforehand and written as one number. A word outside the table
 * and outside a run is written as it stands.
 */
#include "vori/itn/de/Electronic.h"

#include <unordered_map>

#include "vori/itn/de/Cardinal.h"
#include "vori/itn/de/Words.h"

namespace vori::itn::de::electronic {

namespace {

const std::unordered_map<std::string_view, std::string_view>& spoken_characters() {
    static const std::unordered_map<std::string_view, std::string_view> table{
        {"at", "@"},     {"punkt", "."},        {"doppelpunkt", ":"},
        {"slash", "/"},  {"bindestrich", "-"},  {"unterstrich", "_"},
        {"tilde", "~"},  {"fragezeichen", "?"}, {"gleichheitszeichen", "="},
        {"null", "0"},   {"eins", "1"},         {"eine", "1"},
        {"ein", "1"},    {"zwei", "2"},         {"drei", "3"},
        {"vier", "4"},   {"fünf", "5"},         {"sechs", "6"},
        {"sieben", "7"}, {"acht", "8"},         {"neun", "9"},
    };
    return table;
}

bool is_digit_character(std::string_view written) {
    return written.size() == 1 && written[0] >= '0' && written[0] <= '9';
}

// Every word of the table that is no digit is a mark; spelled letters are plain one-letter words.
std::size_t read_symbol(const std::vector<std::string_view>& words, std::size_t i,
                        words::AddressSymbol& symbol) {
    const auto& table = spoken_characters();
    const auto it = table.find(words[i]);
    if (it == table.end() || is_digit_character(it->second)) return 0;
    // The at sign is told apart from the other marks. On the 0 return above, symbol stays
    // untouched.
    symbol = it->second == "@" ? words::AddressSymbol::At : words::AddressSymbol::Mark;
    return 1;
}

}  // namespace

std::optional<std::string> parse(std::string_view span) {
    const auto& table = spoken_characters();
    const std::string text = words::lower_trim(span);
    // The blanks ask for a word on both sides of "at" and "punkt", so "punkt de" declines here.
    if (!words::contains(text, " at ") && !words::contains(text, "doppelpunkt") &&
        !words::contains(text, " punkt ")) {
        return std::nullopt;
    }
    if (words::clause_mark_inside(text)) return std::nullopt;
    const auto list = words::split_ws(text);
    if (list.size() <= 2) return std::nullopt;
    // A number of several words is one number ("zwei und zwanzig" 22), not a digit among letters.
    static const words::AddressNumbers numbers{
        .is_digit =
            [](std::string_view word) {
                // The lambda captures nothing, so it fetches the table through the function
                // instead of using the local reference.
                const auto it = spoken_characters().find(word);
                return it != spoken_characters().end() && is_digit_character(it->second);
            },
        .is_number =
            [](std::string_view word) {
                return cardinal::is_scale_word(word) || cardinal::words_to_number(word).has_value();
            },
        .read = &cardinal::words_to_number,
        .joiner = "und",
    };
    if (!words::is_one_address(list, numbers, &read_symbol)) return std::nullopt;
    const std::vector<words::AddressNumberRun> runs = words::address_number_runs(list, numbers);
    std::size_t nextRun = 0;
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Runs are consumed in list order, so they have to come with ascending start positions.
        if (nextRun < runs.size() && runs[nextRun].from == i) {
            out += runs[nextRun].written;
            // The loop's own step covers the last word of the run: for "info zwei und zwanzig at
            // firma punkt de" the run starts at 1 with 3 words, i becomes 3, and the walk goes on
            // with "at" at 4.
            i += runs[nextRun].count - 1;
            ++nextRun;
            continue;
        }
        auto it = table.find(list[i]);
        out += it == table.end() ? list[i] : it->second;
    }
    return out;
}

}  // namespace vori::itn::de::electronic
