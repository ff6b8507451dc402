#pragma once

#include <algorithm>
#include <array>

// The fixed numbers of the StyleTTS2 engine: output format, token buckets of the text models, the
// reference mel, the diffusion schedule, the default style weights and the style vector layout.
namespace aurelon::StyleTTS2Constants {

inline constexpr int sampleRate = 24000;    // synthesised audio and reference audio before the mel
inline constexpr int hopSamples = 300;      // audio samples per frame
inline constexpr int tailTrimSamples = 50;  // removed from the end of every synthesised chunk
// Token length of the default, unbucketed text models; shorter sequences are padded to it.
inline constexpr int defaultBertTokens = 57;
// Token lengths of the bucketed text and sampler models, ascending.
inline constexpr std::array<int, 3> bucketTokenSizes{64, 128, 256};
// The longest phoneme chunk: with the pad id in front it fills the largest bucket exactly.
inline constexpr int maxPhonemeChunkChars =
    *std::max_element(bucketTokenSizes.begin(), bucketTokenSizes.end()) - 1;

// The reference mel (StyleTTS2MelExtractor).
inline constexpr int melFilterSampleRate = 16000;  // the rate the filter bank is designed for
inline constexpr int melNFFT = 2048;
inline constexpr int melWinLength = 1200;
inline constexpr int melHopLength = 300;
inline constexpr int melNMels = 80;
inline constexpr float melLogMean = -4.0f;
inline constexpr float melLogStd = 4.0f;
inline constexpr float melLogEpsilon = 1e-5f;

// The Karras schedule of the diffusion sampler (StyleTTS2DiffusionSchedule).
inline constexpr int diffusionSteps = 5;
inline constexpr double sigmaMin = 0.0001;
inline constexpr double sigmaMax = 3.0;
inline constexpr double rhoSchedule = 9.0;

// Recommended weights of the sampled acoustic (alpha) and prosodic (beta) style against the reference.
inline constexpr float defaultAlpha = 0.3f;
inline constexpr float defaultBeta = 0.7f;
// A style vector: elements 0 ..< refSplit are the acoustic half, refSplit ..< styleDim the prosodic.
inline constexpr int styleDim = 256;
inline constexpr int refSplit = 128;
// The aligned encoder features are shifted one frame before the decoder stages.
inline constexpr bool applyHifiganAsrShift = true;

}  // namespace aurelon::StyleTTS2Constants
