#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The CAM++ model pair for tests, in the real bundle (or package) format with the feature names and
// shapes the embedder uses:
//
//   namespace ts = testing::speaker;
//   ts::writeCampPlusSet(folder);   // CamPlusPreprocessor_v2.mlmodelc, CamPlusPlus_v2.mlmodelc
//
// - Preprocessor ("waveform" [1, N], N in 1...960,000 -> "features" [1, N, 80]): one frame per
//   sample; band b holds relu(x - 400 b) of the sample x (in 16-bit units), so the bands that
//   carry signal tell how loud the clip is.
// - Embedding ("feats" [1, T, 80] -> "embedding" [1, 192]): the mean square of each band over the
//   frames, projected by a fixed 192 x 80 matrix, plus a fixed bias. Bands shifted to mean zero
//   over a constant clip leave only the bias: embeddingBias() is what such a clip yields.

namespace testing::speaker {

inline constexpr std::int64_t kCampPlusBands = 80;
inline constexpr std::int64_t kCampPlusDimension = 192;
inline constexpr std::int64_t kCampPlusMaxSamples = 960000;

struct CampPlusSetOptions {
    enum class Form { bundle, milPackage, protobufPackage };
    Form preprocessorForm = Form::bundle;
    Form modelForm = Form::bundle;
    bool writePreprocessor = true;
    bool writeModel = true;
    std::string featuresName = "features";    // the preprocessor's output
    std::string embeddingName = "embedding";  // the embedding model's output
    bool zeroEmbedding = false;               // the embedding model returns 192 zeros
};

// The bias of the embedding model (192 values, not unit length).
std::vector<float> embeddingBias();
// The projection of the embedding model, 192 rows of 80.
std::vector<std::vector<float>> embeddingProjection();

void writeCampPlusPreprocessor(const std::filesystem::path& path, const CampPlusSetOptions& options = {},
                               CampPlusSetOptions::Form form = CampPlusSetOptions::Form::bundle);
void writeCampPlusModel(const std::filesystem::path& path, const CampPlusSetOptions& options = {},
                        CampPlusSetOptions::Form form = CampPlusSetOptions::Form::bundle);
// Writes the pair into `folder` in the forms the options ask for; returns the written entries' names.
std::vector<std::string> writeCampPlusSet(const std::filesystem::path& folder,
                                          const CampPlusSetOptions& options = {});

}  // namespace testing::speaker
