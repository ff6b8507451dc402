#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "aurelon/diarizer/offline/core/OfflineDiarizationTypes.h"
#include "aurelon/diarizer/offline/core/OfflineDiarizerConfig.h"
#include "aurelon/shared/AppLogger.h"
#include "platform/foundation/Signposter.h"

namespace platform::coreml {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

class ANEMemoryOptimizer;
class AudioSampleSource;

// Runs the powerset segmentation model over a whole recording in overlapping windows (10 s every 2 s
// by default) and turns each frame's class scores into log-probabilities and a hard activity mask
// for three local speakers. Each window goes to the chunk handler as soon as it is complete, so the
// embedding extraction can start before segmentation ends; all windows come back together at the
// end. One processor serves one run at a time (its pooled input arrays are not locked).
class OfflineSegmentationProcessor {
public:
    using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

    // Where a run spent its time, in seconds.
    struct Timings {
        double audioPreparation = 0;  // filling the model inputs
        double prediction = 0;        // the batch predictions
        std::int64_t windows = 0;     // windows read from the model's output
    };

    OfflineSegmentationProcessor();

    // The segmentation of `audioSource` in windows of config.samplesPerWindow() samples every
    // config.samplesPerStep(); `config` must have passed validate(). The handler is called on this
    // thread, once per window in order, until it answers stop. Throws noSpeechDetected for an empty
    // source, processingFailed for a model output it cannot read, CancellationError when `stop`
    // fires, and the errors of the source and the model unchanged.
    SegmentationOutput process(const AudioSampleSource& audioSource,
                               const platform::coreml::MLModel& segmentationModel,
                               const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {},
                               std::stop_token stop = {}, Timings* timings = nullptr) const;

    // Class index to active local speakers: none, 0, 1, 2, {0,1}, {0,2}, {1,2}, {0,1,2}.
    static const std::vector<std::vector<int>>& powerset();

    // The frame's winning class: the first largest score (NaN never wins; no winner gives 0).
    static std::size_t winningClass(std::span<const float> scores);
    // The output read as scores: "segments", else "log_probs", else the first (by name) that holds an
    // array; processingFailed listing the outputs when none does.
    static std::shared_ptr<platform::coreml::MLMultiArray> segmentationArray(
        const platform::coreml::MLFeatureProvider& output);

    const ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }

private:
    AppLogger logger_;
    platform::foundation::Signposter signposter_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace aurelon
