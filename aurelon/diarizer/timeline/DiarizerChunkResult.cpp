/*
 * Reads single probabilities out of a chunk's two blocks: both methods hand their own block and
 * frame count to one shared, bounds-checked lookup.
 */
#include "aurelon/diarizer/timeline/DiarizerChunkResult.h"

namespace aurelon {

namespace {

float lookUp(const std::vector<float>& block, std::int64_t frameCount, std::int64_t speaker,
             std::int64_t frame, std::int64_t numSpeakers) {
    // The speaker check can't be left to the size check below: with 4 speakers, slot 4 of frame 0
    // would give index 4, which is slot 0 of frame 1.
    if (speaker < 0 || frame < 0 || frame >= frameCount || speaker >= numSpeakers) return 0;
    const auto index = static_cast<std::size_t>(frame * numSpeakers + speaker);
    // A count that claims more frames than the block holds must not read past it.
    return index < block.size() ? block[index] : 0;
}

}  // namespace

float DiarizerChunkResult::probability(std::int64_t speaker, std::int64_t frame,
                                       std::int64_t numSpeakers) const {
    return lookUp(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
}

float DiarizerChunkResult::tentativeProbability(std::int64_t speaker, std::int64_t frame,
                                                std::int64_t numSpeakers) const {
    return lookUp(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

}  // namespace aurelon
