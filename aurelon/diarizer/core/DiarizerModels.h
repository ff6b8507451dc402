#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "aurelon/shared/download/DownloadTypes.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// The model set of the chunked diarizer: the powerset segmentation model and the speaker-embedding
// model, with the time it took to get them ready. Immutable once made; copies share the models.
struct DiarizerModels {
    std::shared_ptr<platform::coreml::MLModel> segmentationModel;
    std::shared_ptr<platform::coreml::MLModel> embeddingModel;
    double compilationDuration = 0;  // seconds, from the start of the load to both models loaded

    // "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc".
    static const std::set<std::string>& requiredModelNames();

    // The diarizer repository's folder under the default models root.
    static std::filesystem::path defaultModelsDirectory();
    // Low-precision GPU accumulation allowed; CPU and Neural Engine when the environment holds "CI"
    // (whatever its value), otherwise all compute units.
    static platform::coreml::MLModelConfiguration defaultConfiguration();

    // The two compiled models from local paths, with `configuration` or the default one.
    static DiarizerModels load(
        const std::filesystem::path& localSegmentationModel, const std::filesystem::path& localEmbeddingModel,
        const std::optional<platform::coreml::MLModelConfiguration>& configuration = std::nullopt);

    // Brings both models into the cache and loads them, with the hub's one recovery: a load failure
    // that is not offline, cancelled or a transient network error deletes both model files and
    // downloads and loads once more; a second failure is thrown after the size diagnosis (unless
    // cancelled). `directory` is the repository's folder when its last component is the repository's
    // folder name, otherwise the models root under which that folder lives; nothing outside it is
    // touched. Without a directory, defaultModelsDirectory().
    static DiarizerModels download(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        const std::optional<platform::coreml::MLModelConfiguration>& configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {},
        const DownloadConfig& downloadConfig = DownloadConfig::defaultConfig(), std::stop_token stop = {});
    // The same as download.
    static DiarizerModels load(
        const std::optional<std::filesystem::path>& directory,
        const std::optional<platform::coreml::MLModelConfiguration>& configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {},
        const DownloadConfig& downloadConfig = DownloadConfig::defaultConfig(), std::stop_token stop = {});
    static DiarizerModels downloadIfNeeded(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        const std::optional<platform::coreml::MLModelConfiguration>& configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {},
        const DownloadConfig& downloadConfig = DownloadConfig::defaultConfig(), std::stop_token stop = {});

    // The models root for a directory argument (see download).
    static std::filesystem::path modelsRoot(const std::filesystem::path& directory);
};

}  // namespace aurelon
