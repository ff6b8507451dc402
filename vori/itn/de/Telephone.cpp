/*
 * Turns a run of at least seven digit words into one digit string and groups it by length: two
 * groups up to nine digits, a four-digit prefix in parentheses plus two groups from ten digits on.
 */
#include "vori/itn/de/Telephone.h"

#include <unordered_map>

#include "platform/foundation/CompilerWarnings.h"
#include "vori/itn/de/Words.h"

namespace vori::itn::de::telephone {

std::optional<std::string> parse(std::string_view span) {
    static const std::unordered_map<std::string_view, char> digits{
        {"null", '0'}, {"eins", '1'}, {"eine", '1'},  {"ein", '1'},    {"zwei", '2'}, {"drei", '3'},
        {"vier", '4'}, {"fünf", '5'}, {"sechs", '6'}, {"sieben", '7'}, {"acht", '8'}, {"neun", '9'},
    };
    const std::string text = words::lower_trim(span);
    const auto list = words::split_ws(text);
    if (list.size() < 7) return std::nullopt;
    std::string number;
    for (std::string_view word : list) {
        // One unknown word, such as "zwölf" or "und", rejects the whole span.
        auto it = digits.find(word);
        if (it == digits.end()) return std::nullopt;
        number.push_back(it->second);
    }
    const std::size_t n = number.size();
    if (n <= 9) {
        // Integer division gives an odd digit to the second group: seven digits split 3-4, nine
        // split 4-5.
        const std::size_t head = n / 2;
        return number.substr(0, head) + "-" + number.substr(head);
    }
    // At least ten digits are left here, so the rest has six or more: eleven digits give 4, 3 and
    // 4.
    const std::string rest = number.substr(4);
    const std::size_t head = rest.size() / 2;
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    return "(" + number.substr(0, 4) + ") " + rest.substr(0, head) + "-" + rest.substr(head);
    VOXTIL_GCC12_WARNINGS_END
}

}  // namespace vori::itn::de::telephone
