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
    // A waveform and a mask array, with what is known of their contents.
    struct Inputs {
        std::shared_ptr<platform::coreml::MLMultiArray> waveform, mask;
        std::shared_ptr<platform::coreml::MLMultiArray> firstRow;  // row 0 of waveform, made once
        std::int64_t waveformExtent = 0;  // waveform values from here on are zero (new arrays are)
    };

public:
    static constexpr std::int64_t windowSamples = 160000;
    static constexpr std::int64_t embeddingDimension = 256;

    // The model inputs of one call, holding its audio: taken from the extractor's pool by
    // prepareAudio and given back when this goes away, which must happen before the extractor goes.
    // Used by one thread at a time.
    class PreparedAudio {
    public:
        PreparedAudio(PreparedAudio&& other) noexcept;
        PreparedAudio& operator=(PreparedAudio&&) = delete;
        ~PreparedAudio();

        // Row 0 of the waveform as an array of shape [1, 1, 160000] over the same storage. With a
        // padded length of at least 160,000 samples it holds the audio's first 160,000 samples
        // followed by zeros: the segmentation input of the same chunk, which may read it as it is.
        const std::shared_ptr<platform::coreml::MLMultiArray>& firstRow() const { return inputs_.firstRow; }
        // The whole "waveform" input, [3, 160000].
        const std::shared_ptr<platform::coreml::MLMultiArray>& waveform() const { return inputs_.waveform; }

    private:
        friend class EmbeddingExtractor;
        PreparedAudio(const EmbeddingExtractor& owner, Inputs inputs, std::int64_t length);

        const EmbeddingExtractor* owner_;
        Inputs inputs_;
        std::int64_t length_;  // samples of audio and padding
    };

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

    // The waveform of `audio` followed by silence up to `paddedLength` samples, filled once for the
    // getEmbeddings call below (and whoever else reads firstRow() before it).
    PreparedAudio prepareAudio(std::span<const float> audio, std::int64_t paddedLength) const;
    // getEmbeddings over prepared audio: only the mask array is written.
    std::vector<std::vector<float>> getEmbeddings(PreparedAudio& audio,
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
    Inputs acquireInputs() const;
    void releaseInputs(Inputs inputs) const;

    std::shared_ptr<platform::coreml::MLModel> wespeakerModel_;
    AppLogger logger_;
    std::unique_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    mutable std::mutex poolMutex_;
    mutable std::vector<Inputs> idleInputs_;
};

}  // namespace aurelon
