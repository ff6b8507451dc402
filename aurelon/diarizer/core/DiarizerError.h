#pragma once

#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The error of the chunked diarizer: its manager, its segmentation and its model set fail with it.
// Errors of the model runtime, of the model registry and of aligned-array allocation pass through
// unchanged. what() is the case's fixed description.
class DiarizerError : public Error {
public:
    enum class Kind {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    static DiarizerError processingFailed(std::string message) {
        return DiarizerError(Kind::processingFailed, std::move(message));
    }
    static DiarizerError notInitialized() { return DiarizerError(Kind::notInitialized, {}); }
    static DiarizerError modelDownloadFailed() { return DiarizerError(Kind::modelDownloadFailed, {}); }
    static DiarizerError modelCompilationFailed() { return DiarizerError(Kind::modelCompilationFailed, {}); }
    static DiarizerError embeddingExtractionFailed() {
        return DiarizerError(Kind::embeddingExtractionFailed, {});
    }
    static DiarizerError invalidAudioData() { return DiarizerError(Kind::invalidAudioData, {}); }
    static DiarizerError memoryAllocationFailed() { return DiarizerError(Kind::memoryAllocationFailed, {}); }
    static DiarizerError invalidArrayBounds() { return DiarizerError(Kind::invalidArrayBounds, {}); }

    Kind kind() const noexcept { return kind_; }
    // The message carried by processingFailed; empty for the other cases.
    const std::string& message() const noexcept { return message_; }
    // The description text (the same as what()).
    std::string errorDescription() const { return what(); }

private:
    DiarizerError(Kind kind, std::string message);
    static std::string describe(Kind kind, const std::string& message);

    Kind kind_;
    std::string message_;
};

}  // namespace aurelon
