#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>

#include "aurelon/diarizer/sortformer/offline/OfflineSortformerModels.h"
#include "aurelon/diarizer/timeline/DiarizerTimeline.h"
#include "aurelon/diarizer/timeline/DiarizerTimelineConfig.h"
#include "aurelon/shared/AppLogger.h"

namespace aurelon {

class AudioMelSpectrogram;

// Diarizes a complete recording with the non-streaming Sortformer model: the mel spectrogram of the
// whole recording once, the model on overlapping windows of 384 output frames, each window's speaker
// columns brought into the order of the windows before it (SortformerSpeakerStitcher), the frames
// several windows share averaged, and one complete, finalized timeline per run.
//
//   OfflineSortformerDiarizer diarizer;
//   diarizer.initializeFromHuggingFace();
//   auto timeline = diarizer.processComplete(samples, 44100.0);
//
// One run at a time: the lock is held for the whole of a run. Runs are independent.
class OfflineSortformerDiarizer {
public:
    // Without a timeline configuration: thresholds 0.5, no padding or minimum durations, 4 slots of
    // 80 ms.
    explicit OfflineSortformerDiarizer(
        OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1(),
        std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    ~OfflineSortformerDiarizer();
    OfflineSortformerDiarizer(const OfflineSortformerDiarizer&) = delete;
    OfflineSortformerDiarizer& operator=(const OfflineSortformerDiarizer&) = delete;

    void initialize(const std::filesystem::path& modelPath,
                    platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::all);
    void initializeFromHuggingFace(
        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::all,
        const DownloadProgressHandler& progressHandler = {},
        const DownloadConfig& downloadConfig = DownloadConfig::defaultConfig(), std::stop_token stop = {});
    // Replaces any models.
    void initialize(OfflineSortformerModels models);
    bool isAvailable() const;

    const OfflineSortformerConfig& config() const { return config_; }
    const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }

    // A new timeline for the recording (resampled from `sourceSampleRate` when that is given and not
    // 16 kHz; SortformerError::invalidAudioData for a rate that is not a positive finite number). Empty
    // audio gives an empty timeline. SortformerError::notInitialized without models.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt,
                                                      std::stop_token stop = {});
    // The file read and converted to mono 16 kHz first.
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      std::stop_token stop = {});

private:
    std::shared_ptr<DiarizerTimeline> processLocked(std::span<const float> samples,
                                                    const std::stop_token& stop);

    AppLogger logger_;
    OfflineSortformerConfig config_;
    DiarizerTimelineConfig timelineConfig_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    mutable std::mutex lock_;
    std::optional<OfflineSortformerModels> models_;
};

}  // namespace aurelon
