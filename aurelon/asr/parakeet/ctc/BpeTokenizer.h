#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aurelon/shared/Error.h"

namespace aurelon {

// Encodes text into the token ids of the CTC model by byte-pair merges over characters, from the
// model folder's "tokenizer.json" (model type "BPE"). Immutable once loaded; share it freely.
class BpeTokenizer {
    struct Passkey {};

public:
    class Error : public aurelon::Error {
    public:
        enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };

        // "tokenizer.json not found at <path>"
        static Error fileNotFound(const std::filesystem::path& file);
        // "Invalid JSON: <text>"
        static Error invalidJSON(const std::string& text);
        // "Missing required field: <key path>"
        static Error missingField(const std::string& keyPath);
        // "Unsupported tokenizer type: <type>. Only 'BPE' is supported."
        static Error unsupportedTokenizerType(const std::string& type);

        Kind kind() const noexcept { return kind_; }
        const std::string& detail() const noexcept { return detail_; }

    private:
        Error(Kind kind, std::string detail, const std::string& message)
            : aurelon::Error(message), kind_(kind), detail_(std::move(detail)) {}
        Kind kind_;
        std::string detail_;
    };

    // Reads `folder`/tokenizer.json. Throws Error, or the JSON parser's error for text that is not JSON.
    static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

    // Lower-cases (locale-independent), normalises to NFKC, turns spaces into "▁" (one in front when
    // asked), merges and maps every symbol to its id ("<unk>", else 0, when unknown). No special
    // token is ever added; `addSpecialTokens` is accepted for callers that pass it.
    std::vector<int> encode(const std::string& text, bool addSpecialTokens = false,
                            bool prependWordBoundary = true) const;

    const std::unordered_map<std::string, int>& vocab() const { return vocab_; }
    const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
    const std::unordered_map<std::string, int>& addedTokens() const { return addedTokens_; }

    BpeTokenizer(Passkey, std::unordered_map<std::string, int> vocab,
                 std::vector<std::pair<std::string, std::string>> merges,
                 std::unordered_map<std::string, int> addedTokens);

private:
    int idOf(const std::string& symbol) const;

    std::unordered_map<std::string, int> vocab_;
    std::vector<std::pair<std::string, std::string>> merges_;
    std::unordered_map<std::string, int> addedTokens_;
    // (left, right) to its lowest rank.
    std::map<std::pair<std::string, std::string>, std::size_t> ranks_;
};

}  // namespace aurelon
