#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/tts/kokoro/g2p/japanese/JapaneseCutlet.h"
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseTokenizer.h"

namespace aurelon {

// The Japanese text-to-phoneme converter of the Kokoro engine: a MeCab dictionary with its tokenizer
// and the word list "ja_words.txt", both read from one folder, and the reading stage over them.
//
// Immutable once built, so one converter serves any number of callers at once.
class JapaneseG2P {
public:
    // Throws the dictionary's check errors unchanged, and the read error of "ja_words.txt" (missing,
    // unreadable, not UTF-8).
    explicit JapaneseG2P(const std::filesystem::path& directory);

    // Fails with KokoroAneError::inputProcessingFailed for text that is empty after trimming and for
    // text that yields no phonemes (quoting the text as passed).
    std::string phonemize(std::string_view text) const;
    std::vector<JapaneseTokenizer::Word> tokens(std::string_view text) const;

    const JapaneseWordList& dictionaryWords() const { return dictionaryWords_; }

    // The lines of a word list: split at every newline (CR LF as one), trimmed of blanks, empty lines
    // dropped.
    static std::vector<std::string> wordListLines(std::string_view text);

private:
    JapaneseTokenizer tokenizer_;
    JapaneseWordList dictionaryWords_;
};

}  // namespace aurelon
