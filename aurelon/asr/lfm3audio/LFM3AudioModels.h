#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "aurelon/asr/lfm3audio/LFM3AudioConfig.h"
#include "aurelon/asr/lfm3audio/LFM3AudioEmbeddingTable.h"
#include "aurelon/asr/lfm3audio/LFM3AudioLanguageModel.h"
#include "aurelon/asr/lfm3audio/LFM3AudioPackConfig.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

class LFM3AudioSpeechModels;

// The compute units of each part of the LFM3 model set.
struct LFM3AudioComputeUnits {
    using Units = platform::coreml::MLComputeUnits;

    Units languageModel = Units::cpuAndGPU;         // backbone stages and head
    Units offlineEncoder = Units::cpuAndGPU;        // audio encoder functions of 96 and 375 rows
    Units liveEncoder = Units::cpuAndNeuralEngine;  // audio encoder function of 12 rows
    Units depthDecoder = Units::cpuAndGPU;          // speech output
    Units codec = Units::cpuAndNeuralEngine;        // speech output

    static LFM3AudioComputeUnits defaultUnits() { return {}; }
    bool operator==(const LFM3AudioComputeUnits&) const = default;
};

// The loaded model set of the LFM3 audio model: pack configuration, mapped embedding table, where the
// tokenizer is, the backbone stage functions and head, the audio encoder functions and, when asked
// for, the speech models. A complete set does not change; deferred stage functions load when the
// backbone first needs them.
struct LFM3AudioModels {
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    // Stage functions keyed by stage index, ":" and function name.
    struct CoreMLLanguageModel {
        std::map<std::string, LFM3AudioStageModel> stages;
        Model head;
    };
    // A Core AI bundle; nothing here loads or runs one.
    struct CoreAILanguageModel {
        std::filesystem::path bundle;
    };
    using LanguageModel = std::variant<CoreMLLanguageModel, CoreAILanguageModel>;

    LFM3AudioBackend backend = LFM3AudioBackend::coreML;
    bool includesSpeech = false;
    LFM3AudioPackConfig config;
    LFM3AudioEmbeddingTable embedding;
    std::filesystem::path tokenizerURL;
    LanguageModel languageModel;
    std::map<std::int64_t, Model> encoder;  // keyed by rows per call: 12, 96, 375
    std::shared_ptr<const LFM3AudioSpeechModels> speech;

    // Brings the pack into the model cache (7 files, 12 with speech) and loads it, with one purge and
    // download when a load fails for a reason the cache can be blamed for. A load failure that points
    // to missing space (no space left on the device, a failed write of a compiled package) while less
    // than 30,000,000,000 bytes are free becomes LFM3AudioError.lowDiskSpace, which keeps the cache.
    // The Core AI backend is refused (unsupportedPlatform) before anything is downloaded.
    static LFM3AudioModels downloadAndLoad(LFM3AudioBackend backend, bool includeSpeech,
                                           const LFM3AudioComputeUnits& computeUnits = {},
                                           const DownloadProgressHandler& progressHandler = {},
                                           const DownloadConfig& config = DownloadConfig::defaultConfig(),
                                           std::stop_token stop = {});

    // Loads a pack folder already on disk. `coreAIDirectory` is accepted and not read. Failures
    // (LFM3AudioError unless noted): the Core AI backend; "config.json" missing or unsupported; an
    // embedding shape not of two entries ("embedding shape") or a table of another size; a missing
    // "assets/tokenizer.json"; a call plan naming a stage past the last ("stage N"); a missing model
    // ("coreml/NAME.mlmodelc"); errors of compiling and loading models pass unchanged. Nothing loaded
    // so far is kept after a failure.
    static LFM3AudioModels load(const std::filesystem::path& folder,
                                LFM3AudioBackend backend = LFM3AudioBackend::coreML,
                                const std::optional<std::filesystem::path>& coreAIDirectory = std::nullopt,
                                bool includeSpeech = false, const LFM3AudioComputeUnits& computeUnits = {});

    // "coreml/NAME.mlmodelc" of the folder, or "coreml/NAME.mlpackage" compiled for this load (the
    // compiled copy is not kept); `function` selects a function of a multifunction model.
    static Model loadModel(const std::string& name, const std::filesystem::path& folder,
                           const std::optional<std::string>& function,
                           platform::coreml::MLComputeUnits units);

    // There is no Core AI cache to clear.
    static void clearCoreAICache(const std::optional<std::filesystem::path>& coreAIDirectory);

    // Whether a load failure points to missing space: no space left on the device (or over quota), or
    // a failed write of a compiled package.
    static bool pointsToMissingSpace(const std::exception_ptr& error);
};

}  // namespace aurelon
