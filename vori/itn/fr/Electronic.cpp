/*
 * Turns a spoken address into its written form. parse looks for the at-word in the lower-cased
 * span, has words::is_one_address judge the whole word list, and then sends each side through
 * convert_email_part. The check and the conversion use the same number callbacks and the same
 * table of spoken characters, so a change to either affects both.
 */
#include "vori/itn/fr/Electronic.h"

#include <unordered_map>

#include "vori/itn/de/Words.h"
#include "vori/itn/fr/Cardinal.h"

namespace vori::itn::fr::electronic {

namespace {

const std::unordered_map<std::string_view, std::string_view>& spoken_characters() {
    static const std::unordered_map<std::string_view, std::string_view> table{
        {"zero", "0"},  {"zéro", "0"},  {"un", "1"},         {"une", "1"},
        {"deux", "2"},  {"trois", "3"}, {"quatre", "4"},     {"cinq", "5"},
        {"six", "6"},   {"sept", "7"},  {"huit", "8"},       {"neuf", "9"},
        {"point", "."}, {"tiret", "-"}, {"sous-tiret", "_"}, {"underscore", "_"},
    };
    return table;
}

// Reads the first character without a length check, so the text must not be empty; the values of
// the table hold one character each.
bool is_digit_character(std::string_view written) {
    return written[0] >= '0' && written[0] <= '9';
}

// A number of several words is one number ("vingt cinq" 25, "cent deux" 102), not a digit among
// letters.
const words::AddressNumbers numbers{
    .is_digit =
        [](std::string_view word) {
            const auto it = spoken_characters().find(word);
            return it != spoken_characters().end() && is_digit_character(it->second);
        },
    .is_number = [](std::string_view word) { return cardinal::words_to_number(word).has_value(); },
    .read = &cardinal::words_to_number,
    .joiner = "et",
};

// The separators of the two sides and the marks of the table; spelled letters are plain words.
std::size_t read_symbol(const std::vector<std::string_view>& list, std::size_t i,
                        words::AddressSymbol& symbol) {
    // The result is the number of words the symbol takes, and 0 means no symbol, as for a digit
    // word. The kind is set to Mark even then, so the count has to be looked at first.
    symbol = words::AddressSymbol::Mark;
    if (list[i] == "tiret" && i + 2 < list.size() && list[i + 1] == "du" && list[i + 2] == "bas") return 3;
    if (list[i] == "arobase" || list[i] == "at") {
        symbol = words::AddressSymbol::At;
        return 1;
    }
    const auto it = spoken_characters().find(list[i]);
    return it != spoken_characters().end() && !is_digit_character(it->second) ? 1 : 0;
}

}  // namespace

std::string convert_email_part(std::string_view text) {
    const auto& table = spoken_characters();
    const auto list = words::split_ws(text);
    const std::vector<words::AddressNumberRun> runs = words::address_number_runs(list, numbers);
    std::size_t nextRun = 0;
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Only the next run is compared, which relies on the runs being in the order of their
        // first words.
        if (nextRun < runs.size() && runs[nextRun].from == i) {
            out += runs[nextRun].written;
            // The loop's own step adds the last word: a run of two words at index 1 moves i to 2
            // here and to 3 for the next round.
            i += runs[nextRun].count - 1;
            ++nextRun;
            continue;
        }
        // This comes before the table lookup, which would write "tiret" as "-" and leave "du" and
        // "bas" as letters.
        if (list[i] == "tiret" && i + 2 < list.size() && list[i + 1] == "du" && list[i + 2] == "bas") {
            out += '_';
            i += 2;
            continue;
        }
        auto it = table.find(list[i]);
        out += it == table.end() ? list[i] : it->second;
    }
    return out;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string t = words::lower_trim(span);
    // The spaces around the at-word demand a word on both sides, since the text is already
    // trimmed. " at " is searched only when " arobase " is absent, and length must match the
    // pattern found, as the domain starts right after it.
    std::size_t at = t.find(" arobase ");
    std::size_t length = 9;
    if (at == std::string::npos) {
        at = t.find(" at ");
        length = 4;
    }
    if (at == std::string::npos || words::clause_mark_inside(t)) return std::nullopt;
    if (!words::is_one_address(words::split_ws(t), numbers, &read_symbol)) return std::nullopt;
    const std::string local = convert_email_part(words::trim(std::string_view(t).substr(0, at)));
    const std::string domain = convert_email_part(words::trim(std::string_view(t).substr(at + length)));
    if (local.empty() || domain.empty()) return std::nullopt;
    return local + "@" + domain;
}

}  // namespace vori::itn::fr::electronic
