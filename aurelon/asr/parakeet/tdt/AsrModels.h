#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/tdt/AsrModelVersion.h"
#include "aurelon/asr/parakeet/tdt/AsrModelsError.h"
#include "aurelon/asr/parakeet/tdt/AsrVocabulary.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelConfiguration.h"
#include "platform/coreml/MLPredictionOptions.h"

namespace aurelon {

// One fixed-length function of a multifunction encoder.
struct EncoderLadderFunction {
    double seconds = 0;          // window length the function accepts
    std::int64_t melFrames = 0;  // mel frames of its input
    std::shared_ptr<platform::coreml::MLModel> model;
};

// A loaded Parakeet TDT model set, and the operations that find, download and load one. A model
// folder is `<models root>/<Repo::folderName()>`; operations given a folder treat its parent as the
// models root.
struct AsrModels {
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    Model encoder;  // none for the fused version, whose preprocessor also encodes
    Model preprocessor;
    Model decoder;
    Model joint;
    Model ctcHead;  // optional
    std::vector<EncoderLadderFunction> encoderLadder;  // ascending by seconds
    platform::coreml::MLModelConfiguration configuration;
    AsrVocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;
    // A number no other model set of this process has; copies of a set share it. Caches of decoded
    // windows key on it, so a reloaded set never answers with another set's results.
    std::uint64_t generation = 0;

    AsrModels(Model encoder, Model preprocessor, Model decoder, Model joint, Model ctcHead,
              std::vector<EncoderLadderFunction> encoderLadder, platform::coreml::MLModelConfiguration configuration,
              AsrVocabulary vocabulary, AsrModelVersion version);

    // True unless the version is the fused one.
    bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }
    static const std::set<std::string>& requiredModelNames();

    static platform::coreml::MLModelConfiguration defaultConfiguration();
    // cpuOnly when the environment has "CI" (whatever its value), else cpuAndNeuralEngine.
    static platform::coreml::MLModelConfiguration optimizedConfiguration(bool enableFP16);
    static platform::coreml::MLPredictionOptions optimizedPredictionOptions();
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
    // Versions whose compressed encoder needs newer model ops than a system offers are refused here.
    // The CPU runtime runs every op these sets use, so no version is refused.
    static void checkPlatformSupport(AsrModelVersion version);
    // Every required model and the vocabulary present and complete in <parent>/<folderName>.
    static bool modelsExist(const std::filesystem::path& folder, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision);
    // The same for the version inferred from the folder (v3 when none), precision int8.
    static bool modelsExist(const std::filesystem::path& folder);
    static std::optional<AsrModelVersion> inferredVersion(const std::filesystem::path& url);
    // The enc_<ms>ms functions of a multifunction encoder, ascending by length; never throws.
    static std::vector<EncoderLadderFunction> loadEncoderLadder(const std::filesystem::path& encoderFile,
                                                                platform::coreml::MLComputeUnits computeUnits,
                                                                const Model& defaultModel);

    // Downloads (when needed) and loads a version. The application passes no folder, no
    // configuration, precision int8 and no encoder units. A stop request through `stop` ends the
    // transfers with a cancellation (see RetryPolicy::isCancellation); a partial file stays partial.
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt,
                                     const std::optional<platform::coreml::MLModelConfiguration>& configuration =
                                         std::nullopt,
                                     AsrModelVersion version = AsrModelVersion::v3,
                                     ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                     std::optional<platform::coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                     const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // Makes the version's files present in the cache and returns the model folder. With `force` the
    // repository folder the files are downloaded into is emptied first.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to, bool force,
                                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                          std::optional<platform::coreml::MLComputeUnits> encoderComputeUnits =
                                              std::nullopt,
                                          const DownloadProgressHandler& progressHandler = {},
                                          std::stop_token stop = {});
    // Loads every model through the model hub (which repairs a damaged cache once).
    static AsrModels load(const std::filesystem::path& from,
                          const std::optional<platform::coreml::MLModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<platform::coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                          const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    static AsrModels loadFromCache(const std::optional<platform::coreml::MLModelConfiguration>& configuration,
                                   AsrModelVersion version,
                                   std::optional<platform::coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = {});
    static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& from,
                                          const std::optional<platform::coreml::MLModelConfiguration>& configuration,
                                          std::optional<platform::coreml::MLComputeUnits> encoderComputeUnits =
                                              std::nullopt,
                                          const DownloadProgressHandler& progressHandler = {});
    // Loads from the folder itself: no network, no recovery, no log lines.
    static AsrModels loadLocal(const std::filesystem::path& from, AsrModelVersion version,
                               const std::optional<platform::coreml::MLModelConfiguration>& configuration =
                                   std::nullopt,
                               ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                               std::optional<platform::coreml::MLComputeUnits> encoderComputeUnits = std::nullopt);
    // Fetches the vocabulary file directly when the model download left it out.
    static void ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                           const std::filesystem::path& targetDir, std::stop_token stop = {});
    // Whether the default cache of the version holds models that load.
    static bool isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision);

    // Reads a vocabulary file: a JSON array of pieces (id = position) or an object from decimal id
    // keys to pieces (keys that are not whole integers are skipped). Throws AsrModelsError.
    static AsrVocabulary parseVocabulary(const std::filesystem::path& file);
    // parseVocabulary of <parent>/<folderName>/<vocabulary file of the version>.
    static AsrVocabulary loadVocabulary(const std::filesystem::path& folder, AsrModelVersion version);
};

}  // namespace aurelon
