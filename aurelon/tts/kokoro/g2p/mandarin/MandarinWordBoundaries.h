#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace aurelon {

// Where the phoneme string of a stretch of Mandarin gets a word separator ("/"): between words, except
// where words are spoken as one unit: 不 with the word after it, X一X (看一看), 一 with the word after
// it, a word repeated (好好), short runs of third tones (你好), and 儿 with the word before it.
namespace MandarinWordBoundaries {

struct Word {
    // The word's characters (user-perceived characters, compared under canonical equivalence).
    std::vector<std::string> text;
    // One tone per syllable.
    std::vector<std::int64_t> tones;

    bool operator==(const Word&) const = default;
};

// One flag per word: true where a separator goes before the word. No words give an empty list, one
// word [false]; the first flag is always false.
std::vector<bool> separators(const std::vector<Word>& words);

}  // namespace MandarinWordBoundaries

}  // namespace aurelon
