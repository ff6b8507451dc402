#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/vad/fsmn/FsmnVadModels.h"

namespace aurelon {

// One speech segment in milliseconds from the start of the audio.
struct FsmnVadSegment {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    bool operator==(const FsmnVadSegment&) const = default;
};

// The second voice activity detector: per-frame silence probabilities from the FSMN models, turned
// into speech segments by a fixed decision over 10 ms frames. Detections of one manager run one at a
// time; nothing is kept between them.
class FsmnVadManager {
public:
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t samplesPerFrame = 160;
    // Audio is scored in chunks of at most this many samples (3,052 frames), so a chunk's frames always
    // fit the largest bucket.
    static constexpr std::int64_t chunkSamples = 488'320;
    static constexpr std::int64_t overlapFrames = 2;
    static constexpr std::int64_t frameWidth = 400;

    explicit FsmnVadManager(FsmnVadModels models);
    // Downloads when needed, loads, and makes a manager over the models.
    static std::unique_ptr<FsmnVadManager> load(
        const DownloadProgressHandler& progressHandler = {},
        const DownloadConfig& config = DownloadConfig::defaultConfig(), std::stop_token stop = {});

    const FsmnVadModels& models() const { return models_; }

    // Speech segments of 16 kHz mono samples, in time order. Empty audio gives none without a model call.
    std::vector<FsmnVadSegment> detect(std::span<const float> audio, std::stop_token stop = {});
    // The same for an audio file of any rate and channel count; the converter's errors pass through.
    std::vector<FsmnVadSegment> detect(const std::filesystem::path& audioURL, std::stop_token stop = {});

    // The silence probability of every 10 ms frame of the audio, chunk after chunk with the overlap
    // dropped.
    std::vector<float> silenceProbabilities(std::span<const float> audio, std::stop_token stop = {});

    // The segments the decision finds in per-frame silence probabilities.
    static std::vector<FsmnVadSegment> decide(std::span<const float> silenceProbabilities);
    // The smallest scorer input length (512, 1024, 2048, 3072 frames) that holds `frames`; none above.
    static std::optional<std::int64_t> bucketSize(std::int64_t frames);

private:
    void scoreChunk(std::span<const float> samples, std::vector<float>& probabilities);

    std::mutex mutex_;
    const FsmnVadModels models_;
};

}  // namespace aurelon
