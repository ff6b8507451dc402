#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/download/DownloadTypes.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// The loaded model set of whole-recording diarization: powerset segmentation, the FBank front end,
// the masked speaker embedding, the PLDA rho projection, and psi, the between-speaker variance of
// each of the 128 PLDA dimensions. Immutable once loaded; the models are shared by every copy.
struct OfflineDiarizerModels {
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    static constexpr std::size_t pldaDimension = 128;
    static inline const std::string pldaParametersFile = "plda-parameters.json";

    Model segmentationModel;
    Model fbankModel;
    Model embeddingModel;
    Model pldaRhoModel;
    std::vector<double> pldaPsi;
    double compilationDuration = 0;  // seconds, the whole load

    // The models root of the package's cache, without a repository folder.
    static std::filesystem::path defaultModelsDirectory();

    // Brings the repository's offline files into the cache under `from` (the default root when
    // absent), loads segmentation, embedding and PLDA models with the configuration's compute units
    // (all when absent) and the FBank model on the CPU, each load with the hub's one recovery, and
    // reads psi. Throws the hub's errors, modelNotLoaded for a model the hub did not return, and
    // processingFailed for a missing or malformed psi file.
    static OfflineDiarizerModels load(
        const std::optional<std::filesystem::path>& from = std::nullopt,
        const std::optional<platform::coreml::MLModelConfiguration>& configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {},
        const DownloadConfig& downloadConfig = DownloadConfig::defaultConfig(), std::stop_token stop = {});

    // Psi from the first parameter file found under `root`: root itself, then the repository's local
    // folder, its repository name, and the local folder with "-offline". Exactly 128 values.
    static std::vector<double> loadPLDAPsi(const std::filesystem::path& root);
    // Psi from the text of a parameter file ("tensors" -> "psi" -> "data_base64": little-endian
    // 32-bit floats in Base64, unknown characters skipped, 1 to 3 trailing bytes ignored). Every
    // refusal is OfflineDiarizationError::processingFailed: malformed or too deeply nested JSON, a
    // missing or mistyped key, a count other than 128 and a value that is not finite.
    static std::vector<double> decodePLDAPsi(std::string_view json);

    // The segmentation, embedding and PLDA models of a hub load, in that order; the first missing
    // one is modelNotLoaded("Segmentation"), ("Embedding") or ("PldaRho").
    static std::array<Model, 3> primaryModels(const std::map<std::string, Model>& loaded);
    // ".cpuOnly", ".cpuAndGPU", ".all", ".cpuAndNeuralEngine", else ".unknown".
    static std::string computeUnitsLabel(platform::coreml::MLComputeUnits units);
};

}  // namespace aurelon
