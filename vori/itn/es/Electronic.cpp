/*
 * Turns a spoken address into its written form in two passes over the same word list. parse
 * lower-cases and trims the span, turns away text with too few marks or words, and lets
 * words::is_one_address judge the whole list, handing it read_symbol and the number rules to
 * recognise the pieces. Once the list is accepted, a second walk writes it out from left to right:
 * number runs first, then marks and letter names, then plain words. Both passes must know the same
 * marks, so a new one of several words goes into read_symbol and into the walk in parse.
 */
#include "vori/itn/es/Electronic.h"

#include <unordered_map>

#include "vori/itn/es/Cardinal.h"

namespace vori::itn::es::electronic {

namespace {

// Each value is a single character, and read_symbol relies on that when it sorts marks from
// letters by the first character. The keys and values are views of string literals, so they stay
// valid for the whole run.
const std::unordered_map<std::string_view, std::string_view>& single_words() {
    static const std::unordered_map<std::string_view, std::string_view> single{
        {"arroba", "@"}, {"punto", "."}, {"barra", "/"}, {"guion", "-"}, {"guión", "-"}, {"te", "t"},
        {"pe", "p"},     {"ce", "c"},    {"de", "d"},    {"ge", "g"},    {"ka", "k"},    {"cu", "q"},
        {"ye", "y"},     {"ese", "s"},   {"efe", "f"},   {"ene", "n"},   {"eme", "m"},   {"ele", "l"},
        {"ere", "r"},    {"jota", "j"},  {"zeta", "z"},  {"hache", "h"}, {"equis", "x"},
    };
    return single;
}

// The marks and the letter names, of one word or of several.
std::size_t read_symbol(const std::vector<std::string_view>& list, std::size_t i,
                        words::AddressSymbol& symbol) {
    // Returns how many words the symbol at i takes, or 0 with symbol left untouched. i must lie
    // inside the list; next and third are empty near its end, so the longer forms simply fail to
    // match there.
    const std::string_view word = list[i];
    const std::string_view next = i + 1 < list.size() ? list[i + 1] : std::string_view();
    const std::string_view third = i + 2 < list.size() ? list[i + 2] : std::string_view();
    if ((word == "dos" && next == "puntos") || (word == "signo" && next == "igual")) {
        symbol = words::AddressSymbol::Mark;
        return 2;
    }
    if (word == "signo" && next == "de" && third == "interrogación") {
        symbol = words::AddressSymbol::Mark;
        return 3;
    }
    if ((word == "doble" && next == "ve") || (word == "i" && next == "griega")) {
        symbol = words::AddressSymbol::Letter;
        return 2;
    }
    const auto it = single_words().find(word);
    if (it == single_words().end()) return 0;
    // The written character settles the kind: "jota" gives 'j', a Letter; "arroba" gives '@', At;
    // "barra" gives '/', a Mark.
    const char written = it->second[0];
    if (written >= 'a' && written <= 'z') {
        symbol = words::AddressSymbol::Letter;
    } else {
        symbol = written == '@' ? words::AddressSymbol::At : words::AddressSymbol::Mark;
    }
    return 1;
}

// Whether number words come first and then "www" spelled "doble ve doble ve doble ve": a host
// name starts with that label, so the numbers are the sentence's ("dos" and then www.sitio.es), as
// they are before "w w w". A "y" between two number words is one of them ("veinte y dos").
bool numbers_before_spelled_www(const std::vector<std::string_view>& list) {
    const auto is_number = [&](std::size_t k) {
        return k < list.size() && cardinal::words_to_number(list[k]).has_value();
    };
    std::size_t i = 0;
    while (is_number(i)) {
        ++i;
        if (i < list.size() && list[i] == "y" && is_number(i + 1)) ++i;
    }
    // With no number in front there is nothing to split off, so a plain "doble ve doble ve doble
    // ve" passes. The six words of the label must fit in the list, or the reads in the loop would
    // run past its end.
    if (i == 0 || i + 6 > list.size()) return false;
    for (std::size_t k = 0; k < 3; ++k, i += 2) {
        if (list[i] != "doble" || list[i + 1] != "ve") return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> parse(std::string_view span) {
    const auto& single = single_words();
    const std::string t = words::lower_trim(span);
    if (!words::contains(t, "arroba") && !words::contains(t, "punto") && !words::contains(t, "barra")) {
        return std::nullopt;
    }
    // Without "arroba" one mark is too little: "juan punto com" is declined, while "www punto
    // ejemplo punto com" has two and goes on.
    if (!words::contains(t, "arroba")) {
        const std::size_t marks =
            words::count_of(t, "punto") + words::count_of(t, "barra") + words::count_of(t, "dos puntos");
        if (marks < 2) return std::nullopt;
    }
    if (words::clause_mark_inside(t)) return std::nullopt;
    // The words are views into t, so t must outlive the walk below.
    const auto list = words::split_ws(t);
    if (list.size() < 3) return std::nullopt;
    // A number of several words is one number ("treinta y cinco" 35), not a digit among letters.
    static const words::AddressNumbers numbers{
        .is_digit = [](std::string_view word) { return cardinal::word_to_digit(word).has_value(); },
        .is_number = [](std::string_view word) { return cardinal::words_to_number(word).has_value(); },
        .read = &cardinal::words_to_number,
        .joiner = "y",
        .names_symbol = [](std::string_view word,
                           std::string_view next) { return word == "dos" && next == "puntos"; },
    };
    if (!words::is_one_address(list, numbers, &read_symbol) || numbers_before_spelled_www(list)) {
        return std::nullopt;
    }
    const std::vector<words::AddressNumberRun> runs = words::address_number_runs(list, numbers);
    std::size_t nextRun = 0;
    std::string out;
    std::size_t i = 0;
    while (i < list.size()) {
        // Runs have to come in list order, because i is compared with the next run alone. In "juan
        // treinta y cinco arroba ..." the run at 1 covers three words, adds "35" and moves i to 4,
        // on "arroba".
        if (nextRun < runs.size() && runs[nextRun].from == i) {
            out += runs[nextRun].written;
            i += runs[nextRun].count;
            ++nextRun;
            continue;
        }
        const std::string_view word = list[i];
        const std::string_view next = i + 1 < list.size() ? list[i + 1] : std::string_view();
        const std::string_view third = i + 2 < list.size() ? list[i + 2] : std::string_view();
        // Forms of several words are tried before single words; otherwise the "dos" of "dos
        // puntos" would be written as a digit and the "i" of "i griega" as itself.
        if (word == "dos" && next == "puntos") {
            out += ':';
            i += 2;
        } else if (word == "signo" && next == "igual") {
            out += '=';
            i += 2;
        } else if (word == "signo" && next == "de" && third == "interrogación") {
            out += '?';
            i += 3;
        } else if (word == "doble" && next == "ve") {
            out += 'w';
            i += 2;
        } else if (word == "i" && next == "griega") {
            out += 'y';
            i += 2;
        } else {
            // "a be ce" comes out as "abec": "a" is a letter already, "be" is not in the table and
            // stays a word, and "ce" is written "c".
            if (word.size() == 1 && word[0] >= 'a' && word[0] <= 'z') {
                out += word;
            } else if (auto it = single.find(word); it != single.end()) {
                out += it->second;
            } else if (auto digit = cardinal::word_to_digit(word)) {
                out += static_cast<char>('0' + *digit);
            } else if (word.size() >= 2) {
                out += word;
            }
            ++i;
        }
    }
    // Text that comes out just as it went in counts as no match.
    if (out.empty() || out == t) return std::nullopt;
    return out;
}

}  // namespace vori::itn::es::electronic
