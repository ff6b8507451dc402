#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "aurelon/diarizer/sortformer/SortformerTypes.h"
#include "aurelon/diarizer/timeline/Diarizer.h"
#include "aurelon/diarizer/timeline/DiarizerTimelineConfig.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {

class SortformerModels;

// The streaming end-to-end neural diarizer. Audio arrives in pieces at any rate; it becomes 128-band
// log-mel frames as it arrives, the frames are cut into chunks (a core of chunkLen encoder frames with
// left and right context), and each chunk runs through the Sortformer model together with the
// session's speaker cache and FIFO. The core frames' speaker probabilities go to the timeline as
// final, the right context's as a provisional tail that the next chunk replaces. Whole recordings run
// in one call, and known speakers can be enrolled by name before a session.
//
//   SortformerDiarizer diarizer(SortformerConfig::defaultConfig(), timelineConfig);
//   diarizer.initialize(SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig()));
//   while (capturing) diarizer.process(piece, 48000.0);
//   diarizer.finalizeSession();
//   auto timeline = diarizer.timeline();
//
// Every operation is serialised on the diarizer, model inference included; the timeline is shared and
// read through its own lock. Lock order: the diarizer, then its timeline, then a speaker. Progress
// callbacks run on the calling thread between chunks, with the diarizer's state lock released but the
// operation still in progress: they may read the diarizer (isAvailable, numFramesProcessed, timeline,
// state) but must not start another operation on it.
//
// The overloads with a stop token end with platform::dispatch::CancellationError before the next chunk
// once it fires; the chunks already run keep their effect on the streaming memory.
class SortformerDiarizer : public Diarizer {
public:
    // The timeline takes `timelineConfig` with its speaker count replaced by the model's.
    explicit SortformerDiarizer(
        SortformerConfig config = SortformerConfig::defaultConfig(),
        DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault());
    ~SortformerDiarizer() override;
    SortformerDiarizer(const SortformerDiarizer&) = delete;
    SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

    // Loads the model at a local path (SortformerModels::load) and starts a fresh session. Load errors
    // leave the diarizer as it was; a model whose metadata names another geometry than the
    // configuration is refused with SortformerError::configurationError.
    void initialize(const std::filesystem::path& mainModelPath,
                    std::optional<platform::coreml::MLComputeUnits> computeUnits = std::nullopt);
    // The same with models already loaded.
    void initialize(SortformerModels models);

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override;
    std::optional<double> modelFrameHz() const override;
    std::optional<std::int64_t> numSpeakers() const override;
    std::shared_ptr<DiarizerTimeline> timeline() const override;
    // A copy of the streaming memory.
    SortformerStreamingState state() const;
    const SortformerConfig& config() const;

    // Every form that takes samples refuses a NaN or infinite one with AudioConverterError::
    // conversionFailed before anything changes, as a file holding one is refused.
    // Samples at config().sampleRate, never converted.
    void addAudio(std::span<const float> samples);
    // Samples at `sourceSampleRate` (none: already at the model's rate), converted before they are
    // buffered; a rate that is not a positive finite number is SortformerError::invalidAudioData.
    // Pieces at one rate are converted as one signal, so their size does not matter; the converter's
    // last few samples follow with the next piece or with finalizeSession().
    // Audio after finalizeSession() is dropped (with one warning per session) until reset().
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::stop_token stop);
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate,
                                                  std::stop_token stop);
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;
    std::optional<DiarizerTimelineUpdate> finalizeSession(std::stop_token stop);

    // The whole recording in one pass over its mel frames. Without `keepingEnrolledSpeakers`, what an
    // enrollment built is kept only when nothing was streamed since.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback,
                                                      std::stop_token stop);
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback,
                                                      std::stop_token stop);

    // Runs a clip of one speaker, names the slot it activates most and keeps its frames in the speaker
    // cache for the session that follows. Nullptr (with a warning) when the clip is empty, shorter than
    // one chunk with its right context, silent, or lands on a named slot without permission to rename.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName) override;
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName, std::stop_token stop);

    // A new session with the same models.
    void reset() override;
    // Drops the models and the streaming memory.
    void cleanup() override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace aurelon
