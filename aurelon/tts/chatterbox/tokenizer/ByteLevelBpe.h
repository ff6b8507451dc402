#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/tts/chatterbox/tokenizer/BpeMergeTable.h"

namespace aurelon {

// The byte-level BPE of the Nano and NeuTts tokenizers: a piece's UTF-8 bytes become the byte map's
// characters, the merge loop joins them, and every merged symbol found in the vocabulary gives its
// id. A merged symbol missing from the vocabulary gives nothing.
struct ByteLevelBpe {
    BpeTextMap<std::int32_t> vocab;
    BpeMergeTable merges;

    // The byte map: byte value to the one-character string that stands for it.
    static const std::array<std::string, 256>& byteChars();

    // The piece's bytes as byte-map characters in `word`, one symbol each.
    static void mapBytes(std::string_view piece, std::string& word, std::vector<BpeSymbol>& symbols);

    // Appends the ids of one piece.
    void appendIds(std::string_view piece, std::vector<std::int32_t>& ids, BpeScratch& scratch) const;
};

}  // namespace aurelon
