#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/tts/kokoro/g2p/japanese/JapaneseMecabDictionary.h"

namespace aurelon {

// Splits Japanese text into words the way MeCab does: a lattice of every dictionary word and every
// unknown-word candidate that starts at each character, scored by word and connection costs, and the
// words of the cheapest path. White space never becomes a word: paths step over it, so the words on
// either side connect directly.
//
// A value over a shared read-only dictionary; each call keeps its state to itself, so any number of
// calls may run at once.
class JapaneseTokenizer {
public:
    struct Word {
        std::string surface;  // exactly as in the text
        std::string pron;     // katakana pronunciation; empty for unknown words
        std::string kana;     // kana reading; empty for unknown words
        int charType = 0;     // default category of the first character
        bool isUnknown = false;
        bool operator==(const Word&) const = default;
    };

    explicit JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary)
        : dictionary_(std::move(dictionary)) {}

    const JapaneseMecabDictionary& dictionary() const { return *dictionary_; }

    // The words of the cheapest path, in text order; empty for an empty text or one without a path.
    std::vector<Word> tokenize(std::string_view text) const;

private:
    std::shared_ptr<const JapaneseMecabDictionary> dictionary_;
};

}  // namespace aurelon
