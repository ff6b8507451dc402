#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "aurelon/asr/parakeet/streaming/Tokenizer.h"

namespace aurelon {

// A transcript of the multilingual Nemotron models: the text without language tags and the language of
// the first tag.
struct NemotronMultilingualDecoded {
    std::string text;
    std::optional<std::string> detectedLanguage;

    bool operator==(const NemotronMultilingualDecoded&) const = default;
};

// The id-to-piece table of a multilingual Nemotron model together with the ids of its language-tag
// tokens (pieces like "<de>"). Decoding drops the tags wherever they stand and reports the language of
// the first one. Immutable once built, so one instance may be read from any thread; recognisers share
// it as std::shared_ptr<const NemotronMultilingualTokenizer>.
//
//   NemotronMultilingualTokenizer tokenizer(folder / "tokenizer.json", config.langTagTokenIds);
//   auto decoded = tokenizer.decode(ids);   // <de> ▁Hallo <en> ▁Welt -> {"Hallo Welt", "de"}
class NemotronMultilingualTokenizer {
public:
    // Reads the vocabulary as Tokenizer(path) does and passes on its errors.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                  std::set<std::int64_t> langTagTokenIds);
    NemotronMultilingualTokenizer(Tokenizer base, std::set<std::int64_t> langTagTokenIds);

    // The pieces of the ids that are not tags, joined (ids without a piece skipped), every "▁" turned
    // into a space, spaces and tabs (not line breaks) trimmed at both ends, then every run of spaces
    // made one. The language is stripAngleBrackets of the first tag id that has a piece; later tags do
    // not change it.
    NemotronMultilingualDecoded decode(std::span<const std::int64_t> ids) const;
    // The piece of an id exactly as stored ("▁" and brackets included), or nothing.
    std::optional<std::string> rawToken(std::int64_t id) const { return base_.piece(id); }
    // The first tag id (in ascending order) whose piece is exactly "<" + code + ">", or nothing. The
    // code is used as given: no case folding, no trimming.
    std::optional<std::int64_t> langTagTokenId(std::string_view language) const;

    // The text without its first and last character when it begins with "<", ends with ">" and has
    // more than one character (characters as a reader sees them); otherwise unchanged.
    static std::string stripAngleBrackets(std::string_view text);

    const Tokenizer& base() const { return base_; }
    const std::set<std::int64_t>& langTagTokenIds() const { return langTagTokenIds_; }

private:
    Tokenizer base_;
    std::set<std::int64_t> langTagTokenIds_;
};

}  // namespace aurelon
