#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/tts/chatterbox/tokenizer/ByteLevelBpe.h"
#include "platform/foundation/Regex.h"

namespace aurelon {

// The text tokenizer of the English Chatterbox Nano model: GPT-2 style byte-level BPE read from
// "vocab.json", "merges.txt" and "added_tokens.json". Added tokens are recognised at every position,
// character by character under canonical equivalence; the text is neither lower-cased nor tagged,
// and a merged symbol outside the vocabulary gives no id. Immutable after construction, so one
// tokenizer serves any number of threads.
class ChatterboxNanoTokenizer {
public:
    using AddedToken = BpeAddedToken;

    // Read failures throw std::system_error (also for a merges.txt that is not UTF-8), malformed
    // JSON the JSON reader's parse_error; a JSON file that is not an object or holds an id that is
    // not a 32-bit integer throws ChatterboxError.malformedAsset naming the file.
    ChatterboxNanoTokenizer(const std::filesystem::path& vocabURL, const std::filesystem::path& mergesURL,
                            const std::filesystem::path& addedTokensURL);

    // The ids of the text only. Never fails; invalid UTF-8 reads as U+FFFD.
    std::vector<std::int32_t> encode(std::string_view text) const;

    // Throws ChatterboxError.malformedAsset when a vocabulary or added-token id has no row among
    // `embeddingRows`.
    void validate(std::int64_t embeddingRows) const;

    // The punctuation and spacing of the Nano front end, character by character. The empty text
    // becomes a fixed sentence, which is then spoken; a text of spaces only becomes empty.
    static std::string puncNorm(std::string_view text);

    // Longest first (in characters); tokens of equal length in the file's key order.
    const std::vector<AddedToken>& addedTokens() const { return addedTokens_; }

private:
    std::vector<BpeSegment> splitAddedTokens(std::string_view text) const;

    ByteLevelBpe bpe_;
    std::vector<AddedToken> addedTokens_;
    // Canonical decomposition and character count of each added token, for matching.
    std::vector<std::string> addedDecomposed_;
    std::vector<std::size_t> addedLengths_;
    platform::foundation::Regex splitRegex_;
};

}  // namespace aurelon
