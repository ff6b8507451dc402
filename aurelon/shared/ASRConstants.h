#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace aurelon {

// The fixed numbers and markers every speech recogniser of the library shares.
struct ASRConstants {
    ASRConstants() = delete;

    static constexpr int sampleRate = 16000;
    static constexpr double maxDurationSeconds = 15.0;
    static constexpr int maxModelSamples = 240000;
    static constexpr double minimumAudioDurationSeconds = 0.3;
    static constexpr int melHopSize = 160;
    static constexpr int encoderSubsampling = 8;
    static constexpr int samplesPerEncoderFrame = 1280;
    static constexpr double secondsPerEncoderFrame = 0.08;
    static constexpr int encoderHiddenSize = 1024;
    static constexpr int decoderHiddenSize = 640;
    static constexpr int standardOverlapFrames = 25;
    static constexpr int duplicateFrameTolerance = 25;
    static constexpr double highWERThreshold = 0.15;
    static constexpr float minConfidence = 0.1f;
    static constexpr float maxConfidence = 1.0f;
    // "▁" (U+2581): a piece that starts a new word.
    static constexpr std::string_view sentencePieceWordBoundary = "\xE2\x96\x81";
    static constexpr std::string_view sentencePieceUnknownToken = "<unk>";

    // 7883, 7956, 8020.
    static const std::vector<int>& punctuationTokens();
    // ".", "?", "!", "。", "？", "！".
    static const std::set<std::string>& sentenceFinalPunctuation();

    // Encoder frames covering `samples`: ceil(samples / 1280).
    static std::int64_t calculateEncoderFrames(std::int64_t samples);
    // rate × 0.3, truncated.
    static std::int64_t minimumRequiredSamples(std::int64_t sampleRate);
    // Ids whose piece, after one leading word-boundary marker or space, is sentence-final punctuation.
    static std::set<int> punctuationTokenIds(const std::unordered_map<int, std::string>& vocabulary);
};

}  // namespace aurelon
