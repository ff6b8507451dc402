#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>

#include "aurelon/shared/download/DownloadTypes.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// The FSMN detector's two models: a preprocessor that turns a waveform into 10 ms feature frames, and
// the FSMN scorer that gives each frame class scores (class 0: silence). Copies share the models.
struct FsmnVadModels {
    std::shared_ptr<platform::coreml::MLModel> preprocessor;
    std::shared_ptr<platform::coreml::MLModel> scorer;

    FsmnVadModels(std::shared_ptr<platform::coreml::MLModel> preprocessor,
                  std::shared_ptr<platform::coreml::MLModel> scorer)
        : preprocessor(std::move(preprocessor)), scorer(std::move(scorer)) {}

    // download(false), then load() of the folder once. A load that fails is passed on; the cache is
    // neither purged nor fetched again.
    static FsmnVadModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {},
                                         const DownloadConfig& config = DownloadConfig::defaultConfig(),
                                         std::stop_token stop = {});
    // Makes both models present and complete in the repository's folder under the models root and
    // returns the folder; with `force` the folder is deleted first.
    static std::filesystem::path download(bool force = false,
                                          const DownloadProgressHandler& progressHandler = {},
                                          const DownloadConfig& config = DownloadConfig::defaultConfig(),
                                          std::stop_token stop = {});
    // Loads both models from `folder`: each as a compiled bundle, else as a package compiled on the spot,
    // else ASRError "FSMN-VAD model not found: <name>".
    static FsmnVadModels load(const std::filesystem::path& folder);
    // Whether both compiled bundles are in `folder` and complete (a half-downloaded one is not).
    static bool modelsExist(const std::filesystem::path& folder);
    // The repository's folder under the models root.
    static std::filesystem::path defaultFolder();
};

}  // namespace aurelon
