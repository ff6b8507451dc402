#include "vori/itn/fr/Money.h"

#include <array>
#include <vector>

#include "platform/foundation/CompilerWarnings.h"
#include "vori/itn/fr/Cardinal.h"
#include "vori/itn/fr/Decimal.h"

namespace vori::itn::fr::money {
namespace {

using words::i128;

struct Currency {
    std::vector<std::string_view> names;
    std::string_view symbol;
    std::vector<std::string_view> subunits;
};

const std::vector<Currency>& currencies() {
    static const std::vector<Currency> table{
        {{"euros", "euro"}, "€", {"centimes", "centime"}},
        {{"dollars", "dollar"}, "$", {}},
        {{"livres", "livre"}, "£", {"pence"}},
        {{"francs suisses", "franc suisse"}, "CHF", {"centimes", "centime"}},
        {{"wons", "won"}, "₩", {}},
        {{"yens", "yen"}, "¥", {}},
    };
    return table;
}

constexpr std::array<std::string_view, 10> kScales{"trillions", "trillion", "billiards", "billiard",
                                                   "billions",  "billion",  "milliards", "milliard",
                                                   "millions",  "million"};

// An amount that is a plain whole number (no comma), for carrying subunits into it.
std::optional<i128> whole_amount(std::string_view text) {
    const std::string t = words::lower_trim(text);
    if (t == "zero" || t == "zéro") return 0;
    if (words::contains(t, "virgule")) return std::nullopt;
    auto value = cardinal::words_to_number(t);
    if (!value || !words::fits_int64(*value)) return std::nullopt;
    return value;
}

// "{},{:0>2} {}": amount, sub-unit amount and symbol. Both must be whole amounts (a decimal amount
// followed by cents names no amount). A sub-unit amount of a hundred or more is carried into the
// main amount: "deux euros cent vingt" is 3,20 €, not 2,120 €.
std::optional<std::string> with_subunit(std::string_view mainText, std::string_view subText,
                                        std::string_view symbol) {
    auto main = whole_amount(mainText);
    auto sub = whole_amount(subText);
    if (!main || !sub) return std::nullopt;
    auto carried = words::checked_add(*main, *sub / 100);
    if (!carried || !words::fits_int64(*carried)) return std::nullopt;
    return words::group_thousands(words::to_decimal(*carried)) + "," + words::pad2(*sub % 100) + " " +
           std::string(symbol);
}

// Whether the text names a currency, a sub-unit or a scale: every amount the tagger writes has one,
// and most spans the chain is offered have none, where the tagger's many searches would be wasted.
bool names_an_amount(std::string_view text) {
    for (const auto& currency : currencies()) {
        for (std::string_view name : currency.names) {
            if (words::contains(text, name)) return true;
        }
        for (std::string_view subunit : currency.subunits) {
            if (words::contains(text, subunit)) return true;
        }
    }
    for (std::string_view scale : kScales) {
        if (words::contains(text, scale)) return true;
    }
    return false;
}

// Whether the number said before a scale word counts it: one that already holds that scale or a
// larger one does not ("deux milliards trois cents millions" is 2300000000, not 2000000300
// millions), as the scale counts only the group said after the larger one.
bool counts_scale(std::string_view number, std::string_view scale) {
    const auto count = cardinal::words_to_number(number);
    const auto value = cardinal::scale_value(scale);
    return !count || !value || *count < *value;
}

}  // namespace

std::optional<std::string> parse_money_number(std::string_view text) {
    const std::string t = words::lower_trim(text);
    if (t.empty()) return std::nullopt;
    if (t == "zero" || t == "zéro") return std::string("0");
    if (words::contains(t, " virgule ") || words::contains(t, "virgule ")) return decimal::parse(t);
    auto value = cardinal::words_to_number(t);
    if (!value || !words::fits_int64(*value)) return std::nullopt;
    return words::group_thousands(words::to_decimal(*value));
}

std::optional<std::string> parse(std::string_view span) {
    const std::string_view trimmed = words::trim(span);
    std::string text = words::lower_trim(span);
    if (!names_an_amount(text)) return std::nullopt;
    // Below, each search is built only when the word it looks for is in the text at all.
    for (std::string_view scale : kScales) {
        if (!words::contains(text, scale) || !words::contains(text, "-")) continue;
        VOXTIL_GCC12_STRING_INSERT_BEGIN
        text = words::replace_all(text, "-" + std::string(scale), " " + std::string(scale));
        VOXTIL_GCC12_WARNINGS_END
    }
    const std::string_view t = text;

    // The words after a scale amount ("millions d'euros") are copied as they were said, in their own
    // case: the written span is cut where the lower-case text is, when its piece lowers to the same
    // words (lowering may change lengths, and a hyphen before the scale became a space).
    const auto asWritten = [&](std::size_t from) {
        const std::string_view lowered = t.substr(from);
        if (trimmed.size() != t.size()) return lowered;
        const std::string_view piece = trimmed.substr(from);
        return words::lower(piece) == lowered ? piece : lowered;
    };
    bool scaleFound = false;
    for (std::string_view scale : kScales) {
        if (!words::contains(t, scale)) continue;
        for (std::string_view pattern : {" de ", " d'", " d\u2019"}) {
            const std::string needle = " " + std::string(scale) + std::string(pattern);
            const std::size_t at = t.find(needle);
            if (at == std::string_view::npos) continue;
            // The amount names what it counts in one word ("d'euros", "de personnes"); a span that
            // goes on past that word is more than the amount, and its later words are left to the
            // taggers of the spans that hold them.
            const std::string_view counted = t.substr(at + needle.size());
            if (!counted.empty() && !words::has_whitespace(counted) && counts_scale(t.substr(0, at), scale)) {
                if (auto amount = parse_money_number(t.substr(0, at)))
                    return *amount + " " + std::string(asWritten(at + 1));
            }
            scaleFound = true;
            break;
        }
        if (scaleFound) break;
    }

    for (const auto& currency : currencies()) {
        bool abandon = false;
        for (std::string_view name : currency.names) {
            if (!words::contains(t, name)) continue;
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            const std::string withEt = " " + std::string(name) + " et ";
            VOXTIL_GCC12_WARNINGS_END
            if (const std::size_t at = t.find(withEt); at != std::string_view::npos) {
                const std::string_view rest = t.substr(at + withEt.size());
                bool handled = false;
                for (std::string_view subunit : currency.subunits) {
                    if (!rest.ends_with(subunit)) continue;
                    handled = true;
                    auto answer = with_subunit(t.substr(0, at),
                                               words::trim(rest.substr(0, rest.size() - subunit.size())),
                                               currency.symbol);
                    if (answer) return answer;
                    abandon = true;
                    break;
                }
                if (abandon) break;
                if (!handled && parse_money_number(rest)) {
                    if (auto answer = with_subunit(t.substr(0, at), rest, currency.symbol)) return answer;
                    abandon = true;
                    break;
                }
            }
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            const std::string spaced = " " + std::string(name) + " ";
            VOXTIL_GCC12_WARNINGS_END
            if (const std::size_t at = t.find(spaced);
                at != std::string_view::npos && at + spaced.size() < t.size()) {
                if (auto answer =
                        with_subunit(t.substr(0, at), t.substr(at + spaced.size()), currency.symbol)) {
                    return answer;
                }
            }
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            const std::string ending = " " + std::string(name);
            VOXTIL_GCC12_WARNINGS_END
            if (t.ends_with(ending)) {
                if (auto amount = parse_money_number(t.substr(0, t.size() - ending.size()))) {
                    return *amount + " " + std::string(currency.symbol);
                }
                abandon = true;
                break;
            }
        }
        if (abandon) continue;
        for (std::string_view subunit : currency.subunits) {
            if (!t.ends_with(subunit)) continue;
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            const std::string ending = " " + std::string(subunit);
            VOXTIL_GCC12_WARNINGS_END
            if (!t.ends_with(ending)) continue;
            auto value = cardinal::words_to_number(words::lower_trim(t.substr(0, t.size() - ending.size())));
            if (value && *value < 100) return "0," + words::pad2(*value) + " " + std::string(currency.symbol);
        }
    }
    return std::nullopt;
}

}  // namespace vori::itn::fr::money
