#pragma once

#include <array>
#include <cstdint>

#include "aurelon/tts/cadrel/CadrelVariant.h"

// The fixed numbers of the Cadrel engine: output format, the encoder's token length, the decoder's
// frame buckets, the phoneme chunk length and the defaults of downloadAndCreate.
namespace aurelon::CadrelConstants {

inline constexpr int sampleRate = 24000;
inline constexpr int hopLength = 256;      // audio samples per latent frame
inline constexpr int encoderTokens = 512;  // the encoder always sees this many positions
inline constexpr int maxFrames = 2048;     // the largest decoder bucket
inline constexpr std::array<int, 8> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};
inline constexpr int maxPhonemeChunkChars = 240;  // Unicode scalars per phoneme chunk
inline constexpr float defaultNoiseScale = 0.667f;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr double edgeFadeMs = 5.0;  // 120 samples at 24 kHz at each end of a chunk

// Latent channels C: 192 for micro, 128 for nano.
constexpr int interChannels(CadrelVariant variant) {
    return variant == CadrelVariant::nano ? 128 : 192;
}

// The most phonemes that still fit `encoderTokens` once a blank is put around each: 0 when
// `preferred` is not positive or fewer than 3 positions exist, else min((encoderTokens - 1) / 2,
// preferred). 512 positions hold 240 phonemes (481 ids).
constexpr int phonemeLimit(int encoderTokens, int preferred) {
    if (preferred <= 0 || encoderTokens < 3) return 0;
    const int fit = (encoderTokens - 1) / 2;
    return fit < preferred ? fit : preferred;
}

}  // namespace aurelon::CadrelConstants
