#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/diarizer/LevelCodeScript.h"

// The chunked diarizer's model pair for tests, in the real bundle format and steered by the level
// codes of LevelCodeScript.h:
//
//   namespace td = testing::diarizer;
//   td::writeChunkedModelSet(models / "speaker-diarization");
//   // pyannote_segmentation.mlmodelc: "audio" [1, 1, 160000] -> "segments" [1, 589, 7]
//   // wespeaker_v2.mlmodelc: "waveform" [3, 160000] + "mask" [3, 589] -> "embedding" [3, 256]
//
// The embedding model reads each row's waveform at the centres of the 589 segmentation frames,
// scores the value against the level codes (softmax of 2000 (2 L x - L^2)), weighs the frames by
// the row's mask and returns the weighted mean of the speakers' unit directions (speakerDirection
// of OfflineModelSet.h; silence and overlap codes weigh nothing). Under a mask that covers one
// scripted speaker the row's embedding is that speaker's direction.

namespace testing::diarizer {

struct ChunkedModelSetOptions {
    SegmentationOptions segmentation = [] {
        SegmentationOptions options;
        options.batch = SegmentationOptions::Batch::fixedOne;
        return options;
    }();
    std::string embeddingOutputName = "embedding";
    // Adds work and weights of the published models' size (about 1.5 M segmentation and 6.6 M
    // embedding weights) whose contribution to the outputs is zero.
    bool realSized = false;
};

inline const std::string kChunkedSegmentationFile = "pyannote_segmentation.mlmodelc";
inline const std::string kChunkedEmbeddingFile = "wespeaker_v2.mlmodelc";

void writeWespeakerModel(const std::filesystem::path& bundle, const ChunkedModelSetOptions& options = {});
// Writes both bundles into `folder`; returns their paths (segmentation, embedding).
std::vector<std::filesystem::path> writeChunkedModelSet(const std::filesystem::path& folder,
                                                        const ChunkedModelSetOptions& options = {});

}  // namespace testing::diarizer
