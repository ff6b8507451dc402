#pragma once

// The inside of SortformerDiarizer, shared by its two source files. Every member is guarded by
// `stateLock`; an operation holds `operationLock` from start to end and `stateLock` throughout except
// around progress callbacks.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "aurelon/diarizer/sortformer/SortformerDiarizer.h"
#include "aurelon/diarizer/sortformer/SortformerModels.h"
#include "aurelon/diarizer/sortformer/SortformerStateUpdater.h"
#include "aurelon/diarizer/sortformer/SortformerTypes.h"
#include "aurelon/diarizer/timeline/DiarizerChunkResult.h"
#include "aurelon/diarizer/timeline/DiarizerTimeline.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioMelSpectrogram.h"
#include "aurelon/shared/StreamingResampler.h"

namespace aurelon {

struct SortformerDiarizer::Impl {
    struct ChunkFeatures {
        std::vector<float> mel;
        std::int64_t melLength = 0;
        std::int64_t leftOffset = 0;
        std::int64_t rightOffset = 0;
    };

    Impl(SortformerConfig config, DiarizerTimelineConfig timelineConfig);

    mutable std::mutex operationLock;
    mutable std::mutex stateLock;

    std::shared_ptr<DiarizerTimeline> timeline;
    SortformerStreamingState state;
    std::int64_t numFramesProcessed = 0;
    std::int64_t realSamplesReceived = 0;
    bool finalized = false;
    const SortformerConfig config;
    AppLogger logger;
    SortformerStateUpdater stateUpdater;
    std::optional<SortformerModels> models;
    AudioMelSpectrogram melSpectrogram;
    std::vector<float> audioBuffer;  // samples the mel front end has not consumed yet
    float lastAudioSample = 0;
    std::int64_t melFramesEmitted = 0;
    bool melInputExhausted = false;
    bool warnedDroppedAudio = false;
    // Mel frames waiting to be cut into chunks; the first featureHead frames are no longer needed and
    // are compacted away once they outnumber the rest.
    std::vector<float> featureBuffer;
    std::int64_t featureHead = 0;
    std::int64_t startFeat = 0;  // next chunk's core, counted from featureHead
    std::int64_t diarizerChunkIndex = 0;
    // Streamed audio at another rate goes through one converter that is never reset while the rate
    // stays, so pieces of any size add up to one conversion of the whole; its tail is delivered when
    // the rate changes or the session ends, and it is dropped with the mel stream.
    std::unique_ptr<StreamingResampler> resampler;  // made when first needed

    // Converts to the model's rate when a different source rate is given (before any lock): audio
    // that is a whole in itself.
    std::vector<float> convert(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
    // The same for a piece of the stream, continuing the pieces before it.
    std::vector<float> resampleLocked(std::span<const float> samples, std::optional<double> sourceSampleRate);
    // A streamed piece checked and brought to the model's rate, ready for the intake (which drops it
    // after the session end, so it is then left as it is).
    std::vector<float> streamPieceLocked(std::span<const float> samples,
                                         std::optional<double> sourceSampleRate);
    // Appends the resampler's tail to `out` and ends its stream.
    void flushResamplerLocked(std::vector<float>& out);
    void checkModelGeometry(const SortformerModels& candidate) const;
    void install(SortformerModels candidate);

    void resetMelStreamLocked();
    void resetBuffersLocked(bool keepingSpeakers);
    // Buffers the samples and emits their mel frames; false (and the first time a warning) when the
    // session was finalized.
    bool intakeLocked(std::span<const float> samples);
    void preprocessAudioToFeaturesLocked();
    void padAndEmitRemainingMelLocked();
    void emitMelFramesLocked(std::int64_t count);
    std::int64_t liveFeatureFrames() const;
    std::optional<ChunkFeatures> getNextChunkFeaturesLocked(bool isFinal);
    // Every chunk available, in one result. With `failure`, an error after at least one chunk ran is
    // stored there and the chunks already run are returned, for the caller to hand to the timeline
    // before rethrowing; otherwise (or when no chunk ran) the error propagates.
    std::optional<DiarizerChunkResult> makeStreamingChunkLocked(bool isFinal, const std::stop_token& stop,
                                                                std::exception_ptr* failure = nullptr);
    // One model step and state update for a chunk of mel frames.
    StreamingUpdateResult runChunkLocked(std::span<const float> mel, std::int64_t melLength,
                                         std::int64_t leftOffset, std::int64_t rightOffset);
    std::optional<DiarizerTimelineUpdate> streamingStepLocked(const std::stop_token& stop);
};

}  // namespace aurelon
