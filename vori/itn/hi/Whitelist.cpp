/*
 * Swaps fixed words for their short written forms by walking the text word by word. At each
 * position the table is tried in order and the first match wins; a word without a match is copied,
 * and the pieces are joined with single spaces.
 */
#include "vori/itn/hi/Whitelist.h"

#include <vector>

#include "vori/itn/hi/Words.h"

namespace vori::itn::hi::whitelist {
namespace {

struct Phrase {
    std::vector<std::string> words;
    std::string replacement;
};

// Built on the first call and shared by the later ones, so the phrases are split and decomposed
// just once.
const std::vector<Phrase>& phrases() {
    static const std::vector<Phrase> table = [] {
        const std::pair<const char*, const char*> entries[] = {
            {"श्रीमान", "श्री."}, {"श्रीमती", "स्मि."}, {"मास्टर", "मा."}, {"डॉक्टर", "डॉ."},
            {"कुमारी", "कु."},    {"पाव", "१/४"},     {"आधा", "१/२"},
        };
        std::vector<Phrase> out;
        for (const auto& [phrase, replacement] : entries) {
            out.push_back(Phrase{phrase_words(phrase), replacement});
        }
        return out;
    }();
    return table;
}

}  // namespace

std::string process(std::string_view text) {
    const std::vector<std::string_view> words = split_words(text);
    // A text of white space alone comes back as it was; joining zero pieces would turn it into an
    // empty string.
    if (words.empty()) return std::string(text);
    std::vector<std::string> pieces;
    std::size_t i = 0;
    while (i < words.size()) {
        bool matched = false;
        for (const auto& phrase : phrases()) {
            if (!matches_at(words, i, phrase.words)) continue;
            pieces.push_back(phrase.replacement);
            // Moves past the whole phrase. An entry without words would match everywhere and
            // advance by nothing, so the loop relies on table entries holding at least one word.
            i += phrase.words.size();
            matched = true;
            break;
        }
        if (!matched) pieces.emplace_back(words[i++]);
    }
    return join_pieces(pieces);
}

}  // namespace vori::itn::hi::whitelist
