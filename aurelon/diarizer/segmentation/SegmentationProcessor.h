#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "aurelon/shared/AppLogger.h"

namespace platform::coreml {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

class ANEMemoryOptimizer;

// Frame-wise activity of three local speakers, batch x frames x speakers values of 0 or 1 stored
// flat (batch-major, then frame, then speaker), so a chunk's activity is one allocation.
struct BinarizedSegments {
    std::int64_t batches = 0;
    std::int64_t frames = 0;
    std::int64_t speakers = 3;
    std::vector<float> values;

    float operator()(std::int64_t batch, std::int64_t frame, std::int64_t speaker) const {
        return values[static_cast<std::size_t>((batch * frames + frame) * speakers + speaker)];
    }
    float& operator()(std::int64_t batch, std::int64_t frame, std::int64_t speaker) {
        return values[static_cast<std::size_t>((batch * frames + frame) * speakers + speaker)];
    }
    bool operator==(const BinarizedSegments&) const = default;
};

// Runs the powerset segmentation model on one chunk of 16 kHz audio and turns each frame's seven
// class scores into the activity of three local speakers (a class stands for at most two of them).
// A processor may serve several threads: each call takes its own input array from a small pool.
class SegmentationProcessor {
public:
    static constexpr std::int64_t powersetClasses = 7;

    struct Output {
        BinarizedSegments segments;
        std::shared_ptr<platform::coreml::MLFeatureProvider> featureProvider;
        // Wall time this call spent inside the model's prediction.
        double predictionSeconds = 0;
    };

    SegmentationProcessor();
    ~SegmentationProcessor();
    SegmentationProcessor(const SegmentationProcessor&) = delete;
    SegmentationProcessor& operator=(const SegmentationProcessor&) = delete;

    // The first chunkSize samples of `audioChunk` (zero-padded to chunkSize) as "audio"
    // [1, 1, chunkSize]; the model's "segments" [batch, frames, classes] scores binarized. Throws
    // processingFailed when the output lacks "segments", has fewer than three dimensions or more than
    // seven classes; prediction and allocation errors pass through unchanged.
    Output getSegments(std::span<const float> audioChunk, const platform::coreml::MLModel& segmentationModel,
                       std::int64_t chunkSize) const;
    // The same over an "audio" input [1, 1, chunkSize] the caller has filled (for instance one shared
    // with the embedding model's waveform), handed to the model as it is.
    Output getSegments(const std::shared_ptr<platform::coreml::MLMultiArray>& audio,
                       const platform::coreml::MLModel& segmentationModel) const;

    // The local speakers of each class: none, 0, 1, 2, {0,1}, {0,2}, {1,2}.
    static const std::vector<std::vector<int>>& powerset();

    // Scores of `batches` x `frames` frames of `classes` values each, row after row, to speaker
    // activity: the speakers of each frame's first largest score. Both give the same result; the
    // first works in an aligned scratch array with the vector maximum, the second is a plain loop.
    // More than seven classes is processingFailed; a frame without scores stays silent.
    BinarizedSegments powersetConversionOptimized(std::span<const float> scores, std::int64_t batches,
                                                  std::int64_t frames, std::int64_t classes) const;
    static BinarizedSegments powersetConversionFallback(std::span<const float> scores, std::int64_t batches,
                                                        std::int64_t frames, std::int64_t classes);

private:
    std::shared_ptr<platform::coreml::MLMultiArray> acquireInput(std::int64_t chunkSize) const;
    void releaseInput(std::shared_ptr<platform::coreml::MLMultiArray> input) const;

    AppLogger logger_;
    std::unique_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    // Input arrays of finished calls, reused by the next ones.
    mutable std::mutex poolMutex_;
    mutable std::vector<std::shared_ptr<platform::coreml::MLMultiArray>> idleInputs_;
};

}  // namespace aurelon
