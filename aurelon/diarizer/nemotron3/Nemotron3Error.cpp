/*
 * Builds the text of a diarizer error from a prefix chosen by its kind and the caller's message.
 */
#include "aurelon/diarizer/nemotron3/Nemotron3Error.h"

namespace aurelon {

// The base is initialised first, so describe() must be static and reads `message` before it is
// moved into message_.
Nemotron3Error::Nemotron3Error(Kind kind, std::string message)
    : Error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

std::string Nemotron3Error::describe(Kind kind, const std::string& message) {
    switch (kind) {
        case Kind::modelLoadFailed:
            return "Failed to load Nemotron 3 diarization model: " + message;
        case Kind::inferenceFailed:
            return "Nemotron 3 diarization inference failed: " + message;
        case Kind::invalidState:
            return "Invalid Nemotron 3 diarization state: " + message;
    }
    // Reached only by a value outside the enumerators.
    return "Nemotron 3 diarization error: " + message;
}

}  // namespace aurelon
