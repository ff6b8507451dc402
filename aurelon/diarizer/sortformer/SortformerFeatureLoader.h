#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "aurelon/shared/download/ModelNames.h"

namespace aurelon {

// The mel features of a whole recording, handed out chunk by chunk with as much left and right
// context as the recording offers. Lengths are in mel frames; features are frame-major with
// melFeatures values per frame. Chunks are not padded: the model's input array pads them.
struct SortformerFeatureLoader {
    struct Chunk {
        std::vector<float> chunkFeatures;
        std::int64_t chunkLength = 0;  // frames in chunkFeatures
        std::int64_t leftOffset = 0;   // left-context frames before the core
        std::int64_t rightOffset = 0;  // right-context frames after the core
    };

    std::int64_t numChunks = 0;  // ceil(featLength / chunkLen)
    std::int64_t lc = 0;         // left context
    std::int64_t rc = 0;         // right context
    std::int64_t chunkLen = 0;   // core length
    std::int64_t melFeatures = 0;
    std::vector<float> featSeq;
    std::int64_t featLength = 0;     // frames computed
    std::int64_t featSeqLength = 0;  // frames featSeq holds
    std::int64_t startFeat = 0;      // first core frame of the next chunk
    std::int64_t endFeat = 0;        // end of the last chunk's core

    // Computes the centre-padded log-mel features of all of `audio` (16 kHz mono) at once.
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

    // The next chunk, or none once the recording is exhausted.
    std::optional<Chunk> next();
};

}  // namespace aurelon
