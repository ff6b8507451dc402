/*
 * Builds the errors of finding, downloading and loading models through named factories, each of
 * which fixes the kind, the bare detail and the full sentence handed to Error. The private
 * constructor keeps kind and wording paired, so handlers can branch on kind() and need not parse
 * the text.
 */
#pragma once

#include <filesystem>
#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// Failures of finding, downloading and loading a model set.
class AsrModelsError : public Error {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    // The location appears only in the sentence; detail() returns the name alone.
    static AsrModelsError modelNotFound(const std::string& name, const std::filesystem::path& location) {
        return AsrModelsError(Kind::modelNotFound, name,
                              "ASR model '" + name + "' not found at: " + location.string());
    }
    static AsrModelsError downloadFailed(const std::string& message) {
        return AsrModelsError(Kind::downloadFailed, message, "Failed to download ASR models: " + message);
    }
    // With "x", detail() is "x" and the sentence reads "Failed to load ASR models: x".
    static AsrModelsError loadingFailed(const std::string& message) {
        return AsrModelsError(Kind::loadingFailed, message, "Failed to load ASR models: " + message);
    }
    static AsrModelsError modelCompilationFailed(const std::string& message) {
        return AsrModelsError(Kind::modelCompilationFailed, message,
                              "Failed to compile ASR models: " + message +
                                  ". Try deleting the models and re-downloading.");
    }

    Kind kind() const noexcept { return kind_; }
    // The model name of modelNotFound, else the message.
    const std::string& detail() const noexcept { return detail_; }

private:
    AsrModelsError(Kind kind, std::string detail, const std::string& description)
        : Error(description), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace aurelon
