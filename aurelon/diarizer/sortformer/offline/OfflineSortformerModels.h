#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

class ANEMemoryOptimizer;

// The fixed settings of the whole-file Sortformer: windows of 384 output frames (3,072 mel frames,
// 30.72 s) of which `overlapOutputFrames` are shared by consecutive windows. Only the precision and
// the overlap vary; the rest describes the published model.
struct OfflineSortformerConfig {
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    static constexpr std::int64_t windowOutputFrames = 384;
    static constexpr std::int64_t subsamplingFactor = 8;
    static constexpr std::int64_t numSpeakers = 4;
    static constexpr std::int64_t melFeatures = 128;
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t melWindow = 400;
    static constexpr std::int64_t melStride = 160;
    std::int64_t overlapOutputFrames = 100;

    OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision precision,
                            std::int64_t overlapOutputFrames)
        : precision(precision), overlapOutputFrames(overlapOutputFrames) {}
    // fp16 weights, 100 frames (8 s) of overlap.
    static const OfflineSortformerConfig& offlineV2_1();

    // 0.08 s per output frame, in single precision.
    float frameDurationSeconds() const {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) /
               static_cast<float>(sampleRate);
    }
    static constexpr std::int64_t windowMelFrames() { return windowOutputFrames * subsamplingFactor; }

    bool operator==(const OfflineSortformerConfig&) const = default;
};

// The non-streaming Sortformer model and its two reusable input arrays: "mel" [1, 128, 3072] (band-
// major log-mel of one window) and "mel_length" [1] (valid mel frames); the output "speaker_preds"
// holds 384 frames of 4 speaker probabilities, frame-major. A value: copies share the model and the
// arrays, so one set runs one window at a time (the diarizer's lock sees to that).
class OfflineSortformerModels {
public:
    // Throws ANEMemoryError when an array cannot be made.
    OfflineSortformerModels(OfflineSortformerConfig config, std::shared_ptr<platform::coreml::MLModel> main,
                            double compilationDuration);

    // A compiled bundle (.mlmodelc) is loaded as it is, anything else compiled first.
    static OfflineSortformerModels load(
        const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::all);
    // The precision's "SortformerOffline_v2.1" bundle from the models directory (by default
    // <application support>/Aurelon/Models), downloaded from the Sortformer repository when needed;
    // a first failure the cache may be to blame for deletes the bundle and loads it once more.
    static OfflineSortformerModels loadFromHuggingFace(
        const OfflineSortformerConfig& config,
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::all,
        const DownloadProgressHandler& progressHandler = {},
        const DownloadConfig& downloadConfig = DownloadConfig::defaultConfig(), std::stop_token stop = {});

    // One window: the first min(validMelFrames, 3072) frames of `melTimeMajor` (frame-major, 128 values
    // per frame) go into the band-major input, the rest of it is zero. Returns "speaker_preds";
    // SortformerError::inferenceFailed("Missing speaker_preds") without it.
    std::vector<float> runOffline(std::span<const float> melTimeMajor, std::int64_t validMelFrames);

    const std::shared_ptr<platform::coreml::MLModel>& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; }
    const OfflineSortformerConfig& config() const { return config_; }
    const std::shared_ptr<ANEMemoryOptimizer>& memoryOptimizer() const { return memoryOptimizer_; }
    const std::shared_ptr<platform::coreml::MLMultiArray>& melArray() const { return melArray_; }
    const std::shared_ptr<platform::coreml::MLMultiArray>& melLengthArray() const { return melLengthArray_; }

private:
    std::shared_ptr<platform::coreml::MLModel> mainModel_;
    double compilationDuration_ = 0;
    OfflineSortformerConfig config_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<platform::coreml::MLMultiArray> melArray_;
    std::shared_ptr<platform::coreml::MLMultiArray> melLengthArray_;
};

}  // namespace aurelon
