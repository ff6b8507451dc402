#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "aurelon/diarizer/timeline/DiarizerSegment.h"

namespace aurelon {

// One chunk of a diarizer's output: newly finalized frames and, after them, the provisional tail.
// Both blocks are frame-major (index frame x numSpeakers + slot).
struct DiarizerChunkResult {
    DiarizerChunkResult(std::int64_t startFrame, std::vector<float> finalizedPredictions,
                        std::int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                        std::int64_t tentativeFrameCount)
        : finalizedPredictions(std::move(finalizedPredictions)),
          finalizedFrameCount(finalizedFrameCount),
          startFrame(startFrame),
          tentativePredictions(std::move(tentativePredictions)),
          tentativeFrameCount(tentativeFrameCount) {}

    std::vector<float> finalizedPredictions;
    std::int64_t finalizedFrameCount;  // must equal finalizedPredictions.size() / numSpeakers
    std::int64_t startFrame;           // absolute index of the first finalized frame
    std::vector<float> tentativePredictions;
    std::int64_t tentativeFrameCount;  // must equal tentativePredictions.size() / numSpeakers

    // Absolute index of the first tentative frame.
    std::int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }

    // Slot `speaker` at `frame`, counted from the first finalized frame; 0 for any index outside the
    // block (negative ones included).
    float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
    // The same on the tentative block, `frame` counted from the first tentative frame.
    float tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
};

// What one chunk produced: the segments that became final in it, the complete current set of
// provisional segments, and the chunk itself.
struct DiarizerTimelineUpdate {
    DiarizerTimelineUpdate(std::vector<DiarizerSegment> finalizedSegments,
                           std::vector<DiarizerSegment> tentativeSegments, DiarizerChunkResult chunkResult)
        : finalizedSegments(std::move(finalizedSegments)),
          tentativeSegments(std::move(tentativeSegments)),
          chunkResult(std::move(chunkResult)) {}

    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;
};

}  // namespace aurelon
