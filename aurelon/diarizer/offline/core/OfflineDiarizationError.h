#pragma once

#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The one error every stage of whole-recording diarization throws. what() is the case's fixed text
// with the case's message appended where it carries one.
class OfflineDiarizationError : public Error {
public:
    enum class Kind {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        invalidSpan,
        noSpeechDetected,
    };

    static OfflineDiarizationError modelNotLoaded(std::string name) {
        return OfflineDiarizationError(Kind::modelNotLoaded, std::move(name));
    }
    static OfflineDiarizationError invalidConfiguration(std::string message) {
        return OfflineDiarizationError(Kind::invalidConfiguration, std::move(message));
    }
    static OfflineDiarizationError invalidBatchSize(std::string message) {
        return OfflineDiarizationError(Kind::invalidBatchSize, std::move(message));
    }
    static OfflineDiarizationError processingFailed(std::string message) {
        return OfflineDiarizationError(Kind::processingFailed, std::move(message));
    }
    static OfflineDiarizationError exportFailed(std::string message) {
        return OfflineDiarizationError(Kind::exportFailed, std::move(message));
    }
    static OfflineDiarizationError invalidSpan(std::string message) {
        return OfflineDiarizationError(Kind::invalidSpan, std::move(message));
    }
    static OfflineDiarizationError noSpeechDetected() {
        return OfflineDiarizationError(Kind::noSpeechDetected, {});
    }

    Kind kind() const noexcept { return kind_; }
    // The case's message (empty for noSpeechDetected).
    const std::string& message() const noexcept { return message_; }
    // The description text (the same as what()).
    std::string errorDescription() const { return what(); }

private:
    OfflineDiarizationError(Kind kind, std::string message);
    static std::string describe(Kind kind, const std::string& message);

    Kind kind_;
    std::string message_;
};

}  // namespace aurelon
