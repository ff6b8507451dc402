#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace aurelon {

// Turns token ids into text with the id-to-piece table of a model repository's "vocab.json": a JSON
// object whose keys are decimal token ids and whose values are pieces, "▁" (U+2581) marking the start
// of a word. Immutable once built, so one instance may be read from any thread; recognisers hold it
// as std::shared_ptr<const Tokenizer>.
//
//   auto tokenizer = std::make_shared<const Tokenizer>(folder / "vocab.json");
//   std::string text = tokenizer->decode(tokenIds);   // "▁hello" "▁world" "!" -> "hello world!"
class Tokenizer {
public:
    using Vocabulary = std::unordered_map<std::int64_t, std::string>;

    // Reads the file. A read error (std::system_error) or a JSON syntax error is passed on; a document
    // that is not an object of text keys and text values is ASRError::processingFailed, and no
    // tokenizer exists. Keys that are not a whole decimal number in the signed 64-bit range (an
    // optional "+" or "-", then ASCII digits only) are skipped; when two keys name one number, the
    // first in the file wins.
    explicit Tokenizer(const std::filesystem::path& vocabPath);
    // A tokenizer over a table already in memory.
    explicit Tokenizer(Vocabulary idToToken);

    // The pieces of the ids joined (ids without a piece are skipped), every "▁" turned into a space,
    // and spaces and tabs (not line breaks) trimmed at both ends. Nothing else is normalised.
    std::string decode(std::span<const std::int64_t> ids) const;
    // The piece of one id as stored, or nothing when the table lacks it.
    std::optional<std::string> piece(std::int64_t id) const;
    std::optional<std::string> rawToken(std::int64_t id) const { return piece(id); }
    const Vocabulary& vocabulary() const { return idToToken_; }

    // The decoding rule on its own, for pieces already looked up.
    static std::string joinPieces(std::string text);
    // A whole decimal key as a token id: optional sign, at least one digit, nothing else, in range.
    static std::optional<std::int64_t> parseTokenId(std::string_view key);

private:
    Vocabulary idToToken_;
};

}  // namespace aurelon
