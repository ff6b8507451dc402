/*
 * Turns a failure case and its message into one text that the base error receives, while the case
 * and the bare message stay readable on their own.
 */
#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"

namespace aurelon {

// The base is initialised before message_, so describe reads the message before it is moved from.
OfflineDiarizationError::OfflineDiarizationError(Kind kind, std::string message)
    : Error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

std::string OfflineDiarizationError::describe(Kind kind, const std::string& message) {
    switch (kind) {
        case Kind::modelNotLoaded:
            return "Model not loaded: " + message;
        case Kind::invalidConfiguration:
            return "Invalid configuration: " + message;
        case Kind::invalidBatchSize:
            return "Invalid batch size: " + message;
        case Kind::processingFailed:
            return "Processing failed: " + message;
        case Kind::exportFailed:
            return "Failed to export data: " + message;
        case Kind::invalidSpan:
            return "Invalid span: " + message;
        case Kind::noSpeechDetected:
            return "No speech detected in audio";
    }
    // Reached only by a value outside the named cases.
    return message;
}

}  // namespace aurelon
