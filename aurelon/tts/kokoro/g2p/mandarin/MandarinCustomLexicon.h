#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.h"

namespace aurelon {

// The user's Mandarin pronunciation overrides: a word as written to the tokens it is read as, each a
// pinyin syllable or phoneme symbols written into the phoneme string as they are. The Mandarin
// converter tries the longest matching word first; the engine keeps one lexicon and hands it to every
// Mandarin converter it builds.
struct MandarinCustomLexicon {
    // A pinyin syllable with its tone, or bopomofo symbols of the Kokoro vocabulary taken literally.
    struct Bopomofo {
        std::string symbols;
        bool operator==(const Bopomofo&) const = default;
    };
    using Token = std::variant<MandarinPinyinNormalizer::Syllable, Bopomofo>;

    std::map<std::string, std::vector<Token>> entries;
    // The largest number of characters (grapheme clusters) of a word; 0 without entries.
    std::int64_t maxKeyCharCount = 0;

    static MandarinCustomLexicon empty() { return {}; }

    bool operator==(const MandarinCustomLexicon&) const = default;
};

}  // namespace aurelon
