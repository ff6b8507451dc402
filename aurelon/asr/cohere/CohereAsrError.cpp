/*
 * Builds the error's message by putting the fixed text of its kind before the detail.
 */
#include "aurelon/asr/cohere/CohereAsrError.h"

namespace aurelon {

const char* CohereAsrError::prefix(Kind kind) {
    switch (kind) {
        case Kind::modelNotFound:
            return "Model not found: ";
        case Kind::encodingFailed:
            return "Encoding failed: ";
        case Kind::decodingFailed:
            return "Decoding failed: ";
        case Kind::invalidInput:
            return "Invalid input: ";
        case Kind::generationFailed:
            return "Generation failed: ";
    }
    return "";
}

// The base class is initialised before the members, so the message is joined while detail still
// holds its text; only afterwards is detail moved into detail_.
CohereAsrError::CohereAsrError(Kind kind, std::string detail)
    : Error(prefix(kind) + detail), kind_(kind), detail_(std::move(detail)) {}

}  // namespace aurelon
