#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

class AudioMelSpectrogram;

// The unified encoders' front end: one window of 16 kHz samples becomes a log-mel matrix of a fixed
// number of frames, normalised per mel band over the frames that hold real audio (the rest are 0),
// in the encoder's two inputs "mel" [1, nMels, totalFrames] and "mel_length" [1].
//
//   auto extractor = UnifiedMelExtractor::make(config.melFeatures(), config.windowSamples());
//   auto [mel, length] = extractor.features(window, realSamples);
//
// A plain value that shares its mel engine: the engine's work buffers make one extractor (and its
// copies) usable by one thread at a time.
class UnifiedMelExtractor {
public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    struct Features {
        Array mel;     // float32 [1, nMels, totalFrames], band-major
        Array length;  // int32 [1]: the valid frames
    };

    // totalFrames = windowSamples / hopLength + 1.
    UnifiedMelExtractor(std::shared_ptr<AudioMelSpectrogram> mel, std::int64_t nMels, std::int64_t hopLength,
                        std::int64_t windowSamples);
    // The recognisers' front end: 16 kHz, 512-point transform, hop 160, symmetric Hann window of 400,
    // pre-emphasis 0.97, log floor 2^-24 added, `melFeatures` Slaney bands from 0 to 8 kHz.
    static UnifiedMelExtractor make(std::int64_t melFeatures, std::int64_t windowSamples);

    // The window (normally windowSamples long, zeros past the real audio) and the count of real
    // samples at its start. Valid frames = min(totalFrames, validCount / hopLength); under one valid
    // frame the whole matrix is 0. Allocation failures are thrown.
    Features features(std::span<const float> window, std::int64_t validCount) const;

    // In place on a frame-major matrix (frame t, band m at t x nMels + m): per band, mean and sample
    // standard deviation (+1e-5) over frames 0 ..< validFrames, accumulated in single precision;
    // those frames become (x - mean) / std, later frames 0. Fewer than one valid frame: all 0.
    static void normalizePerFeature(std::span<float> frameMajor, std::int64_t nMels,
                                    std::int64_t validFrames);

    const std::shared_ptr<AudioMelSpectrogram>& mel() const { return mel_; }
    std::int64_t nMels() const { return nMels_; }
    std::int64_t hopLength() const { return hopLength_; }
    std::int64_t windowSamples() const { return windowSamples_; }
    std::int64_t totalFrames() const { return totalFrames_; }

private:
    std::shared_ptr<AudioMelSpectrogram> mel_;
    std::int64_t nMels_;
    std::int64_t hopLength_;
    std::int64_t windowSamples_;
    std::int64_t totalFrames_;
};

}  // namespace aurelon
