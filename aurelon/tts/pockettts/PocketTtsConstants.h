#pragma once

#include <string_view>

// Fixed numbers of the PocketTTS model family, shared by every language pack.
namespace aurelon::PocketTtsConstants {

inline constexpr int audioSampleRate = 24000;
inline constexpr int samplesPerFrame = 1920;  // 80 ms: 12.5 frames per second
inline constexpr int latentDim = 32;          // one acoustic latent; also the BOS embedding width
inline constexpr int transformerDim = 1024;
inline constexpr int vocabSize = 4001;
inline constexpr int embeddingDim = 1024;  // one text-embedding row, one voice-prompt row
inline constexpr int numLsdSteps = 8;
inline constexpr int condPrefillMaxTokens = 256;
inline constexpr float temperature = 0.7f;
inline constexpr float eosThreshold = -4.0f;
inline constexpr int shortTextPadFrames = 3;
inline constexpr int longTextExtraFrames = 1;
inline constexpr int extraFramesAfterDetection = 2;
inline constexpr int shortTextWordThreshold = 5;
inline constexpr int preferredTokensPerChunk = 50;
inline constexpr int maxTokensPerChunk = 512;
inline constexpr int kvCacheMaxLen = 512;
inline constexpr int voicePromptLength = 125;  // 10 s of audio
// The voice used when the caller names none. Every language pack ships a voice of this name; it is
// also the base name of the voice's files ("alba.safetensors").
inline constexpr std::string_view defaultVoice = "alba";
inline constexpr std::string_view defaultModelsSubdirectory = "Models";

}  // namespace aurelon::PocketTtsConstants
