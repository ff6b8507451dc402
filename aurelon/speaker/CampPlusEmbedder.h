#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/speaker/CampPlusModels.h"

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

// A 192-value voice print of a clip of speech, unit length, so two clips compare with a dot
// product. The preprocessor turns the waveform (scaled to 16-bit range) into filter-bank features,
// each band is shifted to mean zero over the clip, and the embedding model turns them into the
// print. One embedding runs at a time per embedder.
class CampPlusEmbedder {
public:
    static constexpr std::size_t embeddingDim = 192;

    explicit CampPlusEmbedder(CampPlusModels models);

    // download(false), load, and an embedder over the pair.
    static CampPlusEmbedder load(const DownloadProgressHandler& progressHandler = {},
                                 const DownloadConfig& downloadConfig = DownloadConfig::defaultConfig(),
                                 std::stop_token stop = {});

    // The file converted to 16 kHz mono, then embed(audio).
    std::vector<float> embed(const std::filesystem::path& audioURL);
    // 16 kHz mono samples in [-1, 1]. ASRError.processingFailed when a model's output lacks its
    // feature or the features are not 32-bit float [1, T, 80]; the runtime's errors unchanged.
    std::vector<float> embed(std::span<const float> audio);

    // The dot product over the shorter length (the cosine of two prints); 0 when either is empty.
    static float cosine(std::span<const float> a, std::span<const float> b);
    // Subtracts each band's mean over the frames, through the array's strides. Rank 3 float32 only
    // (processingFailed naming the type and shape otherwise); no frames: unchanged.
    static void subtractUtteranceMean(platform::coreml::MLMultiArray& features);

    const CampPlusModels& models() const { return models_; }

private:
    std::mutex mutex_;
    CampPlusModels models_;
};

}  // namespace aurelon
