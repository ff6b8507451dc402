/*
 * Builds the text that what() reports for each kind of diarizer error. Only processingFailed puts
 * the given message into that text.
 */
#include "aurelon/diarizer/core/DiarizerError.h"

namespace aurelon {

// The base class is initialized before the members, so describe() reads the message while it is
// still whole; only then is it moved into message_.
DiarizerError::DiarizerError(Kind kind, std::string message)
    : Error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

std::string DiarizerError::describe(Kind kind, const std::string& message) {
    switch (kind) {
        case Kind::processingFailed:
            return "Processing failed: " + message;
        case Kind::notInitialized:
            return "Diarization system not initialized. Call initialize() first.";
        case Kind::modelDownloadFailed:
            return "Failed to download required models.";
        case Kind::modelCompilationFailed:
            return "Failed to compile CoreML models.";
        case Kind::embeddingExtractionFailed:
            return "Failed to extract speaker embedding from audio.";
        case Kind::invalidAudioData:
            return "Invalid audio data provided.";
        case Kind::memoryAllocationFailed:
            return "Failed to allocate ANE-aligned memory.";
        case Kind::invalidArrayBounds:
            return "Array bounds exceeded for zero-copy view.";
    }
    // The switch covers each enumerator, so only a value cast from outside the enum gets here.
    return message;
}

}  // namespace aurelon
