#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "aurelon/diarizer/offline/core/OfflineDiarizationTypes.h"

namespace aurelon {

class AudioSampleSource;

// Everything clustering needs of a recording: the segmentation of every window and one embedding
// per window and local speaker, with the stage times. May be kept and clustered more than once; the
// source stays readable so clustering can embed spans of it again.
struct PreparedDiarization {
    std::shared_ptr<const AudioSampleSource> audioSource;
    SegmentationOutput segmentation;
    std::vector<TimedEmbedding> timedEmbeddings;  // in the order the extraction returned them
    double audioLoadingSeconds = 0;               // as the caller reported it
    double segmentationSeconds = 0;               // wall time of the segmentation worker
    double embeddingExtractionSeconds = 0;        // wall time of the embedding worker
    double prepareWallSeconds = 0;                // once configuration and models were ready

    std::int64_t embeddingCount() const { return static_cast<std::int64_t>(timedEmbeddings.size()); }
    std::int64_t segmentationChunkCount() const { return segmentation.numChunks; }
};

}  // namespace aurelon
