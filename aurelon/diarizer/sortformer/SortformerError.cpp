/*
 * Builds the message text once, when the error is constructed, by mapping its kind to a fixed
 * sentence and appending the detail for the kinds that use one.
 */
#include "aurelon/diarizer/sortformer/SortformerError.h"

namespace aurelon {

// The base class is initialized first, so describe reads detail before it is moved into the
// member.
SortformerError::SortformerError(Kind kind, std::string detail)
    : Error(describe(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

std::string SortformerError::describe(Kind kind, const std::string& detail) {
    switch (kind) {
        case Kind::modelLoadFailed:
            return "Failed to load Sortformer model: " + detail;
        case Kind::preprocessorFailed:
            return "Preprocessor failed: " + detail;
        case Kind::inferenceFailed:
            return "Inference failed: " + detail;
        case Kind::invalidState:
            return "Invalid state: " + detail;
        case Kind::configurationError:
            return "Configuration error: " + detail;
        case Kind::insufficientChunkLength:
            return "Insufficient chunk length: " + detail;
        case Kind::insufficientPredsLength:
            return "Insufficient preds length: " + detail;
        // Detail is ignored here and for invalidAudioData.
        case Kind::notInitialized:
            return "Sortformer diarizer not initialized. Call initialize() first.";
        case Kind::invalidAudioData:
            return "Invalid audio data provided.";
    }
    // Reached only by a value outside the enumerators; having no default lets compilers warn about
    // an unhandled new kind.
    return "Sortformer error";
}

}  // namespace aurelon
