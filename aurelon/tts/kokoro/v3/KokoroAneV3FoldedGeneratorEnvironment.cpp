/*
 * Reads one environment variable and turns it into a yes or no, where an unset variable or an
 * unlisted word leaves the generator on.
 */
#include "aurelon/tts/kokoro/v3/KokoroAneV3FoldedGeneratorEnvironment.h"

#include <algorithm>
#include <string>

#include "platform/foundation/ProcessInfo.h"

namespace aurelon {

bool KokoroAneV3FoldedGeneratorEnvironment::isEnabledByEnvironment() {
    const auto value = platform::foundation::ProcessInfo::environment("AURELON_KOKORO_FOLDED_GENERATOR");
    if (!value) return true;
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    const auto first = std::find_if_not(value->begin(), value->end(), isSpace);
    // The backward search stops at first, so an all-blank value gives an empty word and counts as
    // on, while " Off\n" is cut and lowered to "off".
    const auto last =
        std::find_if_not(value->rbegin(), std::string::const_reverse_iterator(first), isSpace).base();
    std::string word(first, last);
    // ASCII lower-casing is enough: every word that switches the generator off is ASCII.
    std::transform(word.begin(), word.end(), word.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return word != "0" && word != "false" && word != "off" && word != "no";
}

}  // namespace aurelon
