#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/tts/kokoro/KokoroAneVariant.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneComputeUnits.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAnePauses.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneVocoderPrecision.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// The Kokoro version-3 runtime over one release's folders: an encode half (text encoder, durations
// with the pauses applied, alignment, prosody) and a decode half (decoder and vocoder) that run on
// stages of their own, so one pass may encode while another decodes. The stage models, the buckets
// and the on-demand base Albert slot belong to the pipeline; the model store holds one pipeline.
//
//   auto encoded = pipeline.encode(ids, style, 1.0f, pauses, stop);
//   KokoroAneV3Pipeline::Result pass = pipeline.decode(encoded, stop);
class KokoroAneV3Pipeline {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;
    // Stage name to milliseconds.
    using StageMilliseconds = std::map<std::string, double>;

    struct LoadedModel {
        std::shared_ptr<platform::coreml::MLModel> model;
        // `folder`/`name`.mlmodelc, where the model was loaded from.
        std::filesystem::path compiledURL;
    };

    // The encode half's output for one pass. Only the ids are read outside the runtime; the rest is
    // the runtime's own and goes to decode() unchanged.
    struct Encoded {
        std::vector<std::int32_t> inputIds;
        std::shared_ptr<const void> state;
    };

    // One decoded pass.
    struct Result {
        std::vector<float> samples;
        int acousticFrames = 0;
        // The durations the pass was decoded with, pause frames included.
        std::vector<std::int32_t> durations;
        StageMilliseconds stageMilliseconds;
        bool usedFastVocoder = false;
        KokoroAneVocoderPrecision vocoderPrecision{KokoroAneVocoderPrecision::float16};
    };

    virtual ~KokoroAneV3Pipeline() = default;

    // Loads model `name` of a release folder with the compute units and the low-precision flag. The
    // compiled bundle `name`.mlmodelc is used when it loads; otherwise the package `name`.mlpackage
    // is compiled into that bundle once (through a staging copy beside it, so loaders in other
    // threads and processes never see half a bundle) and loaded. A bundle that fails to load is
    // replaced only when a package can rebuild it; without one it stays and its load error is
    // thrown. Neither bundle nor package: KokoroAneV3Error::missingModel(name). Compile, copy, move
    // and load errors pass through unchanged, with no staging copy or temporary compilation left.
    static LoadedModel loadModel(const std::filesystem::path& folder, const std::string& name,
                                 platform::coreml::MLComputeUnits units, bool lowPrecision);

    // Whether a pipeline built with these units and fold folder runs the folded generator: a fold
    // folder is given and the tail is not on the GPU.
    static bool usesFoldedGenerator(const KokoroAneComputeUnits& units,
                                    const std::optional<std::filesystem::path>& foldDirectory);

    // The folder the base Albert model is loaded from.
    virtual std::filesystem::path baseDirectory() const = 0;
    // Ascending input-id capacities of the fixed-size Albert models (possibly none).
    virtual std::vector<int> albertBuckets() const = 0;
    // Ascending acoustic-frame capacities of the decoder buckets still usable (possibly none).
    virtual std::vector<int> decoderBuckets() const = 0;
    // While fold packages are configured and the folded generator was not switched off after a
    // failure.
    virtual bool isFoldedGeneratorActive() const = 0;

    // The encode half of 2 to 512 ids with a 256-value style row (timbre, then prosodic style).
    // Durations beyond 2,000 frames: KokoroAneError::acousticFramesExceedCap(have, 2000).
    virtual Encoded encode(std::span<const std::int32_t> inputIds, std::span<const float> style, float speed,
                           std::span<const KokoroAnePauses::Span> pauses, std::stop_token stop) = 0;
    // The decode half of an encoded pass.
    virtual Result decode(const Encoded& encoded, std::stop_token stop) = 0;
    // One pass through every stage with a 256-value style row; the milliseconds per stage.
    virtual StageMilliseconds prewarm(std::span<const float> style, std::stop_token stop) = 0;

    // The full-size base Albert model inputs beyond the largest Albert bucket need; nothing until
    // installed. Read and written under the pipeline's lock.
    Model baseAlbert() const {
        std::lock_guard lock(slotMutex_);
        return baseAlbert_;
    }
    void installBaseAlbert(Model model) {
        std::lock_guard lock(slotMutex_);
        baseAlbert_ = std::move(model);
    }

private:
    mutable std::mutex slotMutex_;
    Model baseAlbert_;
};

// The pinned version-3 release in the local cache.
class KokoroAneV3Assets {
public:
    virtual ~KokoroAneV3Assets() = default;
    // The variant's release folder under the models root (`directory`, or the synthesis cache's
    // "Models" folder); fails only when the root cannot be made.
    virtual std::filesystem::path cacheDirectory(KokoroAneVariant variant,
                                                 const std::optional<std::filesystem::path>& directory) = 0;
    // Makes the release complete and verified, fetching what is missing (the flags add the optional
    // file groups); returns the release folder holding "vocab.json", "base", "fast" and "decoder".
    virtual std::filesystem::path ensure(KokoroAneVariant variant,
                                         const std::optional<std::filesystem::path>& directory,
                                         bool fastVocoder, bool foldedGenerator, bool fp32Vocoder,
                                         std::stop_token stop) = 0;
    // The file of the variant's voice under the release folder `root`, fetched and verified.
    virtual std::filesystem::path ensureVoice(const std::string& voice, KokoroAneVariant variant,
                                              const std::filesystem::path& root, std::stop_token stop) = 0;
};

// What a model store needs of the version-3 runtime: its assets, its pipeline and its model loader.
// A store given none cannot load version 3.
class KokoroAneV3Factory {
public:
    struct PipelineFolders {
        std::filesystem::path base, fast, decoder;
        std::optional<std::filesystem::path> fold;
    };

    virtual ~KokoroAneV3Factory() = default;
    // The pinned release in the synthesis cache (KokoroAneV3PinnedAssets) unless replaced.
    virtual KokoroAneV3Assets& assets();
    // Builds the runtime over a release's folders (KokoroAneV3ReleasePipeline unless replaced); model
    // load errors are thrown.
    virtual std::shared_ptr<KokoroAneV3Pipeline> makePipeline(const PipelineFolders& folders,
                                                              const KokoroAneComputeUnits& units,
                                                              KokoroAneVocoderPrecision vocoderPrecision);
    // Loads one model of a release folder (KokoroAneV3Pipeline::loadModel unless replaced).
    virtual KokoroAneV3Pipeline::Model loadModel(const std::filesystem::path& folder, const std::string& name,
                                                 platform::coreml::MLComputeUnits units, bool lowPrecision) {
        return KokoroAneV3Pipeline::loadModel(folder, name, units, lowPrecision).model;
    }
};

}  // namespace aurelon
