/*
 * Builds and empties the streaming memory, reserving on construction so later appends within that
 * bound need no reallocation.
 */
#include "aurelon/diarizer/sortformer/SortformerTypes.h"

namespace aurelon {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(config.preEncoderDims), 0.0f) {
    spkcache.reserve(
        static_cast<std::size_t>((config.spkcacheLen + config.spkcacheUpdatePeriod) * config.preEncoderDims));
    fifo.reserve(static_cast<std::size_t>((config.fifoLen + config.chunkLen) * config.preEncoderDims));
}

void SortformerStreamingState::cleanup() {
    spkcache.clear();
    fifo.clear();
    // A cleaned state therefore compares unequal to a newly constructed one whenever
    // preEncoderDims is above zero.
    meanSilenceEmbedding.clear();
    spkcacheLength = 0;
    fifoLength = 0;
    silenceFrameCount = 0;
    spkcachePreds.reset();
    fifoPreds.reset();
}

}  // namespace aurelon
