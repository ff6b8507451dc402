#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testing/coreml/BundleWriter.h"

namespace testing::diarizer {

// Small Nemotron 3 diarizer models for tests, in the real bundle format with the model's feature
// names and shapes for a chosen geometry, whose speaker probabilities follow the audio:
//
// - Speaker slot s (0 ... 7) listens to the mel band of tone s (testing::streaming tones, bands 60,
//   64, ..., 88). Every row the model sees is an embedding whose first 8 values are the slot levels;
//   its probabilities are sigmoid(kNemotron3Gain x (level - kNemotron3ActiveLevel)). The speaker
//   cache and FIFO rows are predicted from their own first 8 values, so the outputs show which rows
//   went where.
// - The chunk's embedding of encoder frame e is: the mean log-mel over its 8 mel frames of each tone
//   band (the slot levels), then of each of the 128 bands, then zeros to 512. Rows from
//   ceil(chunk_lengths / 8) on predict 0 (the monolithic graph); in the split graph the host makes the
//   same embeddings with the projection of nemotron3Projection().
// - "speaker_preds" [1, R, 8] (R = spkcacheLen + fifoLen + chunk frames) packs the valid cache rows,
//   the valid FIFO rows, then the chunk's rows, zero behind. "speaker_preds_10ms" [1, 8R, 8] repeats
//   each row 8 times, sub-frame k scaled by (1 - k / 32), so the 10 ms rows are told apart.
// - The split graph takes "packed" [1, R, 512], "attn_bias" [1, 1, 1, R] and "output_mask" [1, R, 1];
//   a row's probabilities are multiplied by its mask and by sigmoid(bias + 30) (0 under -30000).

inline constexpr float kNemotron3ActiveLevel = 2.0f;
inline constexpr float kNemotron3Gain = 4.0f;
inline constexpr int kNemotron3Slots = 8;
inline constexpr std::int64_t kNemotron3Width = 512;
inline constexpr std::int64_t kNemotron3MelBands = 128;
inline constexpr std::int64_t kNemotron3Subsampling = 8;

// Geometry in encoder frames (the "low" preset by default).
struct Nemotron3Geometry {
    std::int64_t chunkLen = 9;
    std::int64_t chunkLeftContext = 0;
    std::int64_t chunkRightContext = 4;
    std::int64_t fifoLen = 264;
    std::int64_t spkcacheLen = 264;

    std::int64_t chunkFrames() const { return chunkLen + chunkLeftContext + chunkRightContext; }
    std::int64_t packedFrames() const { return spkcacheLen + fifoLen + chunkFrames(); }
};

struct Nemotron3BundleOptions {
    Nemotron3Geometry geometry;
    bool split = false;
    bool fp16Outputs = false;  // outputs computed and declared as 16-bit floats
    // Outputs without their leading 1 ([R, 8], ...): a model whose outputs no [1, ...] buffer fits.
    bool unbatchedOutputs = false;
    std::set<std::string> omittedOutputs;
    // The monolithic graph fails (an index out of range) on a chunk shorter than its full input.
    bool failsOnShortChunks = false;
};

void writeNemotron3Bundle(const std::filesystem::path& bundle, const Nemotron3BundleOptions& options = {});
void writeNemotron3Package(const std::filesystem::path& package, const Nemotron3BundleOptions& options = {},
                           BundleWriter::PackageForm form = BundleWriter::PackageForm::protobuf);

// The learned silence embedding of the set: value k is -(k + 1) / 1024 (a row that predicts silence).
std::vector<float> nemotron3SilenceEmbedding();
// The projection (1,024 rows by 512, row-major) that turns 8 mel frames into the chunk embedding.
std::vector<float> nemotron3Projection();
// Little-endian bytes of floats, as the asset files hold them.
std::string floatBytes(const std::vector<float>& values);

// Writes the repository layout into `folder`: the bundle at `hubSubdirectory`/`modelFileName`,
// "learnable_sil_emb.bin" and "pre_encode_proj_t.bin".
void writeNemotron3Repository(const std::filesystem::path& folder, const std::string& hubSubdirectory,
                              const std::string& modelFileName, const Nemotron3BundleOptions& options = {});

}  // namespace testing::diarizer
