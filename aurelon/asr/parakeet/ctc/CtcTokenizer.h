#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/ctc/BpeTokenizer.h"
#include "aurelon/shared/Error.h"

namespace aurelon {

// The tokenizer of the CTC model pair as the rest of the library sees it: three encodings of a text,
// with the word-boundary mark in front, without it, and both.
class CtcTokenizer {
    struct Passkey {};

public:
    class Error : public aurelon::Error {
    public:
        enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

        // "tokenizer.json not found at <folder>"
        static Error tokenizerNotFound(const std::filesystem::path& folder);
        // "Missing required file '<name>' in <path>"
        static Error missingFile(const std::string& name, const std::filesystem::path& folder);
        // "Failed to initialize HuggingFace tokenizer: <underlying description>"
        static Error initializationFailed(const std::string& underlyingDescription);
        // "Application Support directory not found"
        static Error applicationSupportNotFound();

        Kind kind() const noexcept { return kind_; }

    private:
        Error(Kind kind, const std::string& message) : aurelon::Error(message), kind_(kind) {}
        Kind kind_;
    };

    // The folder name of the 110M CTC model under the models root; load() always reads this folder.
    static constexpr const char* defaultModelFolderName = "parakeet-ctc-110m-coreml";

    // <application support>/Aurelon/Models/parakeet-ctc-110m-coreml
    static std::filesystem::path defaultDirectory();
    // Loads from defaultDirectory().
    static std::shared_ptr<const CtcTokenizer> load();
    // Loads `folder`/tokenizer.json.
    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& folder);

    std::vector<int> encode(const std::string& text) const;
    std::vector<int> encodeWithoutBoundary(const std::string& text) const;
    // encode(text), then encodeWithoutBoundary(text) when it differs.
    std::vector<std::vector<int>> encodeVariants(const std::string& text) const;

    const BpeTokenizer& bpeTokenizer() const { return *bpeTokenizer_; }

    CtcTokenizer(Passkey, std::shared_ptr<const BpeTokenizer> tokenizer);

private:
    std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace aurelon
