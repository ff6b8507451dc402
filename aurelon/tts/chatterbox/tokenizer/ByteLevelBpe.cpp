/*
 * Turns a piece of text into token ids by mapping its bytes to characters, merging these and
 * looking up the resulting symbols.
 */
#include "aurelon/tts/chatterbox/tokenizer/ByteLevelBpe.h"

#include "aurelon/asr/lfm3audio/LFM3AudioTokenizer.h"

namespace aurelon {

const std::array<std::string, 256>& ByteLevelBpe::byteChars() {
    return LFM3AudioTokenizer::byteCharacters();
}

void ByteLevelBpe::mapBytes(std::string_view piece, std::string& word, std::vector<BpeSymbol>& symbols) {
    const auto& chars = byteChars();
    word.clear();
    symbols.clear();
    for (const char byte : piece) {
        // A mapped character may take several bytes, so ranges are measured in `word`, not in
        // `piece`.
        const auto begin = static_cast<std::uint32_t>(word.size());
        // Without the cast a byte of 0x80 or more could be a negative index where char is signed.
        word += chars[static_cast<unsigned char>(byte)];
        symbols.push_back({begin, static_cast<std::uint32_t>(word.size())});
    }
}

void ByteLevelBpe::appendIds(std::string_view piece, std::vector<std::int32_t>& ids,
                             BpeScratch& scratch) const {
    mapBytes(piece, scratch.word, scratch.symbols);
    const std::string_view word = scratch.word;
    // The merge shortens the symbol list but leaves scratch.word alone, so the view stays valid
    // for the lookups.
    merges.merge(word, scratch.symbols, scratch);
    for (const auto symbol : scratch.symbols) {
        const auto it = vocab.find(word.substr(symbol.begin, symbol.end - symbol.begin));
        if (it != vocab.end()) ids.push_back(it->second);
    }
}

}  // namespace aurelon
