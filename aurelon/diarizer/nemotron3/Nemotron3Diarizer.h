#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "aurelon/diarizer/nemotron3/Nemotron3Config.h"
#include "aurelon/diarizer/nemotron3/Nemotron3FeatureChunking.h"
#include "aurelon/diarizer/nemotron3/Nemotron3Models.h"
#include "aurelon/diarizer/nemotron3/Nemotron3StateUpdater.h"
#include "aurelon/shared/AppLogger.h"

namespace aurelon {

// Runs the Nemotron 3 model over 16 kHz mono audio and gives, for every 10 ms frame, the activity
// probability of each of its 8 speaker slots: streaming (append, process what is buffered, finish)
// with per-chunk results, or a whole recording at once, where an optional speech mask skips the model
// for silent cores. No lock: one caller at a time.
class Nemotron3Diarizer {
public:
    struct PipelineProfile {
        double melSeconds = 0;
        double chunkSliceSeconds = 0;
        double inferenceSeconds = 0;
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
        double stateUpdateSeconds = 0;
        double outputAppendSeconds = 0;
        double totalSeconds = 0;
        std::int64_t chunkCount = 0;
        std::int64_t skippedChunks = 0;
    };

    struct Probabilities {
        std::vector<float> probabilities;  // frameCount x numSpeakers, frame-major
        std::int64_t frameCount = 0;
    };

    // `models` must be loaded for the same configuration.
    Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models);

    // A fresh stream: new state, empty front end; the last profile stays.
    void reset();
    // Adds samples to the stream. After finishStream() a reset() must come first:
    // Nemotron3Error::invalidState otherwise. A NaN or infinite sample is
    // AudioConverterError::conversionFailed, and the piece is not taken.
    void appendAudio(std::span<const float> samples);
    // Runs every chunk whose right context has arrived.
    std::vector<Nemotron3ChunkResult> processBufferedAudio();
    // Runs the remaining chunks (the last one shortened to the audio). Once it has succeeded, further
    // calls return nothing. When a step fails the stream stays open: the results of the chunks
    // stepped before the failure come first in the next call's result, which goes on from there.
    std::vector<Nemotron3ChunkResult> finishStream();
    // One model step on a chunk the caller cut, against the diarizer's own state.
    Nemotron3ChunkResult step(std::span<const float> chunkFeatures, std::int64_t chunkMelLength,
                              std::int64_t leftOffsetMel, std::int64_t rightOffsetMel);
    // A whole recording; the streaming state is discarded first. Mask entries are 10 ms frames;
    // entries past its end count as silent. A stop requested through `stop` ends the run between
    // chunks with platform::dispatch::CancellationError (the last profile stays). Samples holding a
    // NaN or infinity are AudioConverterError::conversionFailed, before the state is discarded.
    Probabilities processComplete(std::span<const float> samples,
                                  const std::optional<std::vector<bool>>& speechMask = std::nullopt,
                                  std::stop_token stop = {});

    // Runs of probability above `threshold` per speaker, at least `minDurationSeconds` long, by start.
    static std::vector<Nemotron3Segment> segments(std::span<const float> probabilities,
                                                  std::int64_t frameCount, std::int64_t numSpeakers,
                                                  float threshold, float frameSeconds,
                                                  float minDurationSeconds);

    const Nemotron3Config& config() const { return config_; }
    const Nemotron3StreamingState& state() const { return state_; }
    const Nemotron3StreamingFrontend& frontend() const { return frontend_; }
    std::int64_t streamedFrameCount() const { return streamedFrameCount_; }
    const PipelineProfile& lastProfile() const { return lastProfile_; }
    bool streamFinished() const { return streamFinished_; }

private:
    struct StepTimes {
        double inference = 0, inputPrep = 0, predict = 0, readback = 0, stateUpdate = 0;
    };
    Nemotron3ChunkResult runStep(std::span<const float> features, std::int64_t length,
                                 std::int64_t leftOffset, std::int64_t rightOffset, StepTimes* times);
    std::vector<Nemotron3ChunkResult> drain(bool final);

    Nemotron3Config config_;
    Nemotron3Models models_;
    Nemotron3StateUpdater updater_;
    Nemotron3StreamingState state_;
    AppLogger logger_;
    Nemotron3StreamingFrontend frontend_;
    bool streamFinished_ = false;
    std::int64_t streamedFrameCount_ = 0;
    PipelineProfile lastProfile_;
    // Results of chunks stepped by a call that then failed, handed out first by the next call.
    std::vector<Nemotron3ChunkResult> pending_;
    // The chunk whose step failed: the front end has moved past it, so the next call runs it first.
    std::optional<Nemotron3Chunk> retryChunk_;
};

}  // namespace aurelon
