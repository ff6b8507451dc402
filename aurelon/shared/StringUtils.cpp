#include "aurelon/shared/StringUtils.h"

#include <string>

#include "platform/foundation/Unicode.h"

namespace aurelon {

std::size_t StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
    // Comparing the NFC form of each grapheme makes canonically equivalent characters equal.
    auto characters = [](std::string_view text) {
        std::vector<std::string> out = platform::foundation::unicode::graphemes(text);
        for (auto& character : out) character = platform::foundation::unicode::nfc(character);
        return out;
    };
    return levenshteinDistance(characters(a), characters(b));
}

}  // namespace aurelon
