/*
 * Turns a written equation into words by putting spaces around the operators, splitting at
 * whitespace and translating the pieces one by one in their written order. The text must hold an
 * "=", and a single piece that can't be read makes the whole equation decline.
 */
#include "vori/tn/en/Math.h"

#include "platform/foundation/CompilerWarnings.h"
#include "vori/tn/en/NumberWords.h"
#include "vori/tn/en/TextUtil.h"

#include <vector>

namespace vori::tn::en::math {

std::optional<std::string> parse(std::string_view input) {
    const std::string_view text = vori::en::trim(input);
    if (!vori::en::contains(text, '=')) return std::nullopt;
    std::string spaced(text);
    // Padding makes "2+2=4" split like "2 + 2 = 4". Each inserted string holds just its own
    // operator and spaces, so a later pass never pads an earlier operator twice.
    for (std::string_view op : {"=", "+", "-", "*", "/"}) {
        VOXTIL_GCC12_STRING_INSERT_BEGIN
        spaced = vori::en::replaceAll(spaced, op, " " + std::string(op) + " ");
        VOXTIL_GCC12_WARNINGS_END
    }
    // The pieces are views into spaced, so spaced must stay alive and unchanged until the words
    // are joined.
    const std::vector<std::string_view> pieces = vori::en::splitWhitespace(spaced);
    if (pieces.empty()) return std::nullopt;
    std::vector<std::string> words;
    for (std::string_view piece : pieces) {
        if (piece == "=") {
            words.emplace_back("equals");
        } else if (piece == "+") {
            words.emplace_back("plus");
        } else if (piece == "-") {
            words.emplace_back("minus");
        } else if (piece == "*") {
            words.emplace_back("times");
        } else if (piece == "/") {
            words.emplace_back("divided by");
        } else if (vori::en::allDigits(piece)) {
            // Digits beyond the 64-bit signed range decline: 9223372036854775807 is the last value
            // read.
            const std::optional<std::int64_t> value = vori::en::parseI64(piece);
            if (!value) return std::nullopt;
            words.push_back(number_to_words(*value));
        } else if (vori::en::allLetters(piece)) {
            words.emplace_back(piece);
        } else {
            // Mixed pieces end here, such as "mc2" in "E=mc2" or "1.5", which is neither all
            // digits nor all letters.
            return std::nullopt;
        }
    }
    return vori::en::join(words, " ");
}

}  // namespace vori::tn::en::math
