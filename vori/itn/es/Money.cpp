/*
 * Writes spoken amounts of money with their currency symbol by trying a chain of forms on the
 * lower-cased, trimmed span. parse first turns away text that can't be an amount, then offers it
 * to one form after another, and the first answer wins. A form that returns nothing ends only
 * itself, and the next one still gets the text. Most forms scan the shared currencies table from
 * the top, so the order of its rows and the order of the calls both shape the result.
 */
#include "vori/itn/es/Money.h"

#include <array>
#include <unordered_map>
#include <vector>

#include "platform/foundation/CompilerWarnings.h"
#include "vori/itn/es/Cardinal.h"
#include "vori/itn/es/Decimal.h"

namespace vori::itn::es::money {
namespace {

using words::i128;

// One currency: the spoken forms of its name, the symbol written for it, and the names of its
// smaller unit. An empty subunits list means that no named smaller unit is read for it.
struct Currency {
    std::vector<std::string_view> words;
    std::string_view symbol;
    std::vector<std::string_view> subunits;
};

// The names of two words come before the plain ones. In "cinco dólares americanos cincuenta" the
// "US$" row matches the full name and leaves "cincuenta"; with the "$" row first, "americanos
// cincuenta" would be left, which is no number. "dólar" and "peso" share the symbol "$".
const std::vector<Currency>& currencies() {
    static const std::vector<Currency> table{
        {{"dólares estadounidenses", "dólares americanos"}, "US$", {"centavos", "centavo"}},
        {{"pesos mexicanos", "peso mexicano"}, "Mex$", {"centavos", "centavo"}},
        {{"dólar", "dólares"}, "$", {"centavos", "centavo", "céntimos", "céntimo"}},
        {{"euro", "euros"}, "€", {"centavos", "centavo", "céntimos", "céntimo"}},
        {{"peso", "pesos"}, "$", {"centavos", "centavo"}},
        {{"yen", "yenes"}, "¥", {"centavos", "centavo"}},
        {{"peseta", "pesetas"}, "₧", {}},
        {{"colón", "colones"}, "₡", {}},
        {{"won", "wones"}, "₩", {"chon", "chones"}},
        {{"quetzal", "quetzales"}, "q", {}},
    };
    return table;
}

// Scale words that stay in words in the output. "mil" is not among them, so "dos mil dólares" is
// written out in digits by large_amount.
constexpr std::array<std::string_view, 4> kScales{"millones", "millón", "billones", "billón"};

std::optional<i128> amount(std::string_view text) {
    return cardinal::words_to_number(words::trim(text));
}

// Reads the words after "punto" as a string of digits, not as one number, so that zeros at the
// front survive: "cero cinco" gives "05". A word outside the table may still be a number and adds
// all its digits; any other word makes the whole text fail, and so does empty text.
std::optional<std::string> digit_words(std::string_view text) {
    static const std::unordered_map<std::string_view, std::string_view> digits{
        {"cero", "0"},  {"uno", "1"},  {"un", "1"},    {"dos", "2"},  {"tres", "3"},  {"cuatro", "4"},
        {"cinco", "5"}, {"seis", "6"}, {"siete", "7"}, {"ocho", "8"}, {"nueve", "9"},
    };
    std::string out;
    for (std::string_view word : words::split_ws(text)) {
        if (auto it = digits.find(word); it != digits.end()) {
            out += it->second;
        } else if (auto value = cardinal::words_to_number(word)) {
            out += words::to_decimal(*value);
        } else {
            return std::nullopt;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Reads two amounts in the same currency, joined by "y": "cinco euros y diez euros" gives "€5 y
// €10". The same form of the name must stand after both numbers.
std::optional<std::string> two_amounts(std::string_view t) {
    for (const auto& currency : currencies()) {
        for (std::string_view w : currency.words) {
            if (!words::contains(t, w)) continue;
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            const std::string needle = " " + std::string(w) + " y ";
            VOXTIL_GCC12_WARNINGS_END
            const std::size_t at = t.find(needle);
            if (at == std::string_view::npos) continue;
            // What follows the "y" must end in the currency name again; if it doesn't, as in "dos
            // euros y cincuenta", the number may be a smaller unit, which later forms read.
            const std::string_view after = t.substr(at + needle.size());
            if (!after.ends_with(w)) continue;
            auto first = amount(t.substr(0, at));
            auto second = amount(after.substr(0, after.size() - w.size()));
            if (!first || !second) return std::nullopt;
            return std::string(currency.symbol) + words::to_decimal(*first) + " y " +
                   std::string(currency.symbol) + words::to_decimal(*second);
        }
    }
    return std::nullopt;
}

// Keeps a large scale as a word: "cinco millones de dólares" is cut to "cinco millones", then to
// "cinco", and gives "$5 millones".
std::optional<std::string> scale_before_de(std::string_view t) {
    for (const auto& currency : currencies()) {
        for (std::string_view w : currency.words) {
            if (!t.ends_with(w)) continue;
            const std::string ending = "de " + std::string(w);
            // The plain name is tested first so that the longer ending is built only for a
            // currency the text really ends in.
            if (!t.ends_with(ending)) continue;
            const std::string_view s = words::trim(t.substr(0, t.size() - ending.size()));
            std::string_view scale;
            for (std::string_view candidate : kScales) {
                if (s.ends_with(candidate)) {
                    scale = candidate;
                    break;
                }
            }
            if (scale.empty()) continue;
            const std::string_view n = words::trim(s.substr(0, s.size() - scale.size()));
            // With a spoken point, "dos punto cinco millones de euros" gives 2 before the point
            // and "5" after it, so "€2.5 millones". The 7 is the length of " punto " with both
            // spaces.
            if (const std::size_t point = n.find(" punto "); point != std::string_view::npos) {
                auto integer = amount(n.substr(0, point));
                auto digits = digit_words(n.substr(point + 7));
                if (!integer || !digits) return std::nullopt;
                return std::string(currency.symbol) + words::to_decimal(*integer) + "." + *digits + " " +
                       std::string(scale);
            }
            auto value = amount(n);
            // A whole number must also fit the form of the scale word as decimal::counts_scale
            // judges it; the form with a point has no such check.
            if (!value || !decimal::counts_scale(*value, scale)) return std::nullopt;
            return std::string(currency.symbol) + words::to_decimal(*value) + " " + std::string(scale);
        }
    }
    return std::nullopt;
}

// Amounts of a thousand or more said with a scale word before the currency ("dos mil dólares").
std::optional<std::string> large_amount(std::string_view t) {
    static constexpr std::array<std::string_view, 5> kLarge{"millones", "millón", "mil", "billones",
                                                            "billón"};
    for (const auto& currency : currencies()) {
        for (std::string_view w : currency.words) {
            if (!t.ends_with(w)) continue;
            const std::string_view before = words::trim(t.substr(0, t.size() - w.size()));
            if (before.empty()) continue;
            bool large = false;
            for (std::string_view word : kLarge) {
                // Just a quick filter, since "mil" is also found inside "millones". The value
                // itself is tested below.
                if (words::contains(before, word)) large = true;
            }
            if (!large) continue;
            auto value = amount(before);
            if (!value) return std::nullopt;
            // Smaller values are left to parse_simple.
            if (*value < 1000) continue;
            return std::string(currency.symbol) + words::to_decimal(*value);
        }
    }
    return std::nullopt;
}

// Reads amounts that name both units. In "cinco dólares con cincuenta centavos" the end "centavos"
// is cut off, "dólares con " is found in the rest, and the two sides give 5 and 50. The currency
// must list that smaller unit, so "céntimos" is not accepted after "pesos".
std::optional<std::string> subunits_at_end(std::string_view t) {
    for (const auto& currency : currencies()) {
        for (std::string_view u : currency.subunits) {
            if (!t.ends_with(u)) continue;
            const std::string_view r = words::trim(t.substr(0, t.size() - u.size()));
            for (std::string_view w : currency.words) {
                if (!words::contains(r, w)) continue;
                // The bare space must be tried last. It would also match in "dólares con
                // cincuenta" and leave "con cincuenta", which is no number, and the form would
                // give up.
                for (std::string_view glue : {" y ", " con ", " "}) {
                    const std::string separator = std::string(w) + std::string(glue);
                    const std::size_t at = r.find(separator);
                    if (at == std::string_view::npos) continue;
                    auto main = amount(r.substr(0, at));
                    auto subunit = amount(r.substr(at + separator.size()));
                    // Once the separator is found both sides must be numbers; no other glue or
                    // currency is tried after that.
                    if (!main || !subunit) return std::nullopt;
                    return words::with_subunit(currency.symbol, *main, *subunit);
                }
            }
        }
    }
    return std::nullopt;
}

// Lets unnamed_subunit pass over a currency whose smaller unit is named at the end of the text,
// which is the work of subunits_at_end.
bool ends_with_subunit(std::string_view t, const Currency& currency) {
    for (std::string_view u : currency.subunits) {
        if (t.ends_with(u)) return true;
    }
    return false;
}

// Reads a second number with no unit of its own: "dos euros cincuenta" gives 2 and 50. The spaces
// around the name ask for a whole word, so "euro" does not match inside "euros", and for something
// in front of it.
std::optional<std::string> unnamed_subunit(std::string_view t) {
    for (const auto& currency : currencies()) {
        for (std::string_view w : currency.words) {
            if (!words::contains(t, w)) continue;
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            const std::string needle = " " + std::string(w) + " ";
            VOXTIL_GCC12_WARNINGS_END
            const std::size_t at = t.find(needle);
            if (at == std::string_view::npos || ends_with_subunit(t, currency)) continue;
            std::string_view after = words::trim(t.substr(at + needle.size()));
            // "dos euros y cincuenta": the "y" only joins the two amounts.
            if (after.starts_with("y ")) after = words::trim(after.substr(2));
            auto main = amount(t.substr(0, at));
            auto subunit = amount(after);
            // "dos euros con cincuenta" fails here, because "con cincuenta" is no number; parse
            // then goes on to parse_con_amount, which knows the "con".
            if (!main || !subunit) return std::nullopt;
            return words::with_subunit(currency.symbol, *main, *subunit);
        }
    }
    return std::nullopt;
}

// Whether the text names a currency or a sub-unit: every amount the tagger writes has one, and most
// spans the chain is offered have none, where the tagger's many searches would be wasted. For the
// same reason each form below builds its searches only for the currency words in the text.
bool names_money(std::string_view text) {
    for (const auto& currency : currencies()) {
        for (std::string_view w : currency.words) {
            if (words::contains(text, w)) return true;
        }
        for (std::string_view u : currency.subunits) {
            if (words::contains(text, u)) return true;
        }
    }
    return false;
}

}  // namespace

// Like the other parse_ helpers below, this takes the text as it is, without lower-casing or
// trimming, so a caller must pass it in lower case and with no space at the end. "dos euros con
// cincuenta" gives 2 and 50.
std::optional<std::string> parse_con_amount(std::string_view text) {
    for (const auto& currency : currencies()) {
        for (std::string_view w : currency.words) {
            if (!words::contains(text, w)) continue;
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            const std::string needle = " " + std::string(w) + " con ";
            VOXTIL_GCC12_WARNINGS_END
            const std::size_t at = text.find(needle);
            if (at == std::string_view::npos) continue;
            auto main = amount(text.substr(0, at));
            auto subunit = amount(text.substr(at + needle.size()));
            if (!main || !subunit) return std::nullopt;
            return words::with_subunit(currency.symbol, *main, *subunit);
        }
    }
    return std::nullopt;
}

// The plain form, a whole number and a currency: "cinco dólares" gives "$5". The number is
// everything before the name, so any extra word in it makes the form decline.
std::optional<std::string> parse_simple(std::string_view text) {
    for (const auto& currency : currencies()) {
        for (std::string_view w : currency.words) {
            if (!text.ends_with(w)) continue;
            const std::string_view before = words::trim(text.substr(0, text.size() - w.size()));
            // A currency name with no number in front is no amount.
            if (before.empty()) continue;
            auto value = amount(before);
            if (!value) return std::nullopt;
            return std::string(currency.symbol) + words::to_decimal(*value);
        }
    }
    return std::nullopt;
}

// Fixes the symbol for cents said without a currency: "centavos" goes to "$" and "céntimos" to
// "€", with 0 as the main amount. "cincuenta céntimos" is thus 0 and 50 in "€".
std::optional<std::string> parse_cents_only(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCents{{
        {"centavos", "$"},
        {"centavo", "$"},
        {"céntimos", "€"},
        {"céntimo", "€"},
    }};
    for (const auto& [word, symbol] : kCents) {
        if (!text.ends_with(word)) continue;
        auto value = amount(text.substr(0, text.size() - word.size()));
        if (!value) return std::nullopt;
        return words::with_subunit(symbol, 0, *value);
    }
    return std::nullopt;
}

// Takes the first currency in the table that lists the smaller unit. For "centavos" that is the
// "US$" row, so parse has to ask parse_cents_only first; what is left for this form in the chain
// is "chon" and "chones", written with "₩".
std::optional<std::string> parse_subunit_only(std::string_view text) {
    for (const auto& currency : currencies()) {
        for (std::string_view u : currency.subunits) {
            if (!text.ends_with(u)) continue;
            const std::string_view before = words::trim(text.substr(0, text.size() - u.size()));
            if (before.empty()) continue;
            auto value = amount(before);
            if (!value) return std::nullopt;
            return words::with_subunit(currency.symbol, 0, *value);
        }
    }
    return std::nullopt;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = words::lower_trim(span);
    const std::string_view t = lowered;
    // An amount needs at least a number and a name, so one word alone can't be one. Both tests are
    // there to spare the chain its searches.
    if (!words::has_whitespace(t) || !names_money(t)) return std::nullopt;
    if (auto answer = two_amounts(t)) return answer;
    if (auto answer = scale_before_de(t)) return answer;
    if (auto answer = large_amount(t)) return answer;
    // Has to run before the forms that take the last word for a currency or a lone smaller unit;
    // they would see "cinco dólares con cincuenta" as the number before "centavos" and decline.
    if (auto answer = subunits_at_end(t)) return answer;
    if (auto answer = unnamed_subunit(t)) return answer;
    if (auto answer = parse_con_amount(t)) return answer;
    if (auto answer = parse_simple(t)) return answer;
    if (auto answer = parse_cents_only(t)) return answer;
    return parse_subunit_only(t);
}

}  // namespace vori::itn::es::money
