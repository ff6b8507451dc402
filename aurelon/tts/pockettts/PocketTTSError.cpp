/*
 * Builds the message for the error's kind once, at construction, and keeps the raw text beside it.
 */
#include "aurelon/tts/pockettts/PocketTTSError.h"

namespace aurelon {

PocketTTSError::PocketTTSError(Kind kind, std::string text)
    : Error(describe(kind, text)), kind_(kind), text_(std::move(text)) {}

std::string PocketTTSError::describe(Kind kind, const std::string& text) {
    switch (kind) {
        case Kind::downloadFailed:
            return "Download failed: " + text;
        case Kind::corruptedModel:
            return "Model " + text + " is corrupted";
        case Kind::modelNotFound:
            return "Model " + text + " not found";
        case Kind::processingFailed:
            return "Processing failed: " + text;
    }
    // Reached only by a value outside the four enumerators; without it, such a value would run off
    // the function's end.
    return "Processing failed: " + text;
}

}  // namespace aurelon
