#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/diarizer/LevelCodeScript.h"

// The offline diarizer's model set for tests, in the real bundle format with the feature names and
// shapes the offline stages load, steered by the level codes of LevelCodeScript.h:
//
//   namespace td = testing::diarizer;
//   auto set = td::writeOfflineModelSet(models / "speaker-diarization");
//   // Segmentation.mlmodelc, FBank.mlmodelc, Embedding.mlmodelc, PldaRho.mlmodelc, plda-parameters.json
//
// - Segmentation: the level-code model ("audio" [n, 1, 160000], n in 1...32 -> "segments" [n, 589, 7]).
// - FBank ("audio" [1, 1, 160000] -> "fbank_features" [1, 1, 80, 998]): frame t holds the sample at
//   160 t + 200 times (-1)^t, in every bin b scaled by 1 + b / 80. The alternating sign makes the
//   code survive re-centring: the embedding reads differences of neighbouring frames, which a
//   per-bin shift leaves alone.
// - Embedding ("fbank_features" + "weights" [1, 589] -> "embedding" [1, 256]): recovers each FBank
//   frame's sample value from bin 0 as (f[t] - f[t-1]) (-1)^t / 2, scores it against the level codes
//   (2000 (2 L x - L^2), softmax), weighs the frames by the segmentation-frame weight their centre
//   falls in, and returns the weighted mean of the speakers' directions (silence and overlap codes
//   weigh nothing). Under weights that cover one scripted speaker the embedding is that speaker's
//   fixed unit direction (up to the frames at the turn's edges).
// - PldaRho ("embeddings" [n, 256], n in 1...32 -> "rho" [n, 128]): rho = projection x embedding.
// - plda-parameters.json: psi as Base64 of 128 little-endian floats.

namespace testing::diarizer {

inline constexpr std::int64_t kFbankFrames = 998;
inline constexpr std::int64_t kFbankBins = 80;
inline constexpr std::int64_t kEmbeddingDimension = 256;
inline constexpr std::int64_t kRhoDimension = 128;

// Features a model may lack (its name is changed), for the extractor's checks.
enum class MissingFeature {
    none,
    fbankAudio,
    fbankOutput,
    embeddingFeatures,
    embeddingWeights,
    embeddingOutput
};

struct OfflineModelSetOptions {
    SegmentationOptions segmentation;
    // How the FBank model describes its "audio" input: fixed [1, 1, 160000], enumerated (first
    // [1, 1, 160000], then [1, 1, 80000]) or a range with no default shape (lower bounds
    // [1, 1, 160000]).
    enum class AudioShape { fixed, enumerated, range };
    AudioShape fbankAudio = AudioShape::fixed;
    bool fbank3D = false;  // "fbank_features" [1, 80, 998]: the extractor does not re-centre it
    MissingFeature missing = MissingFeature::none;
    std::vector<float> psi;  // empty: defaultPsi()
    // Written as plda-parameters.json instead of the generated text.
    std::optional<std::string> pldaParametersText;
};

struct WrittenOfflineModelSet {
    std::filesystem::path folder;
    std::vector<std::string> files;
};

WrittenOfflineModelSet writeOfflineModelSet(const std::filesystem::path& folder,
                                            const OfflineModelSetOptions& options = {});
void writeFbankModel(const std::filesystem::path& bundle, const OfflineModelSetOptions& options = {});
void writeEmbeddingModel(const std::filesystem::path& bundle, const OfflineModelSetOptions& options = {});
void writePldaRhoModel(const std::filesystem::path& bundle);

// The unit direction (256 values) the embedding model gives scripted speaker p.
std::vector<float> speakerDirection(int speaker);
// The PldaRho model's projection, 128 rows of 256.
std::vector<std::vector<float>> pldaProjection();
// rho = projection x embedding, in double precision.
std::vector<double> expectedRho(const std::vector<float>& embedding);
// The cosine of two vectors over the shorter length (NaN when either is zero there).
double cosine(const std::vector<float>& a, const std::vector<float>& b);
// 128 values 0.5, 0.51, ...
std::vector<float> defaultPsi();
// {"tensors": {"psi": {"data_base64": ...}}} of these little-endian floats; with `lineBreaks`, the
// Base64 text is broken every 76 characters.
std::string pldaParametersJson(const std::vector<float>& psi, bool lineBreaks = false);
std::string pldaParametersJsonOfBytes(const std::vector<std::uint8_t>& bytes, bool lineBreaks = false);
std::string base64(const std::vector<std::uint8_t>& bytes);

}  // namespace testing::diarizer
