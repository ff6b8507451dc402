/*
 * Turns a call size into its sample and hop counts, and builds an error's fixed message from its
 * kind. The constructor hands that message to the Error base and keeps the parts for the
 * accessors.
 */
#include "aurelon/enhancement/hushline/HushlineTypes.h"

namespace aurelon {

std::int64_t samplesPerCall(HushlineChunk chunk) {
    return chunk == HushlineChunk::realtime16ms ? 256 : 4096;
}

std::int64_t framesPerCall(HushlineChunk chunk) {
    return chunk == HushlineChunk::realtime16ms ? 1 : 16;
}

// The base is initialised before the members, so describe reads detail before it is moved into
// detail_.
HushlineError::HushlineError(Kind kind, std::string detail, std::int64_t mic, std::int64_t reference)
    : Error(describe(kind, detail, mic, reference)),
      kind_(kind),
      detail_(std::move(detail)),
      mic_(mic),
      reference_(reference) {}

// std::to_string writes integers in plain decimal whatever the locale.
std::string HushlineError::describe(Kind kind, const std::string& detail, std::int64_t mic,
                                    std::int64_t reference) {
    switch (kind) {
        case Kind::modelLoadingFailed:
            return "Failed to load HushlineVQE model: " + detail;
        case Kind::lengthMismatch:
            return "HushlineVQE mic (" + std::to_string(mic) + ") and reference (" +
                   std::to_string(reference) + ") sample counts differ";
        case Kind::modelProcessingFailed:
            return "HushlineVQE processing failed: " + detail;
        case Kind::notInitialized:
            return "HushlineVQE not initialized";
    }
    // Reached only by a value outside the four enumerators.
    return detail;
}

}  // namespace aurelon
