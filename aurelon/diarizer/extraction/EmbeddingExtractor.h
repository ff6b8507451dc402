#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "aurelon/shared/AppLogger.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

class ANEMemoryOptimizer;

// Turns 10 s of 16 kHz audio and one frame mask per local speaker into one 256-value speaker
// embedding per mask, running the embedding model once per mask ("waveform" [3, 160000], "mask"
// [3, F] -> "embedding", row 0). Shorter audio is repeated to fill the 10 s and its mask repeated
// to line up. Calls may run on several threads: each takes its own pair of input arrays.
class EmbeddingExtractor {
public:
    static constexpr std::int64_t windowSamples = 160000;
    static constexpr std::int64_t embeddingDimension = 256;

    explicit EmbeddingExtractor(std::shared_ptr<platform::coreml::MLModel> embeddingModel);
    ~EmbeddingExtractor();
    EmbeddingExtractor(const EmbeddingExtractor&) = delete;
    EmbeddingExtractor& operator=(const EmbeddingExtractor&) = delete;

    // One embedding per mask, in mask order. A mask whose sum is below minActivityThreshold gets
    // 256 zeros without a model run, and so does a run whose output lacks "embedding". Masks of
    // unequal length, or an output of fewer than 256 values, are processingFailed; prediction and
    // allocation errors pass through unchanged.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold) const;
    // The same for `audio` followed by silence up to `paddedLength` samples (a short last chunk),
    // without a padded copy of it. With `predictionSeconds`, the wall time spent inside the model's
    // predictions is added to it.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio, std::int64_t paddedLength,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold,
                                                  double* predictionSeconds = nullptr) const;

    const std::shared_ptr<platform::coreml::MLModel>& model() const { return wespeakerModel_; }

    // The first filled audio rows: min(n, 480,000) samples from the start, and audio shorter than
    // 160,000 samples repeated until row 0 is full. `waveform` holds 3 x 160,000 values.
    static void fillWaveformBuffer(std::span<const float> audio, std::span<float> waveform);
    // The same for `audio` followed by zeros up to `length` samples, into a waveform in which every
    // value from `extent` on is known to be zero: only what the new contents do not cover is cleared,
    // not the whole 480,000 values. Returns the new extent.
    static std::int64_t fillWaveformBuffer(std::span<const float> audio, std::int64_t length,
                                           std::span<float> waveform, std::int64_t extent);
    // Mask frames the real audio spans: min(F, round-half-up(F n / 160,000)).
    static std::int64_t maskFrames(std::int64_t frameCount, std::int64_t sampleCount);

private:
    struct Inputs {
        std::shared_ptr<platform::coreml::MLMultiArray> waveform, mask;
        std::int64_t waveformExtent = 0;  // waveform values from here on are zero (new arrays are)
    };
    Inputs acquireInputs(std::int64_t frames) const;
    void releaseInputs(Inputs inputs) const;

    std::shared_ptr<platform::coreml::MLModel> wespeakerModel_;
    AppLogger logger_;
    std::unique_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    mutable std::mutex poolMutex_;
    mutable std::vector<Inputs> idleInputs_;
};

}  // namespace aurelon
