/*
 * Turns an error kind and its details into the message given to the base class, and keeps the
 * parts so that handlers need not parse the text.
 */
#include "aurelon/asr/parakeet/tdt/ASRError.h"

namespace aurelon {

// The base is built before the members, so describe reads the arguments before they are moved
// from.
ASRError::ASRError(Kind kind, std::string detail, std::optional<std::filesystem::path> file)
    : Error(describe(kind, detail, file)), kind_(kind), detail_(std::move(detail)), file_(std::move(file)) {}

std::string ASRError::describe(Kind kind, const std::string& detail,
                               const std::optional<std::filesystem::path>& file) {
    switch (kind) {
        case Kind::processingFailed:
            return "ASR processing failed: " + detail;
        case Kind::unsupportedPlatform:
            return detail;
        case Kind::streamingConversionFailed:
            return "Streaming audio conversion failed: " + detail;
        // Without a path, nothing stands between "at" and the colon.
        case Kind::fileAccessFailed:
            return "Failed to access audio file at " + (file ? file->string() : std::string()) + ": " + detail;
        case Kind::encoderInstantiationFailed:
            return "Encoder ANE program failed to instantiate: " + detail;
        case Kind::notInitialized:
            return "AsrManager not initialized. Call initialize() first.";
        case Kind::invalidAudioData:
            return "Invalid audio data provided. Must be at least 300ms of 16kHz audio.";
        case Kind::modelLoadFailed:
            return "Failed to load Parakeet CoreML models.";
        case Kind::modelCompilationFailed:
            return "CoreML model compilation failed after recovery attempts.";
    }
    // Reached only when no case matches, such as for a new kind that has no text yet; the bare
    // detail is then the message.
    return detail;
}

}  // namespace aurelon
