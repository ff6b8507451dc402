#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace testing::diarizer {

// Small LS-EEND models for tests, in the real bundle format with the model's feature names and
// shapes, their settings in the "config" metadata document, and a scripted recurrence whose state
// after k steps and whose probabilities are known:
//
// Inputs "features" [1, melFrames, nMels], "valid_mask" [chunkSize] and the six caches "enc_kv"
// [encNLayers, 1, nHeads, headDim, headDim], "enc_scale" [encNLayers, 1], "enc_conv_cache" [encNLayers,
// 1, convKernelSize, nUnits], "cnn_window" [1, nUnits, 2 x convDelay], "dec_kv" [decNLayers, maxNspks,
// nHeads, headDim, headDim], "dec_scale" [decNLayers, 1]; outputs "probs" [1, chunkSize, maxSpeakers]
// and each cache again under its name + "_new".
//
// - With m the mean of every "features" value of the step: enc_kv, enc_conv_cache, cnn_window and dec_kv
//   each grow by m; enc_scale grows by 1 (it counts steps) and dec_scale by the sum of "valid_mask".
// - Output frame t sits on mel frame contextSize + t x subsampling of the chunk. Speaker s listens to the
//   mel band of tone s (testing::streaming tones, bands 60 + 4 s of 128): with x that frame's value in
//   the band less the frame's mean over all bands,
//   probs[t, s] = sigmoid(kGain x (x - kLevel) + kCarry x tanh(mean of the incoming enc_kv)).
//   Features are normalised by the stream's running mean, so a tone is heard while it stands out from
//   the band's history: give it a lead-in of quiet noise, and keep turns below about five times that.
//   The carried state thus shifts every probability a little, and differently after every step.
inline constexpr float kLSEENDLevel = 1.0f;  // normalised log10-mel above which a speaker talks
inline constexpr float kLSEENDGain = 6.0f;
inline constexpr float kLSEENDCarry = 0.25f;

struct LSEENDModelConfig {
    std::int64_t chunkSize = 10;
    float frameDurationSeconds = 0.1f;
    std::int64_t maxSpeakers = 4;
    std::int64_t sampleRate = 16000;
    std::int64_t maxNspks = 6;
    std::int64_t hopLength = 160;
    std::int64_t winLength = 400;
    std::int64_t nMels = 128;
    std::int64_t contextSize = 7;
    std::int64_t subsampling = 10;
    std::int64_t convDelay = 2;
    std::int64_t nUnits = 8;
    std::int64_t nHeads = 2;
    std::int64_t encNLayers = 2;
    std::int64_t decNLayers = 1;
    std::int64_t convKernelSize = 3;

    std::int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
    std::int64_t headDim() const { return nUnits / nHeads; }
};

// A realistic state size: 256 units, 4 heads, 4 encoder and 2 decoder layers, 8 kHz audio with a hop of
// 80 samples, 23 mel bands and one 100 ms output frame per step.
LSEENDModelConfig realisticConfig();

enum class KeyStyle { snakeCase, camelCase };

// The sixteen keys in the style (chunk_size ... or chunkSize ...), one left out when named (by its
// snake-case key).
std::string configDocument(const LSEENDModelConfig& config, KeyStyle keys = KeyStyle::snakeCase,
                           const std::optional<std::string>& omittedKey = std::nullopt);

struct LSEENDBundleOptions {
    LSEENDModelConfig config;
    KeyStyle keys = KeyStyle::snakeCase;
    // The "config" metadata entry: the document of `config` when unset, this text when set; no entry at
    // all with `withConfig` false.
    std::optional<std::string> configText;
    bool withConfig = true;
};

void writeLSEENDBundle(const std::filesystem::path& bundle, const LSEENDBundleOptions& options = {});

}  // namespace testing::diarizer
