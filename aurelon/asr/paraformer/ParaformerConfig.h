#pragma once

#include <array>
#include <cstdint>

namespace aurelon {

// The fixed numbers of the Paraformer recogniser (Chinese, non-autoregressive): 560-value feature
// frames, 512-value encoder frames padded to a bucket, a decoder of fixed shape, and the thresholds of
// the continuous integrate-and-fire between the alpha model and the decoder.
struct ParaformerConfig {
    ParaformerConfig() = delete;

    static constexpr int featureDim = 560;
    static constexpr int encoderDim = 512;
    // Frame counts the encoder input is padded to, ascending.
    static constexpr std::array<int, 5> encoderBuckets{128, 256, 512, 1024, 1800};
    // Encoder frames of the decoder input; also the most feature frames one transcription uses.
    static constexpr int decoderEncFrames = 512;
    // Acoustic embeddings of the decoder input; also the most tokens one transcription yields.
    static constexpr int decoderMaxTokens = 128;
    static constexpr int blankId = 0;
    static constexpr int sosId = 1;
    // Ids 0, 1 and 2 are never shown as text.
    static constexpr int eosId = 2;
    static constexpr float cifThreshold = 1.0f;
    // The weight added once after the last encoder frame.
    static constexpr float cifTailThreshold = 0.45f;
    static constexpr int sampleRate = 16000;
    // Samples (range -1 ... 1) are multiplied by this before the preprocessor.
    static constexpr float waveformScale = 32768.0f;

    // The first bucket at least `frames` long; 1800 beyond the largest.
    static int pickEncoderBucket(std::int64_t frames);
};

}  // namespace aurelon
