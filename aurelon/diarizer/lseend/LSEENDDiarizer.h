#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aurelon/diarizer/timeline/Diarizer.h"
#include "aurelon/diarizer/timeline/DiarizerTimelineConfig.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {

class LSEENDFeatureProvider;
class LSEENDModel;

// The streaming diarizer on an LS-EEND model. Audio arrives in pieces at any rate and runs through
// the model in whole chunks; every output frame's speaker probabilities go to the timeline as final,
// since the model's fixed delay is absorbed by discarding its warm-up frames at the start of a stream
// and by pushing silence through at the end. Whole recordings run in one call, and a named speaker can
// be enrolled from a clip of their voice, which the model's recurrent memory keeps.
//
//   auto model = LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3,
//                                                 ModelNames::LSEEND::StepSize::step100ms);
//   LSEENDDiarizer diarizer(model);
//   while (capturing) diarizer.process(piece, 48000.0);
//   diarizer.finalizeSession();
//
// No lock of its own: one caller drives a diarizer at a time. The feature provider, the model and the
// timeline guard themselves, so the timeline may be read from other threads meanwhile.
class LSEENDDiarizer : public Diarizer {
public:
    // Without a model; the timeline has 1 slot of 0.1 s frames unless a configuration is given.
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // With a loaded model; the timeline takes the model's speaker count and frame duration. A null
    // model is LSEENDError::notInitialized, here and in initialize.
    explicit LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                            std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // Loads the variant's model for the step size (downloaded to the default models folder when
    // missing) on the CPU.
    LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                   std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    ~LSEENDDiarizer() override;
    LSEENDDiarizer(const LSEENDDiarizer&) = delete;
    LSEENDDiarizer& operator=(const LSEENDDiarizer&) = delete;

    // Loads a model and (re)initialises with it.
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
                    platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::cpuOnly,
                    const DownloadProgressHandler& progressHandler = {},
                    const DownloadConfig& config = DownloadConfig());
    // A new stream on `model`: a new feature provider (its error leaves everything as it was), the
    // stored timeline configuration with the model's frame duration and speaker count, a new timeline.
    void initialize(std::shared_ptr<LSEENDModel> model);

    bool isAvailable() const override { return isAvailable_; }
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override { return targetSampleRate_; }
    std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
    std::optional<std::int64_t> numSpeakers() const override { return numSpeakers_; }
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
    void setTimeline(std::shared_ptr<DiarizerTimeline> timeline) { timeline_ = std::move(timeline); }

    const std::shared_ptr<LSEENDModel>& model() const { return model_; }
    // The stream's feature provider (null without a model).
    LSEENDFeatureProvider* session() const { return session_.get(); }
    // Output frames of the current stream sent to the model so far.
    std::int64_t framesFedToModel() const { return framesFedToModel_; }
    bool finalized() const { return finalized_; }
    const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }

    // An empty span does nothing, even without a model; otherwise throws LSEENDError::notInitialized
    // without one.
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    // Without `keepingEnrolledSpeakers`, the speakers stay exactly when the timeline holds no segment
    // (only enrolled speakers, no results of an earlier run).
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;
    void reset() override;
    // Drops the model and the stream; the timeline and its contents stay.
    void cleanup() override;
    // Finishes the audio so far, runs the clip and names the slot it activated most (preferring slots
    // not yet named). On success the timeline is cleared except for its speakers and the model's
    // memory keeps the clip; when no slot can be named, or on any error, the stream, the model state,
    // the timeline and framesFedToModel are restored exactly.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    // Runs every ready chunk and hands the probabilities to the timeline as finalized frames. With
    // `recordFrames`, the warm-up frames follow framesFedToModel, which counts the chunks.
    std::optional<DiarizerTimelineUpdate> flush(bool recordFrames, const ProgressCallback& progressCallback);
    void requireSession() const;
    // The two ends of a whole-recording run around queuing its audio.
    void startCompleteRun(std::optional<bool> keepingEnrolledSpeakers);
    std::shared_ptr<DiarizerTimeline> finishCompleteRun(bool finalizeOnCompletion,
                                                        const ProgressCallback& progressCallback);

    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    bool isAvailable_ = false;
    std::optional<std::int64_t> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<std::int64_t> numSpeakers_;
    std::int64_t framesFedToModel_ = 0;
    DiarizerTimelineConfig timelineConfig_;
    bool finalized_ = false;
    AppLogger logger_;
};

}  // namespace aurelon
