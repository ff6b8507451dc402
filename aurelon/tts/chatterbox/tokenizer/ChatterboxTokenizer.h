#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aurelon/tts/chatterbox/tokenizer/BpeMergeTable.h"
#include "platform/foundation/Regex.h"

namespace aurelon {

// The text tokenizer of the multilingual Chatterbox model: a BPE vocabulary over Unicode scalars,
// read from a tokenizer.json. Text is lower-cased the Python way and decomposed (NFKD), a language
// tag "[xx]" goes first and every space becomes "[SPACE]"; added tokens are recognised only where a
// "[" stands. Immutable after construction, so one tokenizer serves any number of threads.
class ChatterboxTokenizer {
public:
    using AddedToken = BpeAddedToken;

    // A missing or unreadable file throws std::system_error, malformed JSON the JSON reader's
    // parse_error; a file without model.vocab, with an id that is not a 32-bit integer or with a
    // malformed added token throws ChatterboxError.malformedAsset.
    explicit ChatterboxTokenizer(const std::filesystem::path& tokenizerJsonURL);

    // The ids of the language tag and the text, without start or stop ids. Never fails: a symbol
    // outside the vocabulary becomes unkId(). Invalid UTF-8 reads as U+FFFD.
    std::vector<std::int32_t> encode(std::string_view text, std::string_view languageId) const;

    // Throws ChatterboxError.malformedAsset when an id the tokenizer can produce has no row among
    // `embeddingRows`: first the vocabulary, then the added tokens, then unkId().
    void validate(std::int64_t embeddingRows) const;

    // The punctuation and spacing the model was trained on. The empty text becomes a fixed sentence,
    // which is then spoken.
    static std::string puncNorm(std::string_view text);
    // Full lower-case mapping scalar by scalar, with capital sigma becoming the final form at the end
    // of a word, as Python's str.lower() does.
    static std::string pythonLowercased(std::string_view text);

    std::int32_t unkId() const { return unkId_; }
    // Longest first; tokens of equal length in the file's order.
    const std::vector<AddedToken>& addedTokens() const { return addedTokens_; }

private:
    std::vector<BpeSegment> splitAddedTokens(std::string_view text) const;
    void bpe(std::string_view piece, std::vector<std::int32_t>& ids, BpeScratch& scratch) const;

    BpeTextMap<std::int32_t> vocab_;
    std::vector<AddedToken> addedTokens_;
    BpeMergeTable mergeRank_;
    std::int32_t unkId_ = 1;
    platform::foundation::Regex splitRegex_;
};

}  // namespace aurelon
