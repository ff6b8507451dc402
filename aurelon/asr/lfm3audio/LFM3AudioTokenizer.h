#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "aurelon/asr/lfm3audio/LFM3AudioConfig.h"
#include "platform/foundation/Regex.h"

namespace aurelon {

// The byte-level BPE tokenizer of the LFM3 audio model, read from the pack's "tokenizer.json".
// Added tokens (the chat markers) are found literally first; the text between them is split into
// pieces by the file's pattern, each piece's UTF-8 bytes stand for printable characters one to one,
// and ranked merges join those characters into vocabulary entries. Decoding reverses the byte map.
//
// Encoding keeps a cache of the pieces it merged (at most 50,000), so one tokenizer serves one
// thread at a time.
class LFM3AudioTokenizer {
public:
    // Missing or unreadable file: std::system_error. Malformed JSON: LFM3AudioDecodingError. A file
    // without a "model" object holding a "vocab" object of 32-bit ids: LFM3AudioError.invalidModel
    // (NAME " is not a BPE tokenizer.json"). An invalid split pattern: std::invalid_argument. Added
    // tokens with empty content are skipped.
    explicit LFM3AudioTokenizer(const std::filesystem::path& url);
    ~LFM3AudioTokenizer();
    LFM3AudioTokenizer(const LFM3AudioTokenizer&) = delete;
    LFM3AudioTokenizer& operator=(const LFM3AudioTokenizer&) = delete;

    // The ids of a text in which added tokens are recognised. Invalid UTF-8 reads as U+FFFD. The
    // split pattern may do work only in proportion to the text: a pattern that needs more (one
    // that backtracks without end) throws LFM3AudioError.invalidModel, as do the other encodes.
    std::vector<std::int32_t> encode(std::string_view text);
    // The ids of text that is never markup: an added token's text is encoded as ordinary text.
    std::vector<std::int32_t> encodePlain(std::string_view text);
    // The ids of a prompt: added tokens are recognised in its markup parts only, while ordinary text
    // runs on across part boundaries, so a prompt whose plain parts hold no added token's text
    // encodes exactly like its joined text.
    std::vector<std::int32_t> encode(const LFM3AudioPrompt& prompt);

    // The text of ids: added tokens as they are (special ones dropped when `skipSpecial`), other
    // entries through the byte map; unknown ids are skipped and invalid UTF-8 becomes U+FFFD.
    std::string decode(std::span<const std::int32_t> ids, bool skipSpecial) const;
    // decode in two steps, for text that grows: the bytes of the ids appended to `bytes`, then the
    // bytes as text. Bytes gathered in pieces give the same text as decoding all ids at once.
    void appendDecodedBytes(std::span<const std::int32_t> ids, bool skipSpecial, std::string& bytes) const;
    // Invalid UTF-8 becomes U+FFFD.
    static std::string text(std::string bytes);

    std::size_t vocabularySize() const { return idToToken_.size(); }
    // The id of a vocabulary entry or added token.
    std::optional<std::int32_t> id(std::string_view entry) const;
    std::size_t cachedPieceCount() const { return cache_.size(); }

    static constexpr std::size_t maxCachedPieces = 50'000;
    // The character (as UTF-8) that stands for each byte value.
    static const std::array<std::string, 256>& byteCharacters();

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    template <class Value>
    using StringMap = std::unordered_map<std::string, Value, Hash, std::equal_to<>>;

    struct Segment {
        std::string_view text;
        bool markup;
    };
    std::vector<std::int32_t> encodeText(std::string_view text, bool markup);
    void encodeSegments(std::span<const Segment> segments, std::vector<std::int32_t>& ids);
    void encodeOrdinary(std::string_view text, std::vector<std::int32_t>& ids);
    void bpe(std::string_view word, std::vector<std::int32_t>& ids);

    StringMap<std::int32_t> vocab_;
    std::unordered_map<std::int32_t, std::string> idToToken_;
    StringMap<std::int64_t> ranks_;
    std::vector<std::pair<std::string, std::int32_t>> added_;  // longest first
    std::unordered_set<std::int32_t> addedIds_;
    std::unordered_set<std::int32_t> specialIds_;
    std::unique_ptr<platform::foundation::Regex> regex_;
    bool ignoreMerges_ = false;
    StringMap<std::vector<std::int32_t>> cache_;

    // Work buffers of bpe(), reused from piece to piece.
    std::string word_;
    std::string key_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> symbols_, merged_;
};

}  // namespace aurelon
