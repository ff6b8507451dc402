#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/asr/paraformer/ParaformerModels.h"
#include "aurelon/asr/paraformer/ParaformerTimestamps.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadTypes.h"

namespace aurelon {

// The Paraformer recogniser: turns one stretch of 16 kHz mono audio (up to 512 feature frames, the
// rest is cut off) into Chinese text, or into timed pieces. Each call runs the preprocessor, the
// encoder and the alpha model, integrates and fires acoustic embeddings from the encoder frames, and
// reads the text off one decoder pass over all of them.
//
//   ParaformerManager manager(ParaformerModels::downloadAndLoad(ParaformerPrecision::fp16));
//   std::string text = manager.transcribe(samples);
//   for (const auto& segment : manager.transcribeWithTimestamps(samples)) ...
//
// Transcriptions of one manager run one at a time; nothing is kept between them. Several managers may
// share one model set.
class ParaformerManager {
public:
    // How many predictions of each model this manager has started, failed ones included.
    struct PredictionCounts {
        std::uint64_t preprocessor = 0;
        std::uint64_t encoder = 0;
        std::uint64_t cifAlphas = 0;
        std::uint64_t decoder = 0;
        bool operator==(const PredictionCounts&) const = default;
    };

    explicit ParaformerManager(ParaformerModels models);

    // Downloads what is missing and loads the precision's models, as
    // ParaformerModels::downloadAndLoad does.
    static std::unique_ptr<ParaformerManager> load(
        ParaformerPrecision precision, const DownloadProgressHandler& progressHandler = {},
        const DownloadConfig& config = DownloadConfig::defaultConfig(), std::stop_token stop = {});

    ParaformerManager(const ParaformerManager&) = delete;
    ParaformerManager& operator=(const ParaformerManager&) = delete;

    const ParaformerModels& models() const { return models_; }

    // The text of mono 16 kHz samples (range -1 ... 1); empty when nothing was recognised. Empty
    // audio runs no model.
    std::string transcribe(std::span<const float> audio);
    // An audio file of any rate and channel count, converted to 16 kHz mono first.
    std::string transcribe(const std::filesystem::path& audioURL);
    // The recognised pieces with their times, in time order.
    std::vector<TimestampedSegment> transcribeWithTimestamps(std::span<const float> audio);
    std::vector<TimestampedSegment> transcribeWithTimestamps(const std::filesystem::path& audioURL);

    PredictionCounts predictionCounts() const;

private:
    struct Decoded;

    // Preprocessor, encoder, alpha model, integrate-and-fire and decoder; nothing when no embedding
    // fired (the decoder then does not run).
    std::optional<Decoded> decode(std::span<const float> audio);

    mutable std::mutex mutex_;
    AppLogger logger_;
    const ParaformerModels models_;
    PredictionCounts counts_;
};

}  // namespace aurelon
