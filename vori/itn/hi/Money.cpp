/*
 * Turns a spoken amount before a currency name into the symbol followed by digits. process walks
 * the words from left to right; at each position it looks ahead for the nearest currency name
 * whose preceding words readAmount accepts in full, and copies one word when there is none. A
 * whole rupee amount may then take in the paise that follow, read by try_parse_paise. The word
 * constants go through decompose_nukta because words are compared byte by byte with text whose
 * nukta letters normalize_trimmed has already decomposed.
 */
#include "vori/itn/hi/Money.h"

#include <vector>

#include "platform/foundation/CompilerWarnings.h"
#include "vori/itn/hi/Words.h"

namespace vori::itn::hi::money {
namespace {

struct Currency {
    std::vector<std::vector<std::string>> phrases;
    std::string symbol;
};

// Table order decides between two names that match at the same place.
const std::vector<Currency>& currencies() {
    // Built once, on the first call. The table is not changed afterwards, so process can keep a
    // pointer to an entry.
    static const std::vector<Currency> table = [] {
        const std::vector<std::pair<std::vector<const char*>, const char*>> entries = {
            {{"अल्जीरियाई दिनार"}, "دج"},
            {{"बेलारूसी रूबल"}, "br"},
            {{"चीनी युआन"}, "元"},
            {{"आर्मेनियाई ड्राम"}, "֏"},
            {{"अरूबान फ्लोरिन"}, "ƒ"},
            {{"त्रिनिदाद और टोबैगो डॉलर"}, "tt$"},
            {{"तुर्की लिरा"}, "₺"},
            {{"युगांडा शिलिंग"}, "ush"},
            {{"यूक्रेनी ग्रिव्ना"}, "₴"},
            {{"वेनेजुएलन बोलिवार"}, "bs."},
            {{"साइप्रस पाउंड"}, "cyp"},
            {{"बहरीन दिरहम"}, ".د.ب"},
            {{"अजरबैजानी मनात"}, "₼"},
            {{"बुरुंडी फ्रैंक"}, "fbu"},
            {{"कैमन आइलैंड्स डॉलर"}, "ci$"},
            {{"लिलांगेनी"}, "l"},
            {{"बिटकॉइन"}, "₿"},
            {{"वॉन"}, "₩"},
            {{"लीरा"}, "₺"},
            {{"यूरो"}, "€"},
            {{"डॉलर"}, "$"},
            {{"रुपये", "रुपए", "रुपिया", "रुपेया"}, "₹"},
        };
        std::vector<Currency> out;
        for (const auto& [phrases, symbol] : entries) {
            Currency currency{{}, symbol};
            for (const char* phrase : phrases) currency.phrases.push_back(phrase_words(phrase));
            out.push_back(std::move(currency));
        }
        return out;
    }();
    return table;
}

const std::string& decimalWord() {
    static const std::string word = decompose_nukta("दशमलव");
    return word;
}

bool isPaiseWord(std::string_view word) {
    static const std::string paise = decompose_nukta("पैसे");
    static const std::string paisa = decompose_nukta("पैसा");
    return word == paise || word == paisa;
}

struct Amount {
    std::string text;
    bool whole;  // paise may follow only a whole number of rupees
};

// Reads the whole span as one amount or gives nothing. The first दशमलव splits it into an integer
// and single fraction digits; without one, the words are read in quarters.
std::optional<Amount> readAmount(Words words) {
    if (words.empty()) return std::nullopt;
    for (std::size_t point = 0; point < words.size(); ++point) {
        if (words[point] != decimalWord()) continue;
        if (point == 0) return std::nullopt;
        for (std::size_t k = 0; k < point; ++k) {
            if (!is_number_part(words[k])) return std::nullopt;
        }
        const auto integer = words_to_number(words.first(point));
        if (!integer) return std::nullopt;
        // A scale word may close the amount and multiplies it: दो दशमलव पाँच लाख रुपये is ₹250000.
        const std::optional<int64_t> scale =
            words.size() > point + 2 ? scale_value(words.back()) : std::nullopt;
        // May stay empty: दो दशमलव gives २. with nothing after the point. A closing scale word is
        // left out of the loop, and it counts as a scale only if at least one word stands between
        // it and the point.
        std::string digits;
        for (std::size_t k = point + 1; k < words.size() - (scale ? 1 : 0); ++k) {
            const auto digit = word_to_value(words[k]);
            // Each word must be one digit, so दो दशमलव बारह fails as a whole instead of becoming
            // २.१२.
            if (!digit || *digit >= 10) return std::nullopt;
            digits += std::to_string(*digit);
        }
        if (scale) return Amount{scaled_decimal(*integer, digits, *scale), false};
        return Amount{to_devanagari(*integer) + "." + to_devanagari_str(digits), false};
    }
    for (const auto word : words) {
        if (!is_number_part(word)) return std::nullopt;
    }
    // Read exactly, so that साढ़े तीन रुपये is three and a half rupees rather than three.
    const auto quarters = quantity_in_quarters(words);
    if (!quarters) return std::nullopt;
    // साढ़े तीन is 14 quarters, and 14 % 4 is 2, so it is not whole; पाँच is 20 quarters and is.
    // Only the second may take paise.
    return Amount{format_quarters(*quarters), *quarters % 4 == 0};
}

}  // namespace

std::optional<std::string> parse_money_amount(Words words) {
    auto amount = readAmount(words);
    if (!amount) return std::nullopt;
    return std::move(amount->text);
}

std::optional<std::pair<std::string, std::size_t>> try_parse_paise(Words words, std::size_t start) {
    // `start` may equal words.size(), when the currency name ends the text; the run is then empty
    // and nothing is returned.
    std::size_t end = start;
    while (end < words.size() && is_number_part(words[end])) ++end;
    if (end == start || end >= words.size() || !isPaiseWord(words[end])) return std::nullopt;
    const auto value = words_to_number(words.subspan(start, end - start));
    // Paise are hundredths: 5 paise is .05, and 100 or more is not a paise amount at all.
    if (!value || *value < 0 || *value > 99) return std::nullopt;
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    std::string digits = (*value < 10 ? "0" : "") + std::to_string(*value);
    VOXTIL_GCC12_WARNINGS_END
    return std::make_pair(to_devanagari_str(digits), end + 1 - start);
}

std::string process(std::string_view text) {
    const std::vector<std::string_view> words = split_words(text);
    if (words.empty()) return std::string(text);
    static const std::string joiner = decompose_nukta("और");
    constexpr std::size_t kLongestAmount = 19;

    std::vector<std::string> pieces;
    const Words all(words);
    std::size_t v = 0;
    while (v < words.size()) {
        std::optional<Amount> amount;
        const Currency* found = nullptr;
        std::size_t after = 0;
        // Words right after a दशमलव that did not read are its fraction digits, not an amount of their
        // own: दशमलव पाँच डॉलर is half a dollar, never five.
        const bool afterPoint = v > 0 && words[v - 1] == decimalWord();
        // k is where a currency name would start, so the amount has k - v words, at most 19. After
        // a point the bound is 0 and the loop, which begins at v + 1, does not run.
        const std::size_t lastStart = afterPoint ? 0 : std::min(v + kLongestAmount, words.size() - 1);
        // The nearest name with a readable amount wins: in तीन डॉलर पाँच सौ रुपये the search from
        // तीन stops at डॉलर and gives $३, and रुपये is left for a later start. A name whose amount
        // cannot be read does not end the search.
        for (std::size_t k = v + 1; k <= lastStart && !found; ++k) {
            for (const auto& currency : currencies()) {
                for (const auto& phrase : currency.phrases) {
                    if (!matches_at(all, k, phrase)) continue;
                    amount = readAmount(all.subspan(v, k - v));
                    if (!amount) continue;
                    found = &currency;
                    after = k + phrase.size();
                    break;
                }
                if (found) break;
            }
        }
        if (!found) {
            // Moving on by one word lets the amount start later: मुझे सौ बिटकॉइन fails from मुझे
            // and reads from सौ.
            pieces.emplace_back(words[v++]);
            continue;
        }
        if (found->symbol == "₹" && amount->whole) {
            auto paise = try_parse_paise(all, after);
            std::size_t paiseStart = after;
            // और is skipped only when paise follow it; otherwise it is left for the next round.
            if (!paise && after < words.size() && words[after] == joiner) {
                paise = try_parse_paise(all, after + 1);
                paiseStart = after + 1;
            }
            if (paise) {
                pieces.push_back("₹" + amount->text + "." + paise->first);
                // For पाँच रुपये और पचास पैसे, paiseStart is 3 and two words are read, so v
                // becomes 5.
                v = paiseStart + paise->second;
                continue;
            }
        }
        pieces.push_back(found->symbol + amount->text);
        v = after;
    }
    return join_pieces(pieces);
}

}  // namespace vori::itn::hi::money
