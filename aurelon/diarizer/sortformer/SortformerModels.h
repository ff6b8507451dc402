#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

class ANEMemoryOptimizer;

// The one model of the streaming Sortformer diarizer (its chunk's pre-encoder embeddings and every
// speaker probability come out of the same model) with its reusable input arrays. A value: copies
// share the model and the arrays, so one set serves one inference at a time (the diarizer's lock
// sees to that).
//
// Model contract: inputs "chunk" [1, chunkMelFrames, melFeatures] (frame-major mel), "chunk_lengths"
// [1], "spkcache" [1, spkcacheLen, preEncoderDims], "spkcache_lengths" [1], "fifo" [1, fifoLen,
// preEncoderDims], "fifo_lengths" [1]; outputs the speaker probabilities of the valid cache, FIFO and
// chunk frames in that order ("speaker_preds_out", else "speaker_preds"), the valid embedding frame
// count of the chunk ("chunk_pre_encoder_lengths_out", else "chunk_pre_encoder_lengths") and the chunk
// embeddings ("chunk_pre_encoder_embs_out", else "chunk_pre_encoder_embs"). The creator metadata may
// carry the geometry the model was exported with under "chunk_len", "chunk_left_context",
// "chunk_right_context", "fifo_len" and "spkcache_len".
class SortformerModels {
public:
    // The streaming geometry a model was exported with, in encoder frames.
    struct EmbeddedConfig {
        std::int64_t chunkLen = 0;
        std::int64_t chunkLeftContext = 0;
        std::int64_t chunkRightContext = 0;
        std::int64_t fifoLen = 0;
        std::int64_t spkcacheLen = 0;
        bool operator==(const EmbeddedConfig&) const = default;
    };

    struct MainModelOutput {
        std::vector<float> predictions;      // cache, FIFO, then chunk frames; numSpeakers per frame
        std::vector<float> chunkEmbeddings;  // all of the output, preEncoderDims per frame
        std::int64_t chunkLength = 0;        // valid embedding frames
    };

    // Makes the six input arrays for `config`'s shapes; throws ANEMemoryError when one cannot be made.
    SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::coreml::MLModel> main,
                     double compilationDuration);

    // Loads the model at a local path: a compiled bundle (.mlmodelc) as it is, anything else compiled
    // first. Without compute units, recommendedComputeUnits(config). Errors pass through unchanged.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 std::optional<platform::coreml::MLComputeUnits> computeUnits = std::nullopt);
    // Loads the variant's bundle in the configured precision from the models directory (by default
    // <application support>/Aurelon/Models), downloading it from the Sortformer repository when
    // needed, with one recovery. SortformerError::modelLoadFailed for a configuration without a
    // variant; download, compile and load errors pass through unchanged.
    static SortformerModels loadFromHuggingFace(
        const SortformerConfig& config,
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        std::optional<platform::coreml::MLComputeUnits> computeUnits = std::nullopt,
        const DownloadProgressHandler& progressHandler = {},
        const DownloadConfig& downloadConfig = DownloadConfig::defaultConfig(), std::stop_token stop = {});

    // The geometry in the model's creator metadata; none unless all five keys hold integers.
    std::optional<EmbeddedConfig> embeddedConfig() const;

    // One inference step: the chunk's mel frames and valid frame count, the cache and FIFO embeddings
    // and their frame counts. Longer arrays are cut to the input size, shorter ones zero-filled
    // behind. `config` is not consulted. SortformerError::inferenceFailed when an output is missing;
    // prediction errors pass through unchanged.
    MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                 std::span<const float> spkcache, std::int64_t spkcacheLength,
                                 std::span<const float> fifo, std::int64_t fifoLength,
                                 const SortformerConfig& config);

    // CPU only for the large high-context fp16 heads on machines under 8 GiB (their Neural Engine
    // compile takes minutes), with a warning; all units otherwise.
    static platform::coreml::MLComputeUnits recommendedComputeUnits(const SortformerConfig& config);
    static platform::coreml::MLComputeUnits recommendedComputeUnits(const SortformerConfig& config,
                                                                    std::uint64_t physicalMemoryBytes);
    // Low-precision GPU accumulation allowed; CPU and Neural Engine when "CI" is set, else all units.
    static platform::coreml::MLModelConfiguration defaultConfiguration();

    const std::shared_ptr<platform::coreml::MLModel>& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; }
    const std::shared_ptr<ANEMemoryOptimizer>& memoryOptimizer() const { return memoryOptimizer_; }
    const std::shared_ptr<platform::coreml::MLMultiArray>& chunkArray() const { return chunkArray_; }
    const std::shared_ptr<platform::coreml::MLMultiArray>& chunkLengthArray() const {
        return chunkLengthArray_;
    }
    const std::shared_ptr<platform::coreml::MLMultiArray>& fifoArray() const { return fifoArray_; }
    const std::shared_ptr<platform::coreml::MLMultiArray>& fifoLengthArray() const {
        return fifoLengthArray_;
    }
    const std::shared_ptr<platform::coreml::MLMultiArray>& spkcacheArray() const { return spkcacheArray_; }
    const std::shared_ptr<platform::coreml::MLMultiArray>& spkcacheLengthArray() const {
        return spkcacheLengthArray_;
    }

    // Whether embeddings may arrive as 16-bit floats under "chunk_pre_encoder_embs_out" (a fact of the
    // platform's model runtime; true here). Changeable for tests of older platforms.
    bool acceptsHalfPrecisionEmbeddings() const { return acceptsHalfPrecisionEmbeddings_; }
    void setAcceptsHalfPrecisionEmbeddings(bool accepts) { acceptsHalfPrecisionEmbeddings_ = accepts; }

private:
    std::shared_ptr<platform::coreml::MLModel> mainModel_;
    double compilationDuration_ = 0;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<platform::coreml::MLMultiArray> chunkArray_;
    std::shared_ptr<platform::coreml::MLMultiArray> chunkLengthArray_;
    std::shared_ptr<platform::coreml::MLMultiArray> fifoArray_;
    std::shared_ptr<platform::coreml::MLMultiArray> fifoLengthArray_;
    std::shared_ptr<platform::coreml::MLMultiArray> spkcacheArray_;
    std::shared_ptr<platform::coreml::MLMultiArray> spkcacheLengthArray_;
    bool acceptsHalfPrecisionEmbeddings_ = true;
};

}  // namespace aurelon
