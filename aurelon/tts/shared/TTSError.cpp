/*
 * Builds an error's message from its kind and carried text once, at construction, so what() and
 * errorDescription() return the same finished string.
 */
#include "aurelon/tts/shared/TTSError.h"

namespace aurelon {
namespace {

std::string describe(TTSError::Kind kind, const std::string& text) {
    switch (kind) {
        case TTSError::Kind::downloadFailed:
            return "Download failed: " + text;
        case TTSError::Kind::corruptedModel:
            return "Model " + text + " is corrupted";
        case TTSError::Kind::modelNotFound:
            return "Model " + text + " not found";
        case TTSError::Kind::processingFailed:
            return "Processing failed: " + text;
    }
    return "Processing failed: " + text;
}

}  // namespace

// The base is initialised first, so describe reads the text before it is moved into text_.
TTSError::TTSError(Kind kind, std::string text)
    : Error(describe(kind, text)), kind_(kind), text_(std::move(text)) {}

}  // namespace aurelon
