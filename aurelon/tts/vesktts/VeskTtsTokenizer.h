#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// Maps phoneme symbols to the ids of the VeskTts text encoder, from the repository's "tokens.txt":
// one "<symbol>\t<id>" entry per line (line feeds; empty lines ignored). The symbol is everything
// before the first tab, unchanged (a single space, even nothing); the id is a signed decimal that fits
// 32 bits, written with nothing around it. Symbols are unique and "_" (the pad token) must be there.
//
// A plain value; const operations may run from any thread.
class VeskTtsTokenizer {
public:
    // Errors: VeskTtsError::tokenizerFailed ("cannot read <path>: …", "malformed tokens.txt line: …",
    // "duplicate token: …", "tokens.txt has no pad token '_'"); the first faulty line is named.
    explicit VeskTtsTokenizer(const std::filesystem::path& tokensFileURL);
    // The same checks over the file's text.
    static VeskTtsTokenizer parse(std::string_view text);

    // One id per Unicode scalar the table knows, in order. Unknown scalars are dropped and named, each
    // once in ascending code-point order, in one warning "Skipped OOV phoneme tokens: …".
    std::vector<std::int32_t> tokenIds(std::string_view phonemes) const;
    // One id per string the table knows; unknown strings are dropped silently.
    std::vector<std::int32_t> tokenIds(const std::vector<std::string>& tokens) const;

    // The id of a symbol; nothing when the table lacks it.
    std::optional<std::int32_t> id(std::string_view symbol) const;

    const std::map<std::string, std::int32_t, std::less<>>& tokenToId() const { return tokenToId_; }
    std::int32_t padId() const { return padId_; }
    std::size_t vocabSize() const { return tokenToId_.size(); }
    // One past the largest id of the table: the rows of the text encoder's embedding.
    std::int64_t idLimit() const { return idLimit_; }
    // Refuses ids that name no row of the embedding: the encoder's gather reads a negative id as a
    // row counted from the end, so such an id would be spoken as another token. tokenizerFailed names the
    // first id outside [0, idLimit()) and whose ids (`role`, "text" or "prompt") held it.
    void requireKnownIds(std::span<const std::int32_t> ids, std::string_view role) const;

private:
    VeskTtsTokenizer() = default;

    std::map<std::string, std::int32_t, std::less<>> tokenToId_;
    std::int32_t padId_ = 0;
    std::int64_t idLimit_ = 0;
};

}  // namespace aurelon
