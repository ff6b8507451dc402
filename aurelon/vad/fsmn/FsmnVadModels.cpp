/*
 * Finds, downloads and loads the two Core ML models of the FSMN detector, leaving the shared work
 * to FamilyModelLoader and ModelCache. downloadAndLoad chains the steps: download yields the
 * folder, and load opens both models from it. The logger and the loader are the only shared state,
 * each built on first use.
 */
#include "aurelon/vad/fsmn/FsmnVadModels.h"

#include <system_error>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/FamilyModelLoader.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/MLModel.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;

namespace {

const AppLogger& logger() {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const AppLogger instance("FsmnVadModels");
    return instance;
}

const FamilyModelLoader& loader() {
    // Ends in a colon and a space because the name of the model follows it.
    static const FamilyModelLoader instance("FSMN-VAD model not found: ");
    return instance;
}

}  // namespace

fs::path FsmnVadModels::defaultFolder() {
    return FamilyModelLoader::defaultFolder(Repo::fsmnVad);
}

bool FsmnVadModels::modelsExist(const fs::path& folder) {
    // An empty list of incomplete files means that every required model is there.
    return ModelCache::incompleteFiles(folder, ModelNames::FsmnVad::requiredModels()).empty();
}

fs::path FsmnVadModels::download(bool force, const DownloadProgressHandler& progressHandler,
                                 const DownloadConfig& config, std::stop_token stop) {
    // modelsExist goes in as the completeness test, so download and callers of modelsExist judge a
    // folder by the same rule.
    return FamilyModelLoader::download(logger(),
                                       {.repo = Repo::fsmnVad, .family = "FSMN-VAD", .logsSuccess = false},
                                       force, modelsExist, progressHandler, config, stop);
}

FsmnVadModels FsmnVadModels::load(const fs::path& folder) {
    // Loaded first, so if both models are missing the error names the preprocessor.
    auto preprocessor =
        loader().loadModel(folder, ModelNames::FsmnVad::preprocessor,
                           MLModelConfigurationUtils::withComputeUnits(MLComputeUnits::cpuOnly));
    auto scorer =
        loader().loadModel(folder, ModelNames::FsmnVad::scorer,
                           MLModelConfigurationUtils::withComputeUnits(MLComputeUnits::cpuAndNeuralEngine));
    // Reached only when both loads have succeeded.
    logger().info("Loaded FSMN-VAD models");
    return FsmnVadModels(std::move(preprocessor), std::move(scorer));
}

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler,
                                             const DownloadConfig& config, std::stop_token stop) {
    // Fetched only when files are missing, then loaded once: a load that fails is reported as it is,
    // without purging the cache or downloading again.
    return load(download(false, progressHandler, config, std::move(stop)));
}

}  // namespace aurelon
