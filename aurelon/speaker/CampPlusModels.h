#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "aurelon/shared/download/DownloadTypes.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// The two models of the CAM++ voice print: the preprocessor (waveform to 80-band filter-bank
// features, run on the CPU) and the embedding model (features to 192 values, CPU and GPU). Each is
// found in the repository folder as a compiled bundle (preferred) or as a package compiled on load.
struct CampPlusModels {
    std::shared_ptr<platform::coreml::MLModel> preprocessor;
    std::shared_ptr<platform::coreml::MLModel> model;

    CampPlusModels(std::shared_ptr<platform::coreml::MLModel> preprocessor,
                   std::shared_ptr<platform::coreml::MLModel> model);

    // download(false), then load from its folder. A load of the cached pair that fails for a reason
    // other than offline mode, cancellation or a transient network error deletes the cached pair,
    // downloads and loads once more.
    static CampPlusModels downloadAndLoad(
        const DownloadProgressHandler& progressHandler = {},
        const DownloadConfig& downloadConfig = DownloadConfig::defaultConfig(), std::stop_token stop = {});
    // Returns the CAM++ folder; with `force` it is deleted first (a failure to delete is ignored).
    // Without force it returns at once when both models are complete in either form.
    static std::filesystem::path download(
        bool force = false, const DownloadProgressHandler& progressHandler = {},
        const DownloadConfig& downloadConfig = DownloadConfig::defaultConfig(), std::stop_token stop = {});
    // Both models from `folder`; ASRError.processingFailed "CAM++ model not found: <name>" when one
    // exists in neither form, the runtime's errors unchanged.
    static CampPlusModels load(const std::filesystem::path& folder);
    // Whether both compiled bundles exist in `folder`.
    static bool modelsExist(const std::filesystem::path& folder);

    // <application support>/Aurelon/Models (the temporary folder when there is no application support).
    static std::filesystem::path modelsRoot();
    // The models root + the repository's folder.
    static std::filesystem::path campPlusFolder();
    // Whether each model is complete as a bundle or as a package.
    static bool modelsComplete(const std::filesystem::path& folder);
};

}  // namespace aurelon
