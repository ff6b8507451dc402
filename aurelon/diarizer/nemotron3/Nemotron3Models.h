#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/diarizer/nemotron3/Nemotron3Config.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
struct MLModelDescription;
enum class MLMultiArrayDataType : std::int32_t;
}  // namespace platform::coreml

namespace aurelon {

class ANEMemoryOptimizer;

// The loaded Nemotron 3 model with the learned silence embedding (and, for split graphs, the
// pre-encode projection run on the host), and its one inference step. Every input array and output
// buffer is made once per set and reused by each step, so one set serves one step at a time; copies
// share the model and the arrays.
//
// Monolithic graph: "chunk" [1, chunkMelFrames, 128], "chunk_lengths" [1], "spkcache" [1, spkcacheLen,
// 512], "spkcache_lengths" [1], "fifo" [1, fifoLen, 512], "fifo_lengths" [1] → "speaker_preds" [1,
// packedFrames, 8], "speaker_preds_10ms" [1, packedFrames x 8, 8], "chunk_pre_encode_embs" [1,
// chunkEncFrames, 512]. Split graph: "packed" [1, packedFrames, 512], "attn_bias" [1, 1, 1,
// packedFrames], "output_mask" [1, packedFrames, 1] → the two prediction outputs.
class Nemotron3Models {
public:
    struct Output {
        std::vector<float> predictions;         // packedFrames x numSpeakers, packed row order
        std::vector<float> highResPredictions;  // packedFrames x upsampleFactor x numSpeakers
        std::vector<float> chunkEmbeddings;     // chunkEncFrames x preEncoderDims
        std::int64_t chunkLength = 0;           // valid encoder frames of the chunk
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
    };

    // Downloads what the configuration needs from the Nemotron 3 repository into <root>/<folder>
    // (root: `cacheDirectory`, else the default models root), then loads. A folder holding another
    // release is deleted first. `progressHandler` sees the bundle download only.
    static Nemotron3Models loadFromHuggingFace(const Nemotron3Config& config,
                                               const std::optional<std::filesystem::path>& cacheDirectory,
                                               platform::coreml::MLComputeUnits computeUnits,
                                               const DownloadProgressHandler& progressHandler = {},
                                               const DownloadConfig& downloadConfig = DownloadConfig(),
                                               std::stop_token stop = {});
    // Loads from a folder holding the bundle and the asset files side by side; never downloads.
    static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& directory,
                                platform::coreml::MLComputeUnits computeUnits);
    // Loads the bundle at `bundle` (or its sibling .mlpackage) with the assets of `assetsFolder`.
    static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& bundle,
                                const std::filesystem::path& assetsFolder,
                                platform::coreml::MLComputeUnits computeUnits);

    // Builds the set around a loaded model; allocation failures are thrown.
    Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<platform::coreml::MLModel> model,
                    std::vector<float> silenceEmbedding,
                    std::optional<std::vector<float>> preEncodeProjection, double compilationDuration);

    Output run(std::span<const float> chunk, std::int64_t chunkLength, const Nemotron3StreamingState& state,
               const Nemotron3Config& config);
    Output runSplit(std::span<const float> chunk, std::int64_t chunkLength,
                    const Nemotron3StreamingState& state, const Nemotron3Config& config);

    // Deletes `repositoryFolder` unless its release marker names the current release. Only a proper
    // sub-folder of `modelsRoot` is ever deleted; anything else is refused with modelLoadFailed.
    static void discardStaleCache(const std::filesystem::path& repositoryFolder,
                                  const std::filesystem::path& modelsRoot);
    // The element type of a buffer for output `name`: the declared one, else 16-bit float.
    static platform::coreml::MLMultiArrayDataType outputBufferType(
        const platform::coreml::MLModelDescription& description, const std::string& name);
    // A multi-array as dense row-major floats, whatever its layout and element type.
    static void readDense(const platform::coreml::MLMultiArray& array, std::vector<float>& out);

    const std::shared_ptr<platform::coreml::MLModel>& model() const;
    const std::vector<float>& silenceEmbedding() const;
    const std::optional<std::vector<float>>& preEncodeProjection() const;
    double compilationDuration() const;
    // Whether steps still hand the model output buffers (false once it rejected them).
    bool usesOutputBackings() const;
    // Swaps the model of this set and of every copy of it (a reload in place); the arrays stay.
    void replaceModel(std::shared_ptr<platform::coreml::MLModel> model);

    // The reused inputs and output buffers. Split-only arrays are null for a monolithic set and the
    // embedding buffer for a split one. `outputBackings` is what predictions are offered: emptied for
    // good once the model rejected it.
    struct Arrays {
        using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
        std::shared_ptr<platform::coreml::MLModel> model;
        std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
        Array chunkArray, chunkLengthArray, spkcacheArray, spkcacheLengthArray, fifoArray, fifoLengthArray;
        Array packedArray, attnBiasArray, outputMaskArray;
        Array predsBacking, hiresBacking, embsBacking;
        std::map<std::string, Array> outputBackings;
        std::vector<float> chunkRows;  // the split graph's chunk, padded to whole encoder rows
    };
    const Arrays& arrays() const { return *arrays_; }

private:
    std::vector<float> silenceEmbedding_;
    std::optional<std::vector<float>> preEncodeProjection_;
    double compilationDuration_ = 0;
    std::shared_ptr<Arrays> arrays_;
};

}  // namespace aurelon
