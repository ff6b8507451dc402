/*
 * Rewrites a pronunciation over lists of whole grapheme clusters, so a letter with a combining
 * mark matches none of the tables. The symbol map runs first and the later passes see its results;
 * the ɹ pass reads ahead in its input and back in its own output; the vowel pass runs last because
 * it depends on the length marks the ɹ pass wrote. The lists hold views into the local text or
 * into literals, so that text has to outlive them.
 */
#include "aurelon/tts/kokoro/g2p/english/MisakiBritishFallback.h"

#include <unordered_set>
#include <vector>

#include "platform/foundation/Unicode.h"

namespace aurelon::MisakiBritishFallback {
namespace {

namespace unicode = platform::foundation::unicode;

const std::unordered_set<std::string_view>& stressMarks() {
    static const std::unordered_set<std::string_view> marks{"ˈ", "ˌ"};
    return marks;
}

const std::unordered_set<std::string_view>& vowels() {
    static const std::unordered_set<std::string_view> set{"A", "I", "O", "Q", "W", "Y", "a", "æ",
                                                          "e", "i", "o", "u", "ɑ", "ɒ", "ɔ", "ː",
                                                          "ə", "ɛ", "ɜ", "ɪ", "ʊ", "ʌ", "ᵊ", "ᵻ"};
    return set;
}

std::string_view mapSymbol(std::string_view character) {
    if (character == "O") return "Q";
    if (character == "ᵻ") return "ɪ";
    if (character == "ɾ" || character == "T" || character == "ʔ") return "t";
    return character;
}

// What stands for an "ɹ" that no vowel follows, given the last character written so far.
std::string_view rhoticReplacement(std::string_view last) {
    if (last.empty()) return "ɹ";
    if (last == "ɜ" || last == "ɑ" || last == "ɔ" || last == "ɛ") return "ː";
    if (last == "ɪ" || last == "ʊ" || last == "I" || last == "W") return "ə";
    if (last == "ə") return "";
    return "ɹ";
}

}  // namespace

std::string fromAmerican(std::string_view pronunciation) {
    const std::string text = unicode::validUtf8(pronunciation);
    const std::vector<std::size_t> bounds = unicode::graphemeBoundaries(text);
    std::vector<std::string_view> mapped;
    mapped.reserve(bounds.size() - 1);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
        mapped.push_back(mapSymbol(std::string_view(text).substr(bounds[i], bounds[i + 1] - bounds[i])));

    // An "ɹ" may become nothing, so the output is a list of characters with empty ones skipped.
    std::vector<std::string_view> rhotic;
    rhotic.reserve(mapped.size());
    for (std::size_t i = 0; i < mapped.size(); ++i) {
        if (mapped[i] != "ɹ") {
            rhotic.push_back(mapped[i]);
            continue;
        }
        // Stress marks stand between an ɹ and its vowel, so the look-ahead passes over them: in
        // "əɹˌO" the O is already Q, the ˌ is skipped and the ɹ stays.
        std::size_t next = i + 1;
        while (next < mapped.size() && stressMarks().contains(mapped[next])) ++next;
        if (next < mapped.size() && vowels().contains(mapped[next])) {
            rhotic.push_back("ɹ");
            continue;
        }
        // The preceding character comes from the output, not the input: in "ɑɹɹ" the first ɹ
        // becomes ː, so the second one follows a ː and is kept.
        const std::string_view replacement = rhoticReplacement(rhotic.empty() ? "" : rhotic.back());
        if (!replacement.empty()) rhotic.push_back(replacement);
    }

    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < rhotic.size(); ++i) {
        if (rhotic[i] == "æ") {
            out += "a";
        } else if (rhotic[i] == "ɑ" && !(i + 1 < rhotic.size() && rhotic[i + 1] == "ː")) {
            out += "ɒ";
        } else {
            out += rhotic[i];
        }
    }
    return out;
}

}  // namespace aurelon::MisakiBritishFallback
