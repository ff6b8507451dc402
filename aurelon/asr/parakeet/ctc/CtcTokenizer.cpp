/*
 * Finds the tokenizer folder, loads the tokenizer from it and offers its encodings with and
 * without the word-boundary mark. Loading checks for the file first and turns later failures into
 * the class's own error type, so callers can tell a missing file from an unusable one. The loaded
 * object is shared as const.
 */
#include "aurelon/asr/parakeet/ctc/CtcTokenizer.h"

#include "platform/foundation/Directories.h"

namespace aurelon {

namespace fs = std::filesystem;

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const fs::path& folder) {
    return Error(Kind::tokenizerNotFound, "tokenizer.json not found at " + folder.string());
}
CtcTokenizer::Error CtcTokenizer::Error::missingFile(const std::string& name, const fs::path& folder) {
    return Error(Kind::missingFile, "Missing required file '" + name + "' in " + folder.string());
}
CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(const std::string& underlyingDescription) {
    return Error(Kind::initializationFailed,
                 "Failed to initialize HuggingFace tokenizer: " + underlyingDescription);
}
CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
    return Error(Kind::applicationSupportNotFound, "Application Support directory not found");
}

CtcTokenizer::CtcTokenizer(Passkey, std::shared_ptr<const BpeTokenizer> tokenizer)
    : bpeTokenizer_(std::move(tokenizer)) {}

fs::path CtcTokenizer::defaultDirectory() {
    const fs::path support = platform::foundation::Directories::applicationSupport();
    // An empty base would turn the result into a path relative to the working directory.
    if (support.empty()) throw Error::applicationSupportNotFound();
    return support / "Aurelon" / "Models" / defaultModelFolderName;
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() {
    return load(defaultDirectory());
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const fs::path& folder) {
    std::error_code error;
    // The error_code form does not throw; if the folder cannot be examined it answers false, and
    // that too is reported as not found.
    if (!fs::exists(folder / "tokenizer.json", error)) throw Error::tokenizerNotFound(folder);
    std::shared_ptr<const BpeTokenizer> tokenizer;
    try {
        tokenizer = BpeTokenizer::load(folder);
    } catch (const std::exception& underlying) {
        throw Error::initializationFailed(underlying.what());
    }
    // make_shared calls the constructor from outside the class, so the constructor is public and
    // takes the private Passkey type instead.
    return std::make_shared<const CtcTokenizer>(Passkey{}, std::move(tokenizer));
}

std::vector<int> CtcTokenizer::encode(const std::string& text) const {
    return bpeTokenizer_->encode(text, false, true);
}

std::vector<int> CtcTokenizer::encodeWithoutBoundary(const std::string& text) const {
    return bpeTokenizer_->encode(text, false, false);
}

std::vector<std::vector<int>> CtcTokenizer::encodeVariants(const std::string& text) const {
    auto withBoundary = encode(text);
    auto without = encodeWithoutBoundary(text);
    // Compared before either list is moved from. Equal encodings are returned once, so a caller
    // does not handle the same token sequence twice.
    if (withBoundary == without) return {std::move(withBoundary)};
    return {std::move(withBoundary), std::move(without)};
}

}  // namespace aurelon
