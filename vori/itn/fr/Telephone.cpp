/*
 * Collects the digits of a spoken French number word by word, then writes them in groups of two.
 * Each word is tried as a repeat ("double", "triple"), as a single digit, and then as a number
 * below 100; one word that fits none of these declines the whole span.
 */
#include "vori/itn/fr/Telephone.h"

#include <unordered_map>

#include "vori/itn/fr/Cardinal.h"

namespace vori::itn::fr::telephone {

std::optional<int> parse_single_digit(std::string_view word) {
    static const std::unordered_map<std::string_view, int> table{
        {"zero", 0},   {"zéro", 0}, {"un", 1},  {"une", 1},  {"deux", 2}, {"trois", 3},
        {"quatre", 4}, {"cinq", 5}, {"six", 6}, {"sept", 7}, {"huit", 8}, {"neuf", 9},
    };
    auto it = table.find(word);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string t = words::lower_trim(span);
    const auto list = words::split_ws(t);
    if (list.empty()) return std::nullopt;
    std::string digits;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string_view word = list[i];
        if ((word == "double" || word == "triple") && i + 1 < list.size()) {
            if (auto digit = parse_single_digit(list[i + 1])) {
                digits.append(word == "double" ? 2 : 3, static_cast<char>('0' + *digit));
                // Skips the digit just repeated, which would otherwise be added once more.
                ++i;
                continue;
            }
        }
        if (auto digit = parse_single_digit(word)) {
            digits.push_back(static_cast<char>('0' + *digit));
            continue;
        }
        auto value = cardinal::words_to_number(word);
        // A hyphenated pair such as "trente-quatre" is one word here and adds 34; from 100 up a
        // word is no pair.
        if (!value || *value >= 100) return std::nullopt;
        digits += words::to_decimal(*value);
    }
    if (digits.size() < 6) return std::nullopt;
    // Nine digits are taken as a number said without its leading zero: 612345678 becomes 06 12 34
    // 56 78.
    if (digits.size() == 9) digits.insert(0, 1, '0');
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && i % 2 == 0) out.push_back(' ');
        out.push_back(digits[i]);
    }
    return out;
}

}  // namespace vori::itn::fr::telephone
