#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "aurelon/shared/download/FamilyTypes.h"

namespace aurelon {

// The geometry and sizes of a unified model set: which family, the encoder window of a streaming
// step (frames of left context, new chunk and look-ahead), and the shapes of the prediction network.
// A plain immutable value, freely copied between threads.
//
//   const auto config = UnifiedConfig::parakeetUnified320ms();
//   config.windowSamples();   // 94720: 74 encoder frames of 1280 samples
//   config.contextSuffix();   // "70_2_2", part of the streaming encoder's file name
class UnifiedConfig {
public:
    // Stores every argument; without a blank id the family's (1024 Parakeet, 4095 Nemotron). Refuses,
    // with std::invalid_argument naming the field, a configuration that the recognisers could not
    // run: a sample rate, frame length, chunk, mel band count, layer count or state width below 1,
    // negative context frames, or a window or latency too large for 64-bit arithmetic.
    UnifiedConfig(std::int64_t leftFrames, std::int64_t chunkFrames, std::int64_t rightFrames,
                  std::int64_t sampleRate, std::int64_t frameSamples, std::int64_t melFeatures,
                  std::int64_t decoderLayers, std::int64_t decoderHidden,
                  std::optional<std::int64_t> blankIdx, std::int64_t maxSymbolsPerFrame,
                  bool seamTimingRealignment, UnifiedModelFamily family);

    // The English Parakeet geometries of the streaming variant catalogue (16 kHz, 1280-sample frames,
    // 128 mel bands, a 2 x 640 prediction state, blank 1024, at most 10 symbols a frame).
    static UnifiedConfig parakeetUnified320ms();       // 70_2_2
    static UnifiedConfig parakeetUnified640ms();       // 70_7_1
    static UnifiedConfig parakeetUnified1120ms();      // 70_7_7
    static UnifiedConfig parakeetUnified2080ms();      // 70_13_13
    static UnifiedConfig parakeetUnifiedOffline15s();  // 70_13_13, for the offline recogniser
    // The same numbers for any family and geometry.
    static UnifiedConfig standard(UnifiedModelFamily family, std::int64_t leftFrames,
                                  std::int64_t chunkFrames, std::int64_t rightFrames);

    const UnifiedModelFamily& family() const { return family_; }
    std::int64_t leftFrames() const { return leftFrames_; }
    std::int64_t chunkFrames() const { return chunkFrames_; }
    std::int64_t rightFrames() const { return rightFrames_; }
    std::int64_t sampleRate() const { return sampleRate_; }
    std::int64_t frameSamples() const { return frameSamples_; }
    std::int64_t melFeatures() const { return melFeatures_; }
    std::int64_t decoderLayers() const { return decoderLayers_; }
    std::int64_t decoderHidden() const { return decoderHidden_; }
    std::int64_t blankIdx() const { return blankIdx_; }
    std::int64_t maxSymbolsPerFrame() const { return maxSymbolsPerFrame_; }
    // Read only by the offline recogniser when it joins the token streams of neighbouring windows.
    bool seamTimingRealignment() const { return seamTimingRealignment_; }

    // (left + chunk + right) x frameSamples.
    std::int64_t windowSamples() const { return (leftFrames_ + chunkFrames_ + rightFrames_) * frameSamples_; }
    std::int64_t chunkSamples() const { return chunkFrames_ * frameSamples_; }
    std::int64_t rightSamples() const { return rightFrames_ * frameSamples_; }
    // (chunk + right) x frameSamples x 1000 / sampleRate, truncated.
    std::int64_t latencyMs() const {
        return (chunkFrames_ + rightFrames_) * frameSamples_ * 1000 / sampleRate_;
    }
    // "<left>_<chunk>_<right>", e.g. "70_13_13".
    std::string contextSuffix() const;

    bool operator==(const UnifiedConfig&) const = default;

private:
    UnifiedModelFamily family_;
    std::int64_t leftFrames_;
    std::int64_t chunkFrames_;
    std::int64_t rightFrames_;
    std::int64_t sampleRate_;
    std::int64_t frameSamples_;
    std::int64_t melFeatures_;
    std::int64_t decoderLayers_;
    std::int64_t decoderHidden_;
    std::int64_t blankIdx_;
    std::int64_t maxSymbolsPerFrame_;
    bool seamTimingRealignment_;
};

}  // namespace aurelon
