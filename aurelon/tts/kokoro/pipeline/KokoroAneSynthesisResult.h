#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace aurelon {

// Wall times of one synthesis per stage, in milliseconds. The legacy chain fills the first seven;
// the version-3 runtime may fill all ten.
struct KokoroAneStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;
    double nativeSource = 0;
    double decoder = 0;
    double generator = 0;

    // The sum of all ten fields, added in declaration order.
    double totalMs() const;

    bool operator==(const KokoroAneStageTimings&) const = default;
};

// What one chain run, one version-3 pass or a whole chunked synthesis hands back: the audio with the
// ids, durations and times that produced it. Producers deliver a whole number of samples per
// acoustic frame.
struct KokoroAneSynthesisResult {
    std::vector<float> samples;
    int sampleRate;
    int encoderTokens;   // ids fed to the encoder (the length of inputIds)
    int acousticFrames;  // frames decoded (the sum of predictedDurations)
    std::vector<std::int32_t> inputIds;
    std::vector<std::int32_t> predictedDurations;  // frames per token, pause frames included
    std::optional<std::string> normalizedText;     // set by the caller after synthesis
    std::string phonemes;                          // set by the caller after synthesis
    KokoroAneStageTimings timings;
    bool usedFastVocoder;

    // Every field, in this order (`timings` fifth).
    KokoroAneSynthesisResult(std::vector<float> samples, int sampleRate, int encoderTokens,
                             int acousticFrames, KokoroAneStageTimings timings,
                             std::vector<std::int32_t> inputIds, std::vector<std::int32_t> predictedDurations,
                             std::optional<std::string> normalizedText, std::string phonemes,
                             bool usedFastVocoder);

    double durationSeconds() const;

    // A copy without the quiet frames that open the first token's audio: frames whose RMS is below
    // `threshold`, walked from frame 0 up to the first token's duration, where a frame 0 below
    // `burstCeiling` followed by a quiet frame 1 counts as a short burst and goes too. The samples,
    // acousticFrames and the first duration shrink together; the copy is unchanged when the samples
    // are not a whole number of frames or the first duration is not positive.
    KokoroAneSynthesisResult droppingLeadingSilence(float threshold, float burstCeiling) const;

    // The results one after another: samples, ids and durations appended, counts and timings summed,
    // the first result's rate (24,000 with none), no texts, and the fast vocoder only when every
    // result (at least one) used it.
    static KokoroAneSynthesisResult concatenating(std::span<const KokoroAneSynthesisResult> results);
};

}  // namespace aurelon
