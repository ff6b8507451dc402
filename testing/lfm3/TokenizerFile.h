#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing::lfm3 {

// A real byte-level BPE tokenizer.json for LFM3 tests, in the layout such files have: "model" with
// "vocab", "merges" and "ignore_merges", "added_tokens" and optionally a "pre_tokenizer" sequence.
//
// The vocabulary is the 256 byte characters (ids 0-255 in byte order) plus every merge result; the
// merges are made so that each word of `words` (given as text, before the byte map) encodes as one
// piece. Added tokens sit at ids 124,900 to 125,032: the chat markers of the prompts, two
// non-special tokens and a token that is a prefix of another; the rest are reserved names.
struct TokenizerFile {
    std::vector<std::string> words;           // empty: defaultWords()
    bool mergesAsStrings = false;             // "a b" texts instead of ["a", "b"] pairs
    std::optional<std::string> splitPattern;  // a "Split" pre-tokenizer with this pattern
    bool ignoreMerges = false;

    struct AddedToken {
        std::string content;
        std::int32_t id = 0;
        bool special = true;
    };

    static const std::vector<std::string>& defaultWords();
    static const std::vector<AddedToken>& addedTokens();
    static std::int32_t added(const std::string& content);

    // The character (as UTF-8) that stands for a byte: an independent statement of the byte map.
    static std::string byteCharacter(unsigned char byte);
    // Text to its byte-mapped form.
    static std::string mapped(const std::string& text);

    // The vocabulary and ordered merges this file holds (merge results are byte-mapped texts).
    std::map<std::string, std::int32_t> vocabulary() const;
    std::vector<std::pair<std::string, std::string>> merges() const;
    // The id of the entry for `text` (mapped first); throws when it has none.
    std::int32_t id(const std::string& text) const;

    std::string json() const;
    std::filesystem::path write(const std::filesystem::path& path) const;
};

}  // namespace testing::lfm3
