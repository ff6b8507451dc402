#pragma once

#include <array>
#include <cstdint>

// The fixed numbers of the VeskTts engine.
namespace aurelon::VeskTtsConstants {

inline constexpr int melSampleRate = 24000;     // rate of the prompt audio and of its mel
inline constexpr int outputSampleRate = 48000;  // rate of the synthesised audio
inline constexpr int nFFT = 1024;               // DFT size of the prompt mel
// Hop of the prompt mel in 24 kHz samples; also samples per frame when a prompt is fitted.
inline constexpr int hopLength = 256;
inline constexpr int nMels = 100;
inline constexpr float logMelFloor =
    1e-7f;                                // floor before the logarithm; its logarithm pads the vocoder input
inline constexpr float featScale = 0.1f;  // speech condition = log-mel × 0.1; vocoder input = state × 10
inline constexpr int maxTokens = 256;     // token slots of the text encoder (prompt, text and the pad slot)
inline constexpr int maxFrames = 1024;    // frame slots of the flow-matching decoder
inline constexpr int featDim = 100;
inline constexpr int numSteps = 4;  // Euler steps of the flow solver
inline constexpr double tShift = 0.5;
inline constexpr float guidanceScale = 3.0f;  // value of the decoder input "guidance_scale"
inline constexpr float defaultSpeed = 1.0f;
inline constexpr float targetRms = 0.1f;  // quieter prompts are raised to this RMS
inline constexpr double maxPromptSeconds = 5.0;
inline constexpr int maxPromptSamples = 120000;                // maxPromptSeconds at 24,000 Hz
inline constexpr std::array<int, 2> vocoderBuckets{282, 555};  // vocoder input lengths in frames, ascending
inline constexpr int hop48k = 512;                             // output samples per generated frame
inline constexpr std::uint64_t defaultSeed = 42;
inline constexpr int continuationSpanTokens = 102;  // most text tokens in one pass; cap of a span
inline constexpr int minimumSpanTokens = 8;
inline constexpr double maxPromptFramesPerToken = 12.0;
inline constexpr int spuriousPauseRetries = 3;  // most re-draws per span callers ask for by default
inline constexpr float pauseFloorDb = -45.0f;   // speech threshold in dB of power relative to the peak
inline constexpr double pauseMinimumSeconds = 0.08;
inline constexpr std::uint64_t continuationSeedStride = 64;
inline constexpr int continuationSpanFrameBudget = 468;
inline constexpr double continuationCrossfadeSeconds = 0.03;

}  // namespace aurelon::VeskTtsConstants
