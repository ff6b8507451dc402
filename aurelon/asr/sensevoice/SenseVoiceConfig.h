#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace aurelon {

// The fixed numbers of the SenseVoice recogniser: a CTC encoder over 560-value feature frames padded
// to a frame count the encoder accepts, which places four query frames (language, emotion, event,
// text normalisation) ahead of the audio frames.
struct SenseVoiceConfig {
    SenseVoiceConfig() = delete;

    static constexpr int featureDim = 560;
    // Encoder frame counts used when the encoder does not list its own, ascending.
    static constexpr std::array<int, 5> buckets{128, 256, 512, 1024, 1800};
    static constexpr int numQueryTokens = 4;
    static constexpr int blankId = 0;
    // The query ids a manager made by SenseVoiceManager::load sends with every call.
    static constexpr std::int32_t defaultLanguage = 0;
    static constexpr std::int32_t defaultTextNorm = 15;
    static constexpr int sampleRate = 16000;
    static constexpr float waveformScale = 32768.0f;
    // The largest bucket.
    static constexpr int maxFrames = 1800;

    // The first bucket at least `frames` long; 1800 beyond the largest.
    static int pickBucket(std::int64_t frames);
};

// The three encoder builds.
enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };
const char* rawValue(SenseVoiceEncoderPrecision precision);  // "fp16", "int8", "fp32"
// The precision whose raw value is exactly `rawValue`, or nothing.
std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecision(std::string_view rawValue);

}  // namespace aurelon
