#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace aurelon {

// A dictionary keyed by text that answers string_view lookups without a copy.
struct BpeTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class Value>
using BpeTextMap = std::unordered_map<std::string, Value, BpeTextHash, std::equal_to<>>;

// One symbol of a word being merged: the bytes [begin, end) of the word. Merging neighbours keeps
// every symbol contiguous, so a symbol never needs its own string.
struct BpeSymbol {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

// Work buffers of the merge loop, kept by the caller for the pieces of one text.
struct BpeScratch {
    // A pair of neighbouring symbols waiting to be joined: its rank, the left symbol's index and the
    // right symbol's end when the pair was formed (a later merge of the right symbol outdates it).
    struct Pair {
        std::int64_t rank;
        std::uint32_t left;
        std::uint32_t rightEnd;
    };
    std::string word;
    std::vector<BpeSymbol> symbols;
    std::vector<Pair> pairs;              // a heap, lowest rank (then leftmost) first
    std::vector<std::uint32_t> next;      // the index of the symbol after each one; the count: none
    std::vector<std::uint32_t> previous;  // the index of the symbol before each one; UINT32_MAX: none
    std::vector<std::uint8_t> joined;     // 1 for a symbol joined into the one before it
    std::string key;
};

// The ranked merges of a BPE vocabulary and the merge loop that the speech-token tokenizers share.
// A merge key is the two symbols joined by one U+0020; a lower rank merges first.
class BpeMergeTable {
public:
    // Gives `key` the rank; a key set twice keeps the later rank.
    void set(std::string key, std::int64_t rank);
    std::optional<std::int64_t> rank(std::string_view key) const;
    std::size_t size() const { return ranks_.size(); }
    void reserve(std::size_t count) { ranks_.reserve(count); }

    // The merges of a tokenizer.json "model.merges" array: element i ranks i, whether a string
    // "left right" or an array of exactly two strings; any other element is skipped but counted.
    static BpeMergeTable fromTokenizerJson(const nlohmann::json& merges);

    // Merges the symbols of `word` (byte ranges covering it in order) until no neighbouring pair has
    // a rank: each pass joins the one pair of lowest rank, the leftmost among equals, so the other
    // occurrences of that pair wait for later passes.
    void merge(std::string_view word, std::vector<BpeSymbol>& symbols, BpeScratch& scratch) const;

private:
    std::int64_t pairRank(std::string_view word, BpeSymbol left, BpeSymbol right, std::string& key) const;

    BpeTextMap<std::int64_t> ranks_;
};

// An id of a tokenizer file: an integer that fits 32 bits, else nothing (a malformed entry).
std::optional<std::int32_t> bpeTokenId(const nlohmann::json& value);

// A token of a tokenizer file's added-token list, found in text before any splitting.
struct BpeAddedToken {
    std::string content;
    std::int32_t id = 0;
};

// The "added_tokens" list of a tokenizer.json, or nothing when it is absent, not a list, or a list
// holding anything but objects (then it is no added-token list at all).
const nlohmann::json* tokenizerJsonAddedTokens(const nlohmann::json& root);
// An element of that list: a non-empty object with a string "content" and a 32-bit integer "id".
std::optional<BpeAddedToken> tokenizerJsonAddedToken(const nlohmann::json& element);

// A stretch of text between added tokens, or an added token.
struct BpeSegment {
    std::string_view text;
    bool added = false;
    std::int32_t id = 0;
};

// Throws ChatterboxError.malformedAsset when a vocabulary id, then an added-token id (in list
// order), lies outside 0..<rows of the text embedding; `prefix` opens the detail.
void validateBpeIds(const BpeTextMap<std::int32_t>& vocab, const std::vector<BpeAddedToken>& added,
                    std::int64_t rows, std::string_view prefix);

}  // namespace aurelon
