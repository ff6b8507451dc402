#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

class AudioMelSpectrogram;

// The log-mel front end of the cache-aware Nemotron encoders: 16 kHz audio, a 512-point transform
// with a symmetric Hann window of 400 samples centred in it, hop 160, pre-emphasis 0.97, `nMels`
// Slaney-scale bands from 0 to 8000 Hz and the natural logarithm of energy + 2^-24. No normalisation
// and no dither. Each call starts afresh: the signal is padded with 256 zeros on both sides and the
// sample before it counts as 0.
//
//   NemotronMelExtractor extractor(config.melFeatures);
//   auto mel = extractor.melSpectrogram(chunk);   // [1, nMels, floor((N + 112) / 160) + 1], band-major
//
// Copies share one engine, whose work buffers every call writes: an extractor and its copies serve
// one thread at a time. A recogniser that computes features on two threads holds two extractors.
class NemotronMelExtractor {
public:
    // Builds the engine; `nMels` must be positive (std::invalid_argument otherwise).
    explicit NemotronMelExtractor(std::int64_t nMels);

    // A new contiguous float32 array [1, nMels, frames]: band m of frame f at m x frames + f. An empty
    // list gives one frame of zeros. Only a failure to allocate the array is thrown.
    std::shared_ptr<platform::coreml::MLMultiArray> melSpectrogram(std::span<const float> samples) const;

    std::int64_t nMels() const { return nMels_; }
    // Samples per mel frame (10 ms); for callers that convert between the two.
    std::int64_t hopLength() const { return hopLength_; }
    const AudioMelSpectrogram& engine() const { return *mel_; }

private:
    std::shared_ptr<AudioMelSpectrogram> mel_;
    std::int64_t nMels_;
    std::int64_t hopLength_ = 160;
};

}  // namespace aurelon
