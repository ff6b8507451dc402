#include "vori/itn/hi/Address.h"

#include <optional>
#include <vector>

#include "vori/itn/hi/Cardinal.h"
#include "vori/itn/hi/Words.h"

namespace vori::itn::hi::address {
namespace {

bool isDigitWithComma(std::string_view word) {
    return word.size() > 1 && word.back() == ',' && is_devanagari_digits(word.substr(0, word.size() - 1));
}

bool isNumberWord(std::string_view word) {
    return is_devanagari_digits(word) || isDigitWithComma(word);
}

// The sign a spoken separator stands for.
std::optional<char> separator(std::string_view word) {
    static const std::string hyphen = decompose_nukta("हाइफ़न");
    static const std::string hyphenPlain = decompose_nukta("हाइफन");
    static const std::string slash = decompose_nukta("बटा");
    if (word == "-" || word == hyphen || word == hyphenPlain) return '-';
    if (word == "/" || word == slash) return '/';
    return std::nullopt;
}

}  // namespace

std::string process(std::string_view text) {
    const std::vector<std::string_view> words = split_words(text);
    if (words.empty()) return std::string(text);
    std::vector<std::string> pieces;
    std::size_t i = 0;
    while (i < words.size()) {
        if (!isNumberWord(words[i])) {
            pieces.emplace_back(words[i++]);
            continue;
        }
        // Numbers are joined only across a spoken separator: two numbers side by side (दो तीन) stay two
        // numbers rather than becoming one that was never said.
        std::string run;
        while (true) {
            // A number with a comma ends the run; the comma stays after it.
            const bool lastOfRun = isDigitWithComma(words[i]);
            run += words[i++];
            if (lastOfRun || i + 1 >= words.size()) break;
            const auto sign = separator(words[i]);
            if (!sign || !isNumberWord(words[i + 1])) break;
            run.push_back(*sign);
            ++i;
        }
        pieces.push_back(std::move(run));
    }
    return join_pieces(pieces);
}

}  // namespace vori::itn::hi::address
