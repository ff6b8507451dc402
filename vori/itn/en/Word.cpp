/*
 * Writes spelled letters and a following number as one token, or a number with its closing
 * punctuation mark as two. The letter form is tried first, and both rely on the cardinal reader
 * for the number.
 */
#include "vori/itn/en/Word.h"

#include "vori/itn/en/Cardinal.h"

#include <algorithm>

namespace vori::itn::en::word {

std::optional<std::string> parse(std::string_view span) {
    const std::vector<std::string_view> words = vori::en::splitWhitespace(span);
    if (words.size() >= 2) {
        // Only the last word is read as the number, so "b twenty-one" gives "b21" while "b twenty
        // one" fails here on "twenty".
        const bool lettersBefore = std::all_of(words.begin(), words.end() - 1, [](std::string_view w) {
            return w.size() == 1 && vori::en::isAsciiLetter(w[0]);
        });
        if (lettersBefore) {
            if (const std::optional<vori::en::Int128> value = cardinal::words_to_number(words.back())) {
                std::string out;
                for (auto it = words.begin(); it != words.end() - 1; ++it) out += *it;
                return out + vori::en::toDecimal(*value);
            }
        }
    }
    // The length check keeps a lone mark such as "," from being treated as a number with nothing
    // before it.
    if (span.size() > 1 && vori::en::isAsciiPunct(span.back())) {
        if (std::optional<std::string> number =
                cardinal::parse_with_reading(span.substr(0, span.size() - 1), cardinal::words_to_number)) {
            return *number + " " + std::string(1, span.back());
        }
    }
    return std::nullopt;
}

}  // namespace vori::itn::en::word
