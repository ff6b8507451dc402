#include "vori/itn/hi/Decimal.h"

#include <vector>

#include "vori/itn/hi/Cardinal.h"
#include "vori/itn/hi/Words.h"

namespace vori::itn::hi::decimal {

std::string process(std::string_view text) {
    const std::vector<std::string_view> list = split_words(text);
    if (list.empty()) return std::string(text);
    const Words words(list);
    static const std::string point = decompose_nukta("दशमलव");

    // Words from `floor` on were emitted one piece each, so an integer part found among them can be
    // taken back out of the pieces; words an earlier decimal consumed are never read again.
    std::vector<std::string> pieces;
    std::size_t floor = 0;
    std::size_t i = 0;
    while (i < words.size()) {
        if (words[i] != point) {
            pieces.emplace_back(words[i++]);
            continue;
        }
        std::size_t start = i;
        while (start > floor && is_number_part(words[start - 1])) --start;
        const auto integer = start < i ? words_to_number(words.subspan(start, i - start)) : std::nullopt;
        std::string digits;
        std::size_t end = i + 1;
        while (end < words.size()) {
            const auto digit = word_to_value(words[end]);
            if (!digit || *digit >= 10) break;
            digits += std::to_string(*digit);
            ++end;
        }
        if (!integer || digits.empty()) {
            pieces.emplace_back(words[i++]);
            continue;
        }
        pieces.resize(pieces.size() - (i - start));
        // A scale word after the digits multiplies the decimal (दो दशमलव पाँच लाख is 250000); left
        // behind, it would be read as a number of its own, one lakh after 2.5.
        const int64_t value = *integer;
        if (const auto scale = end < words.size() ? scale_value(words[end]) : std::nullopt) {
            pieces.push_back(scaled_decimal(value, digits, *scale));
            ++end;
        } else {
            pieces.push_back(to_devanagari(value) + "." + to_devanagari_str(digits));
        }
        i = end;
        floor = end;
    }
    return join_pieces(pieces);
}

}  // namespace vori::itn::hi::decimal
