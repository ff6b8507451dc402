#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace aurelon {

// The vocabulary of the StyleTTS2 acoustic model: an ordered list of 178 symbols whose positions are
// the model's token ids, and the encoder of phoneme text into those ids. Symbols are Unicode code
// points, not characters: a letter and a combining mark after it are two symbols.
//
// The list is the pad "$", the 16 punctuation characters, the 52 ASCII letters and the 109 code points
// of the IPA string. The apostrophe occurs twice in it (positions 174 and 176); the later position
// wins, so the dictionary has 177 keys and never gives 174. Cadrel's symbol table has the same body.
struct StyleTTS2TextCleaner {
    StyleTTS2TextCleaner() = delete;

    static constexpr std::int32_t padId = 0;

    static const std::string& padSymbol();  // "$"
    // ; : , . ! ? ¡ ¿ — … " « » “ ” and the space, ids 1 to 16.
    static const std::string& punctuation();
    static const std::string& letters();  // A-Z then a-z, ids 17 to 68
    static const std::string& ipaLetters();
    // Every symbol in id order (178).
    static const std::vector<char32_t>& symbols();
    // Code point to id (177 keys).
    static const std::unordered_map<char32_t, std::int32_t>& dictionary();
    static std::size_t vocabularySize();

    // The ids of the text's code points found in the dictionary, in order, after the pad id when
    // `prependPad`; other code points (and ill-formed UTF-8) are skipped silently.
    static std::vector<std::int32_t> encode(std::string_view text, bool prependPad);
};

}  // namespace aurelon
