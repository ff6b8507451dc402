#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "testing/vesktts/G2pResourceFiles.h"

namespace testing::vesktts {

// A lexicon of the size and shape of a product lexicon, for benchmarks: invented words of one to four
// syllables (about eight letters) with pronunciations of matching length, one row in seven with
// context forms, some capitalised names, forty function words with unstressed, vowel and pause forms,
// and aux tables with phrases, homographs and word classes. The same rows for the same arguments.
struct SyntheticLexicon {
    std::vector<LexiconRow> rows;
    AuxTables aux;
    std::vector<std::string> functionWords;
};

SyntheticLexicon syntheticLexicon(std::size_t rows, unsigned seed = 7);

// Prose of `words` words from the lexicon: sentences of 6 to 20 words, half of them function words,
// with commas, numbers, amounts of money, quotation marks, hyphenated compounds and the odd word the
// lexicon lacks.
std::string syntheticProse(const SyntheticLexicon& lexicon, int words, unsigned seed = 11);

}  // namespace testing::vesktts
