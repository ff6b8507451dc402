/*
 * Finds, downloads and loads the two CAM++ models, which share one folder under the common models
 * root. downloadAndLoad calls download and then load; download leaves the hub alone when
 * modelsComplete accepts the folder, and load passes each model's base name to a shared family
 * loader. Each model may be a .mlmodelc bundle or a .mlpackage, judged separately, so a folder may
 * mix the two forms. The only state kept here is a logger and a loader, both function-local
 * statics built on first use.
 */
#include "aurelon/speaker/CampPlusModels.h"

#include <set>
#include <system_error>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/FamilyModelLoader.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/coreml/MLModel.h"

namespace aurelon {

namespace fs = std::filesystem;

namespace {

const AppLogger& modelsLogger() {
    static const AppLogger instance("CampPlusModels");
    return instance;
}

std::shared_ptr<platform::coreml::MLModel> loadModel(const fs::path& folder, const std::string& name,
                                                     platform::coreml::MLComputeUnits units) {
    static const FamilyModelLoader loader("CAM++ model not found: ");
    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    return loader.loadModel(folder, name, configuration);
}

}  // namespace

CampPlusModels::CampPlusModels(std::shared_ptr<platform::coreml::MLModel> preprocessor,
                               std::shared_ptr<platform::coreml::MLModel> model)
    : preprocessor(std::move(preprocessor)), model(std::move(model)) {}

fs::path CampPlusModels::modelsRoot() {
    return FamilyModelLoader::modelsRoot();
}

fs::path CampPlusModels::campPlusFolder() {
    return modelsRoot() / Repo(Repo::campPlus).folderName();
}

// The error_code overloads turn a file system error into false instead of an exception. This looks
// only at the top-level bundle names, so a bundle with files missing inside still counts;
// modelsComplete is the check that decides about a download.
bool CampPlusModels::modelsExist(const fs::path& folder) {
    std::error_code error;
    return fs::exists(folder / ModelNames::CampPlus::preprocessorFile, error) &&
           fs::exists(folder / ModelNames::CampPlus::modelFile, error);
}

bool CampPlusModels::modelsComplete(const fs::path& folder) {
    for (const auto& name : {ModelNames::CampPlus::preprocessor, ModelNames::CampPlus::model}) {
        // Example: with a whole preprocessor package and only half a preprocessor bundle, bundle
        // is false and package is true, so the preprocessor passes and the loop goes on to the
        // embedding model.
        const bool bundle = ModelCache::incompleteFiles(folder, {name + ".mlmodelc"}).empty();
        const bool package = ModelCache::incompleteFiles(folder, {name + ".mlpackage"}).empty();
        if (!bundle && !package) return false;
    }
    return true;
}

fs::path CampPlusModels::download(bool force, const DownloadProgressHandler& progressHandler,
                                  const DownloadConfig& downloadConfig, std::stop_token stop) {
    const fs::path root = modelsRoot();
    const fs::path folder = campPlusFolder();
    if (force) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (modelsComplete(folder)) {
        // Complete in either form: a folder of packages is as usable as one of bundles, and a
        // bundle cut short by an interrupted download is not usable at all.
        modelsLogger().info("CAM++ models already present at: " + folder.string());
        return folder;
    }
    modelsLogger().info("Downloading CAM++ models from HuggingFace...");
    // The hub gets the models root, not the folder: the path returned below relies on the
    // repository landing in its own folder under that root.
    ModelHub::download(Repo::campPlus, root, std::nullopt, {}, downloadConfig, progressHandler, std::nullopt,
                       stop);
    return folder;
}

CampPlusModels CampPlusModels::load(const fs::path& folder) {
    // The preprocessor is loaded first, so when both models are absent the error names the
    // preprocessor.
    auto preprocessor =
        loadModel(folder, ModelNames::CampPlus::preprocessor, platform::coreml::MLComputeUnits::cpuOnly);
    auto model = loadModel(folder, ModelNames::CampPlus::model, platform::coreml::MLComputeUnits::cpuAndGPU);
    modelsLogger().info("Loaded CAM++ speaker-embedding models");
    return CampPlusModels(std::move(preprocessor), std::move(model));
}

CampPlusModels CampPlusModels::downloadAndLoad(const DownloadProgressHandler& progressHandler,
                                               const DownloadConfig& downloadConfig, std::stop_token stop) {
    const fs::path folder = download(false, progressHandler, downloadConfig, stop);
    // The hub's recovery: the files the folder holds now are the ones a failed load blames.
    std::set<std::string> required;
    for (const auto& name : {ModelNames::CampPlus::preprocessor, ModelNames::CampPlus::model}) {
        const std::string bundle = name + ".mlmodelc", package = name + ".mlpackage";
        // The package is required only when it is complete and the bundle is not. With neither
        // complete, the bundle name is used, as the preferred form.
        required.insert(ModelCache::incompleteFiles(folder, {bundle}).empty() ||
                                !ModelCache::incompleteFiles(folder, {package}).empty()
                            ? bundle
                            : package);
    }
    // The lambda borrows the local folder, so it has to run before this function returns. It may
    // run twice: once on the cached pair and once after a fresh download.
    return ModelHub::loadWithRecovery<CampPlusModels>(
        Repo::campPlus, modelsRoot(), required, std::nullopt, downloadConfig, progressHandler,
        [&] { return load(folder); }, stop);
}

}  // namespace aurelon
