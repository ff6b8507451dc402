/*
 * Reads a written street address as words, or declines the whole span when its form does not fit.
 * The parser walks the tokens once, through house number, direction, name words, street type and
 * the part after the comma, and collects the spoken pieces in a list. Commas stay in the list as
 * pieces of their own, and the final join attaches each to the word before it.
 */
#include "vori/tn/en/Address.h"

#include "vori/tn/en/Date.h"
#include "vori/tn/en/DigitPieces.h"
#include "vori/tn/en/NumberWords.h"
#include "vori/tn/en/Ordinal.h"
#include "vori/tn/en/TextUtil.h"

#include <algorithm>
#include <unordered_map>

namespace vori::tn::en::address {

namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

// Keys are in lower case because the parser lowers the token before the lookup.
const Table& suffixes() {
    static const Table kTable = {
        {"st", "Street"},   {"ave", "Avenue"},      {"blvd", "Boulevard"}, {"rd", "Road"},
        {"dr", "Drive"},    {"ln", "Lane"},         {"ct", "Court"},       {"pl", "Place"},
        {"ter", "Terrace"}, {"cir", "Circle"},      {"way", "Way"},        {"pkwy", "Parkway"},
        {"hwy", "Highway"}, {"expy", "Expressway"}, {"sq", "Square"},      {"trl", "Trail"}};
    return kTable;
}

// Directions are looked up as written, so only capitals match.
const Table& directions() {
    static const Table kTable = {{"N", "North"},      {"S", "South"},      {"E", "East"},
                                 {"W", "West"},       {"NE", "Northeast"}, {"NW", "Northwest"},
                                 {"SE", "Southeast"}, {"SW", "Southwest"}};
    return kTable;
}

// NE is both Nebraska here and Northeast among the directions. Position decides: directions are
// tried only right after the house number, states only after the street type.
const Table& states() {
    static const Table kTable = {
        {"AL", "Alabama"},        {"AK", "Alaska"},       {"AZ", "Arizona"},      {"AR", "Arkansas"},
        {"CA", "California"},     {"CO", "Colorado"},     {"CT", "Connecticut"},  {"DE", "Delaware"},
        {"FL", "Florida"},        {"GA", "Georgia"},      {"HI", "Hawaii"},       {"ID", "Idaho"},
        {"IL", "Illinois"},       {"IN", "Indiana"},      {"IA", "Iowa"},         {"KS", "Kansas"},
        {"KY", "Kentucky"},       {"LA", "Louisiana"},    {"ME", "Maine"},        {"MD", "Maryland"},
        {"MA", "Massachusetts"},  {"MI", "Michigan"},     {"MN", "Minnesota"},    {"MS", "Mississippi"},
        {"MO", "Missouri"},       {"MT", "Montana"},      {"NE", "Nebraska"},     {"NV", "Nevada"},
        {"NH", "New Hampshire"},  {"NJ", "New Jersey"},   {"NM", "New Mexico"},   {"NY", "New York"},
        {"NC", "North Carolina"}, {"ND", "North Dakota"}, {"OH", "Ohio"},         {"OK", "Oklahoma"},
        {"OR", "Oregon"},         {"PA", "Pennsylvania"}, {"RI", "Rhode Island"}, {"SC", "South Carolina"},
        {"SD", "South Dakota"},   {"TN", "Tennessee"},    {"TX", "Texas"},        {"UT", "Utah"},
        {"VT", "Vermont"},        {"VA", "Virginia"},     {"WA", "Washington"},   {"WV", "West Virginia"},
        {"WI", "Wisconsin"},      {"WY", "Wyoming"}};
    return kTable;
}

std::optional<std::string_view> lookup(const Table& table, std::string_view key) {
    const auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// A street name word as written: ASCII letters and digits, starting with a capital.
bool isNameWord(std::string_view token) {
    // The empty check comes first because front() needs at least one character. The apostrophe in
    // O'Brien fails the letter and digit test.
    return !token.empty() && vori::en::isAsciiUpper(token.front()) &&
           std::all_of(token.begin(), token.end(), vori::en::isAsciiAlnum);
}

}  // namespace

std::string read_house_number(std::uint32_t n) {
    return vori::en::join(house_number_pieces(date::verbalize_year(n)), " ");
}

std::string assemble(const std::vector<std::string>& pieces) {
    std::string out;
    for (const std::string& piece : pieces) {
        // The first piece and a comma get no space before them.
        if (piece != "," && !out.empty()) out.push_back(' ');
        out += piece;
    }
    return out;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string_view text = vori::en::trim(span);
    // Ending punctuation declines the span, as in "123 Main St.". An empty text passes this line
    // and fails the token count below.
    if (!text.empty() && !vori::en::isAsciiAlnum(text.back())) return std::nullopt;
    // Spaces around commas make each comma a token of its own. The tokens are views into this
    // string, so it must outlive them.
    const std::string spaced = vori::en::replaceAll(text, ",", " , ");
    const std::vector<std::string_view> tokens = vori::en::splitWhitespace(spaced);
    if (tokens.size() < 2) return std::nullopt;

    if (!vori::en::allDigits(tokens[0])) return std::nullopt;
    // All-digit text can still be too large for 32 bits, as 99999999999 is, and is then declined.
    const std::optional<std::uint32_t> house = vori::en::parseU32(tokens[0]);
    if (!house) return std::nullopt;
    std::vector<std::string> pieces = {read_house_number(*house)};

    std::size_t start = 1;
    if (const std::optional<std::string_view> direction = lookup(directions(), tokens[1])) {
        pieces.emplace_back(*direction);
        start = 2;
    }

    std::size_t i = start;
    bool streetType = false;
    for (; i < tokens.size(); ++i) {
        const std::string_view token = tokens[i];
        // A comma before the street type declines the address.
        if (token == ",") return std::nullopt;
        // The type is tried before the name rules, so the first matching token ends the name: in
        // "5 Milky Way", Way is the type. The lowered string is temporary, but the result views
        // the table's own text.
        if (const std::optional<std::string_view> type = lookup(suffixes(), vori::en::asciiLower(token))) {
            pieces.emplace_back(*type);
            streetType = true;
            ++i;
            break;
        }
        // At most four name words before the street type.
        if (i == start + 4) return std::nullopt;
        // Ordinals are tried before name words because 5th starts with a digit, which a name word
        // may not.
        if (std::optional<std::string> ordinal = ordinal::parse(token)) {
            pieces.push_back(*ordinal);
        } else if (isNameWord(token)) {
            pieces.emplace_back(token);
        } else {
            return std::nullopt;
        }
    }
    if (!streetType) return std::nullopt;

    if (i < tokens.size()) {
        // Only a comma may follow the street type, so "Ave NW" is declined.
        if (tokens[i] != ",") return std::nullopt;
        for (; i < tokens.size(); ++i) {
            const std::string_view token = tokens[i];
            if (token == ",") {
                pieces.emplace_back(",");
            } else if (const std::optional<std::string_view> state = lookup(states(), token)) {
                // State codes match in capitals only; "il" falls through to the last branch and
                // stays as written.
                pieces.emplace_back(*state);
            } else if (token.size() == 5 && vori::en::allDigits(token)) {
                // Five digits are taken as a ZIP code and spelled out: 62704 gives "six two seven
                // zero four".
                pieces.push_back(spell_digits(token));
            } else {
                pieces.emplace_back(token);
            }
        }
    }
    return assemble(pieces);
}

}  // namespace vori::tn::en::address
