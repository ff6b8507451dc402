/*
 * Turns a requested speaker count, or a requested range, into bounds that the available embeddings
 * can satisfy. The request is first reduced to a pair, then each end is clamped on its own, and
 * only then are the two compared, so the ordering check works on the values that will be returned.
 */
#include "aurelon/diarizer/offline/clustering/SpeakerCountConstraints.h"

#include <algorithm>
#include <string>

#include "aurelon/shared/AppLogger.h"

namespace aurelon {

namespace {

const AppLogger& constraintsLogger() {
    static const AppLogger logger("SpeakerCountConstraints");
    return logger;
}

}  // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t numEmbeddings,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
    std::int64_t hi = 0, lo = 0;
    if (numSpeakers) {
        hi = lo = *numSpeakers;
    } else {
        hi = maxSpeakers.value_or(numEmbeddings);
        lo = minSpeakers.value_or(1);
    }
    // The outer max comes last, so zero embeddings still yield 1. Asking for exactly 8 speakers
    // with 5 embeddings gives 5 for both ends.
    hi = std::max<std::int64_t>(1, std::min(hi, numEmbeddings));
    lo = std::max<std::int64_t>(1, std::min(lo, numEmbeddings));
    if (hi < lo) {
        constraintsLogger().warning("minSpeakers (" + std::to_string(lo) + ") > maxSpeakers (" +
                                    std::to_string(hi) + "); clamping minSpeakers to " + std::to_string(hi));
        lo = hi;
    }
    SpeakerCountConstraints result;
    result.minSpeakers = lo;
    result.maxSpeakers = hi;
    // This looks at the clamped bounds, so a single embedding sets numSpeakers to 1 even when no
    // count was requested.
    if (lo == hi) result.numSpeakers = lo;
    constraintsLogger().debug(
        "Resolved constraints: numSpeakers=" +
        (result.numSpeakers ? std::to_string(*result.numSpeakers) : std::string("nil")) +
        ", min=" + std::to_string(lo) + ", max=" + std::to_string(hi));
    return result;
}

}  // namespace aurelon
