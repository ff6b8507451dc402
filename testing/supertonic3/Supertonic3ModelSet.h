#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing::supertonic3 {

// The Supertonic3 repository for tests, in the real bundle format with the models' feature names,
// element types and shapes, whose scripted programs make the outputs follow the inputs in a known way:
//
//   namespace ts = testing::supertonic3;
//   ts::writeRepository(models / "supertonic-3");        // every model, tts.json, indexer, voices
//   hub.addTree(Repo(Repo::supertonic3).remotePath(), models / "supertonic-3", "");
//
// What the models compute:
// - DurationPredictor_v2: duration[0] = Σ text_mask × 0.1 + style_dp[0, 0, 0] (seconds); the ids go
//   through a gather over kTableSize rows, so an id outside the table fails the prediction.
// - TextEncoder_v2: text_emb[0, c, t] = table[text_ids[t]] for each of 256 channels (table[k] = k).
// - VectorEstimator_v2 (fp16, flexible), VectorEstimatorVariants/VectorEstimator_v2_<q> (flexible) and
//   VectorEstimator_v2_L<b>_<q> (fixed at b frames): denoised = noisy × 0.5 + current_step / total_step.
//   The flexible ones take a batch of one or two.
// - Vocoder: wav[0, 3072 f + j] = latent[0, 0, f]: 3,072 samples per frame from channel 0 of the first
//   batch item (a batch of one or two).
// "unicode_indexer.json" maps scalar k below kIndexerSize to id k; voice "voice_styles/<V>.json" has
// style_dp[0, 0, 0] = voiceDpOffset(V) and every other value 0.

inline constexpr std::int64_t kTableSize = 1024;
inline constexpr std::int64_t kIndexerSize = 0x370;  // ASCII, Latin-1 and the combining marks
inline constexpr std::int64_t kSamplesPerFrame = 3072;
inline constexpr std::int64_t kChannels = 144;

// `values` 2: "duration" holds [d, d + 1] (a batch of two), d as above.
void writeDurationPredictor(const std::filesystem::path& bundle, int values = 1);
void writeTextEncoder(const std::filesystem::path& bundle);
// `frames` 0: a flexible length; else fixed at that many frames. `costWidth` > 0 adds, times zero, two
// residual feed-forward layers of that width over the latent's frames, so benchmarks pay a model's cost.
void writeVectorEstimator(const std::filesystem::path& bundle, std::int64_t frames = 0,
                          std::int64_t costWidth = 0);
// `samplesPerFrame` other than 3,072: a vocoder of another hop, for tests of the trimming.
void writeVocoder(const std::filesystem::path& bundle, std::int64_t samplesPerFrame = kSamplesPerFrame);

// The text of a voice-style file with the given dims and style_dp[0] (all other values 0).
std::string voiceStyleJson(float dpOffset, std::vector<std::int64_t> ttlDims = {1, 50, 256},
                           std::vector<std::int64_t> dpDims = {1, 8, 16});
// "F1" gives 0.5, then 0.1 more per voice in order ("M5": 1.4).
float voiceDpOffset(const std::string& rawValue);
// A JSON array: entry k is k, for k below `size`.
std::string indexerJson(std::int64_t size = kIndexerSize);
std::string defaultConfigJson();

struct RepositoryOptions {
    bool fp16Estimator = true;
    // Which quantizations get a flexible estimator and the three bucket estimators.
    std::vector<std::string> dynamicQuantizations{"int8", "int6", "int4"};
    std::vector<std::string> bucketQuantizations{"int8", "int6", "int4"};
    bool voices = true;
    std::int64_t vocoderSamplesPerFrame = kSamplesPerFrame;
    int durationValues = 1;
};

// Writes the repository folder as the hub publishes it; returns the paths written (bundles as folders).
std::vector<std::string> writeRepository(const std::filesystem::path& folder,
                                         const RepositoryOptions& options = {});

}  // namespace testing::supertonic3
