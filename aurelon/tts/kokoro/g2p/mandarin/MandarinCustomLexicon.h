#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.h"

namespace aurelon {

// The user's Mandarin pronunciation overrides: a word as written to the tokens it is read as, each a
// pinyin syllable or phoneme symbols written into the phoneme string as they are. The Mandarin
// converter tries the longest matching word first; the engine keeps one lexicon and hands it to every
// Mandarin converter it builds.
//
// Text form (UTF-8): one word per line, then its tokens, separated by spaces or tabs; "#" starts a
// comment line. A token "@ㄣ4" is taken literally (symbols of the Kokoro Mandarin vocabulary, tone
// digits, "R" and the pause punctuation); any other token is pinyin with a tone digit ("chong2").
//   重庆 chong2 qing4
//   嗯 @ㄣ4
// Every failure is KokoroAneError::inputProcessingFailed with a text beginning "MandarinCustomLexicon: ".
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

    // The entries with maxKeyCharCount computed.
    static MandarinCustomLexicon fromEntries(std::map<std::string, std::vector<Token>> entries);
    // Each word's token texts parsed in order; the first bad word or token fails.
    static MandarinCustomLexicon fromTokenTexts(const std::map<std::string, std::vector<std::string>>& entries);
    // Parses the text form; nothing partial is returned. CR LF line ends read as LF.
    static MandarinCustomLexicon parse(std::string_view text);
    // Reads a file whole (a read error passes through as std::system_error) and parses it.
    static MandarinCustomLexicon load(const std::filesystem::path& file);

    std::size_t count() const { return entries.size(); }
    bool isEmpty() const { return entries.empty(); }

    struct Match {
        std::int64_t length = 0;
        const std::vector<Token>* tokens = nullptr;
    };
    // The longest word equal to the characters from `from` on (at most maxKeyCharCount of them);
    // nothing without entries or when `from` is not before the end. The tokens live as long as this
    // lexicon.
    std::optional<Match> longestMatch(const std::vector<std::string>& chars, std::size_t from) const;

    // This lexicon's entries with `other`'s added; `other` wins where both have a word.
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

    bool operator==(const MandarinCustomLexicon&) const = default;
};

}  // namespace aurelon
