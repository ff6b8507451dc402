#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace aurelon {

// The fixed shapes, token ids, sampling settings, languages and defaults of the multilingual
// Chatterbox engine. The shapes are those its compiled models were exported with ("T256" prefill,
// "M1024" decode, "N500" flow, "T1000" vocoder).
struct ChatterboxConstants {
    ChatterboxConstants() = delete;

    static constexpr std::int64_t sampleRate = 24000;
    static constexpr std::int64_t samplesPerMelFrame = 480;
    static constexpr std::int64_t prefillLength = 256;
    static constexpr std::int64_t maxContext = 1024;
    static constexpr std::int64_t hiddenSize = 1024;
    static constexpr std::int64_t layerCount = 30;
    static constexpr std::int64_t kvHeads = 16;
    static constexpr std::int64_t headDim = 64;
    static constexpr std::int64_t condLength = 34;
    static constexpr std::int64_t textVocabSize = 2454;
    static constexpr std::int64_t startTextToken = 255;
    static constexpr std::int64_t stopTextToken = 0;
    static constexpr std::int64_t startSpeechToken = 6561;
    static constexpr std::int64_t stopSpeechToken = 6562;
    static constexpr std::int64_t speechVocabSize = 6561;
    static constexpr std::int64_t outputVocabSize = 8194;
    static constexpr std::int64_t flowTokenBucket = 500;
    static constexpr std::int64_t melFrameBucket = 1000;
    static constexpr std::int64_t hiftHarmonics = 9;
    static constexpr float cfgWeight = 0.5f;
    static constexpr float temperature = 0.8f;
    static constexpr float repetitionPenalty = 2.0f;
    static constexpr float minP = 0.05f;
    static constexpr float topP = 1.0f;
    static constexpr std::int64_t maxNewTokens = 1000;

    // The 18 codes the engine's own text front end handles; every other code is refused.
    static const std::set<std::string>& supportedLanguages();
    // The 5 codes named as not yet handled; nothing here consults them, callers may.
    static const std::set<std::string>& unsupportedLanguages();

    static constexpr std::string_view defaultLanguage = "en";
    static constexpr std::string_view defaultVoice = "default";
};

}  // namespace aurelon
