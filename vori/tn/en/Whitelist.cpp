/*
 * Reads short written forms by trying four rules in a fixed order: an exact table lookup, a number
 * after "No. ", a saint's name, and capital initials. The first rule that fits gives the answer,
 * and a span that fits none yields nullopt. The input is trimmed once at the start, so the rules
 * see no outer blanks.
 */
#include "vori/tn/en/Whitelist.h"

#include "vori/tn/en/Cardinal.h"
#include "vori/tn/en/TextUtil.h"

#include <string>
#include <unordered_map>

namespace vori::tn::en::whitelist {

namespace {

// Built on the first call and shared afterwards. Keys and values are views of string literals, so
// they stay valid for the whole run. The match is exact in case and dots, which is why "Dr." and
// "Dr" each have a row and "dr." finds nothing.
const std::unordered_map<std::string_view, std::string_view>& table() {
    static const std::unordered_map<std::string_view, std::string_view> kTable = {
        {"Dr.", "doctor"},
        {"Dr", "doctor"},
        {"Mrs.", "misses"},
        {"Mrs", "misses"},
        {"Mr.", "mister"},
        {"Mr", "mister"},
        {"Ms.", "miss"},
        {"Ms", "miss"},
        {"Prof.", "professor"},
        {"Jr.", "junior"},
        {"Sr.", "senior"},
        {"Gen.", "general"},
        {"Gov.", "governor"},
        {"Sgt.", "sergeant"},
        {"Capt.", "captain"},
        {"Lt.", "lieutenant"},
        {"Rev.", "reverend"},
        {"e.g.", "for example"},
        {"i.e.", "that is"},
        {"etc.", "et cetera"},
        {"vs.", "versus"},
        {"vs", "versus"},
        {"ft.", "feet"},
        {"oz.", "ounces"},
        {"lb.", "pounds"},
        {"lbs.", "pounds"},
        {"Ave.", "avenue"},
        {"Blvd.", "boulevard"},
        {"Dept.", "department"},
        {"Inc.", "incorporated"},
        {"Corp.", "corporation"},
        {"Ltd.", "limited"},
        {"Co.", "company"},
        {"approx.", "approximately"},
        {"tv", "TV"},
        {"ssn", "SSN"},
        {"401(k)", "four oh one k"},
    };
    return kTable;
}

std::optional<std::string> saint(std::string_view text) {
    std::string_view rest;
    if (text.size() > 3 && text.starts_with("St. ")) {
        rest = text.substr(4);
    } else if (text.starts_with("St ")) {
        rest = text.substr(3);
    } else {
        return std::nullopt;
    }
    rest = vori::en::trimStart(rest);
    // The name must be one word: "St. Louis" passes, "St. Kitts and Nevis" does not.
    if (rest.empty() || vori::en::contains(rest, ' ')) return std::nullopt;
    std::size_t pos = 0;
    if (!vori::en::isUppercaseLetter(vori::en::decodeNext(rest, pos))) return std::nullopt;
    return "saint " + std::string(rest);
}

std::optional<std::string> initials(std::string_view text) {
    if (!vori::en::contains(text, '.')) return std::nullopt;
    std::string letters;
    std::size_t pieces = 0;
    std::size_t start = 0;
    // Runs one step past the last character, so that the end of the text closes a piece just as a
    // dot does: "U.S" still yields both letters.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '.' && text[i] != ' ') continue;
        const std::string_view piece = text.substr(start, i - start);
        start = i + 1;
        // A dot followed by a blank, as in "U. S.", leaves an empty piece between them.
        if (piece.empty()) continue;
        if (piece.size() != 1 || !vori::en::isAsciiUpper(piece[0])) return std::nullopt;
        letters += piece;
        ++pieces;
    }
    // A single letter such as "A." is not enough to count as initials.
    if (pieces < 2) return std::nullopt;
    return letters;
}

}  // namespace

std::optional<std::string> parse(std::string_view span) {
    const std::string_view text = vori::en::trim(span);
    if (text.empty()) return std::nullopt;
    if (auto it = table().find(text); it != table().end()) return std::string(it->second);
    if (text.size() > 3 && text.starts_with("No. ")) {
        // When the rest is not a cardinal, control falls through to the rules below instead of
        // refusing at once.
        if (std::optional<std::string> number = cardinal::parse(vori::en::trim(text.substr(4)))) {
            return "number " + *number;
        }
    }
    if (std::optional<std::string> name = saint(text)) return name;
    return initials(text);
}

}  // namespace vori::tn::en::whitelist
