#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "aurelon/shared/Error.h"
#include "aurelon/tts/chatterbox/tokenizer/ByteLevelBpe.h"
#include "platform/foundation/Regex.h"

namespace aurelon {

// The byte-level BPE tokenizer of the NeuTts language model, read from the repository's
// "tokenizer.json". The split pattern comes from the file's own pre-tokenizer when it names one
// (else a default); text is encoded as it is, added tokens written in it included. The prompt
// builder looks special tokens up in addedTokens() and vocab(). Immutable after construction, so one
// tokenizer serves any number of threads.
class NeuTtsBpeTokenizer {
public:
    class TokenizerError : public Error {
    public:
        enum class Kind { malformedTokenizerJson };

        static TokenizerError malformedTokenizerJson(std::string detail);

        Kind kind() const noexcept { return Kind::malformedTokenizerJson; }
        const std::string& detail() const noexcept { return detail_; }
        std::string errorDescription() const { return what(); }

    private:
        explicit TokenizerError(std::string detail);
        std::string detail_;
    };

    // A missing or unreadable file throws std::system_error, malformed JSON the JSON reader's
    // parse_error, a split pattern that does not compile std::invalid_argument; structural faults
    // throw TokenizerError.
    explicit NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJsonURL);

    // The ids of the text only. Invalid UTF-8 reads as U+FFFD. The split pattern comes from a
    // downloaded file, so its search may only do work in proportion to the text: a pattern that
    // needs more throws TokenizerError ("split pattern exceeded its time limit").
    std::vector<std::int32_t> encode(std::string_view text) const;

    const BpeTextMap<std::int32_t>& vocab() const { return bpe_.vocab; }
    const BpeTextMap<std::int32_t>& addedTokens() const { return addedTokens_; }
    const std::string& splitPattern() const { return splitRegex_.pattern(); }

private:
    static std::optional<std::string> extractSplitPattern(const nlohmann::json& root);

    ByteLevelBpe bpe_;
    BpeTextMap<std::int32_t> addedTokens_;
    platform::foundation::Regex splitRegex_;
};

}  // namespace aurelon
