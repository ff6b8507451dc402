/*
 * Joins digits spoken one by one into a telephone number. process walks the words and tries three
 * readings in order: a plus word with digits after it, a run of single Devanagari digits, and a
 * run of English digit words. A run must have kShortestNumber words; a shorter one is copied word
 * by word, and the two kinds of digit do not mix in one run.
 */
#include "vori/itn/hi/Telephone.h"

#include <vector>

#include "platform/foundation/CompilerWarnings.h"
#include "vori/itn/hi/Words.h"

namespace vori::itn::hi::telephone {
namespace {

constexpr std::size_t kShortestNumber = 4;

// One spoken digit. Words holding a whole number (२०२३) were said as numbers, and joining them with
// the digits around them would write a number nobody said.
bool isSpokenDigit(std::string_view word) {
    return is_devanagari_digits(word) && devanagari_digit_count(word) == 1;
}

bool isPlusWord(std::string_view word) {
    static const std::string plus = decompose_nukta("प्लस");
    return word == "+" || word == "plus" || word == plus;
}

}  // namespace

std::optional<std::string> english_digit_to_devanagari(std::string_view word) {
    // The position in the table is the digit's value.
    static constexpr const char* kWords[] = {"zero", "one", "two",   "three", "four",
                                             "five", "six", "seven", "eight", "nine"};
    for (int d = 0; d < 10; ++d) {
        if (word == kWords[d]) return to_devanagari(d);
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::size_t>> try_concat_devanagari_digits(Words words,
                                                                                std::size_t start) {
    std::string digits;
    // The run ends at the first word that is not a single digit, so २०२३ ५ ६ ७ ८ gives nothing
    // from २०२३ but ५६७८ from the next word.
    std::size_t end = start;
    while (end < words.size() && isSpokenDigit(words[end])) digits += words[end++];
    if (end - start < kShortestNumber) return std::nullopt;
    return std::make_pair(std::move(digits), end - start);
}

std::string process(std::string_view text) {
    const std::vector<std::string_view> list = split_words(text);
    if (list.empty()) return std::string(text);
    const Words words(list);
    std::vector<std::string> pieces;
    std::size_t i = 0;
    while (i < words.size()) {
        if (isPlusWord(words[i])) {
            // Without enough digits after it, the plus word is copied as it was: प्लस ९ ८ is
            // unchanged.
            if (const auto joined = try_concat_devanagari_digits(words, i + 1)) {
                // A country code of two digits, then the number.
                constexpr std::size_t kCountryCodeBytes = 2 * 3;
                // A Devanagari digit takes three bytes in UTF-8, so the cut falls between digits.
                // At least four digits were read, which is 12 bytes, so both substr calls stay in
                // range.
                VOXTIL_GCC12_STRING_INSERT_BEGIN
                pieces.push_back("+" + joined->first.substr(0, kCountryCodeBytes) + " " +
                                 joined->first.substr(kCountryCodeBytes));
                VOXTIL_GCC12_WARNINGS_END
                i += 1 + joined->second;
                continue;
            }
        }
        if (isSpokenDigit(words[i])) {
            if (const auto joined = try_concat_devanagari_digits(words, i)) {
                pieces.push_back(joined->first);
                i += joined->second;
                continue;
            }
        }
        if (english_digit_to_devanagari(words[i])) {
            std::string digits;
            std::size_t end = i;
            while (end < words.size()) {
                const auto digit = english_digit_to_devanagari(words[end]);
                if (!digit) break;
                digits += *digit;
                ++end;
            }
            if (end - i >= kShortestNumber) {
                pieces.push_back(std::move(digits));
                i = end;
                continue;
            }
        }
        pieces.emplace_back(words[i++]);
    }
    return join_pieces(pieces);
}

}  // namespace vori::itn::hi::telephone
