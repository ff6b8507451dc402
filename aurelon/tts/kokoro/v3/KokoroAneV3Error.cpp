/*
 * Each named factory fixes the kind and hands its text to the one private constructor, so callers
 * cannot pair them freely.
 */
#include "aurelon/tts/kokoro/v3/KokoroAneV3Error.h"

#include <utility>

namespace aurelon {

// Bases initialise before members, so Error reads the message while it is still intact; only then
// does message_ take it over.
KokoroAneV3Error::KokoroAneV3Error(Kind kind, std::string message)
    : Error(message), kind_(kind), message_(std::move(message)) {}

KokoroAneV3Error KokoroAneV3Error::invalidInput(std::string message) {
    return KokoroAneV3Error(Kind::invalidInput, std::move(message));
}

KokoroAneV3Error KokoroAneV3Error::missingOutput(std::string name) {
    return KokoroAneV3Error(Kind::missingOutput, std::move(name));
}

// The folded generator also throws this for a bucket that Geometry::forBucket rejects, before
// loading anything.
KokoroAneV3Error KokoroAneV3Error::missingModel(std::string name) {
    return KokoroAneV3Error(Kind::missingModel, std::move(name));
}

}  // namespace aurelon
