#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testing::cadrel {

// A Cadrel variant's repository folder for tests: "encoder.mlmodelc" and the eight
// "synthesizer_f<F>.mlmodelc" buckets in the real bundle format, with the engine's feature names,
// types and shapes, whose scripted programs make every value a known function of the input:
//
//   namespace tc = testing::cadrel;
//   tc::writeRepository(staging / "micro", {.channels = 192});   // publish as Repo::cadrelMicro
//
// Encoder ("tokens" int32 [1, 512], "x_mask" fp32 [1, 1, 512]), C channels, token id t at j:
// - "m_p" [1, C, 512]: meanOf(t, k) = t + k / 1000 at k × 512 + j (times x_mask: 0 after the tokens);
// - "logs_p" [1, C, 512]: logDeviationOf(t, k) = (0.004 t − 0.5) + (−0.03 × (k mod 7));
// - "logw" [1, 1, 512]: log of expFrames(t) (ids 0 to 255), by default (t mod 4) + 0.5, so a token
//   lasts (t mod 4) + 1 frames at speed 1.
// Decoder bucket F ("z_p" fp32 [1, C, F], "y_mask" fp32 [1, 1, F]) → "audio" [1, F × 256]: frame t is
// 256 samples, the first C of them z_p[k, t] × y_mask[t] for k = 0 ..< C, the rest y_mask[t]; every
// sample times `gain`.
inline constexpr std::int64_t kTokens = 512;
inline constexpr std::int64_t kHop = 256;
inline constexpr std::int64_t kDurationTable = 256;

struct ModelSetOptions {
    std::int64_t channels = 192;  // 192 micro, 128 nano
    // exp(logw) of an id, where it differs from (id mod 4) + 0.5.
    std::map<std::int32_t, float> expFrames;
    float gain = 0.001f;
    // Variants of the encoder.
    bool float16Outputs = false;    // every output of both models is fp16
    bool int32Mean = false;         // "m_p" is int32
    std::int64_t meanTokens = 512;  // < 512: "m_p" [1, C, meanTokens], fewer than C × 512 values
    bool withoutLogw = false;       // no "logw" output
    // Variants of the decoders.
    bool sqrtAudio = false;         // audio = sqrt(value): a negative gain gives NaN for nonzero values
    std::int64_t audioSamples = 0;  // > 0: exactly this many samples (the first ones)
    // > 0: the decoders also do, times zero, residual feed-forward layers of this width over their
    // frames, so benchmarks pay a decoder's cost (640 with 192 channels: about 1 GFLOP per second).
    std::int64_t decoderCost = 0;
    // Bundles not written.
    std::set<std::string> skip;
};

float meanOf(std::int32_t id, std::int64_t channel);
float logDeviationOf(std::int32_t id, std::int64_t channel);
// exp(logw) as written (the log of it is what the encoder returns).
float expFramesOf(std::int32_t id, const ModelSetOptions& options = {});
// The log-duration the encoder returns for `id`.
float logwOf(std::int32_t id, const ModelSetOptions& options = {});

// One bundle ("encoder.mlmodelc" or "synthesizer_f<F>.mlmodelc") into `folder`.
void writeBundle(const std::filesystem::path& folder, const std::string& bundleFile,
                 const ModelSetOptions& options = {});
// The nine bundles but those skipped; returns the names written.
std::vector<std::string> writeRepository(const std::filesystem::path& folder,
                                         const ModelSetOptions& options = {});

}  // namespace testing::cadrel
