/*
 * Gets the segmentation and embedding models ready as one set, either from two local paths or
 * through the model hub, and times the work. The hub route first reduces the caller's directory to
 * the models root, then loads by model name and picks the two results out of the returned map. The
 * directory-based load() and downloadIfNeeded() are other names for download().
 */
#include "aurelon/diarizer/core/DiarizerModels.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "aurelon/diarizer/core/DiarizerError.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/ProcessInfo.h"

namespace aurelon {

namespace fs = std::filesystem;

namespace {

// Built on first use, which avoids any dependence on the order in which static objects of
// different source files are set up.
const AppLogger& modelsLogger() {
    static const AppLogger instance("DiarizerModels");
    return instance;
}

// Uses the steady clock, so a change of the system time cannot distort the duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether `directory` ends with the components of the repository's folder name.
bool namesRepositoryFolder(const fs::path& directory) {
    std::vector<fs::path> tail;
    for (const auto& part : fs::path(Repo(Repo::diarizer).folderName())) tail.push_back(part);
    std::vector<fs::path> parts;
    for (const auto& part : directory.lexically_normal()) {
        // A trailing separator leaves an empty last component; dropping it makes "/m/x/" and
        // "/m/x" match alike.
        if (!part.empty()) parts.push_back(part);
    }
    // Something must stand before the folder name. A bare relative folder name is therefore not
    // recognized: its parent would be an empty path, so modelsRoot keeps it as the root.
    if (parts.size() <= tail.size()) return false;
    // Compares from the end backwards, which also works for a folder name of several components.
    return std::equal(tail.rbegin(), tail.rend(), parts.rbegin());
}

}  // namespace

const std::set<std::string>& DiarizerModels::requiredModelNames() {
    return ModelNames::Diarizer::requiredModels();
}

fs::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo(Repo::diarizer).folderName());
}

platform::coreml::MLModelConfiguration DiarizerModels::defaultConfiguration() {
    platform::coreml::MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = platform::foundation::ProcessInfo::environment("CI")
                                     ? platform::coreml::MLComputeUnits::cpuAndNeuralEngine
                                     : platform::coreml::MLComputeUnits::all;
    return configuration;
}

fs::path DiarizerModels::modelsRoot(const fs::path& directory) {
    // Named after the repository's folder: that folder itself, so its parent is the root. Any other
    // name is the root: taking its parent would reach into a folder the caller never gave.
    if (!namesRepositoryFolder(directory)) return directory;
    fs::path root = directory.lexically_normal();
    // Normalizing keeps a trailing separator, and the first parent_path() would remove just that.
    // Taking it off here makes "/m/x/" end at "/m" rather than "/m/x".
    if (!root.has_filename()) root = root.parent_path();
    for (const auto& part : fs::path(Repo(Repo::diarizer).folderName())) {
        (void)part;
        // One level up per component of the folder name: for a name of two parts, "/m/a/b" goes to
        // "/m/a" and then to "/m".
        root = root.parent_path();
    }
    return root;
}

DiarizerModels DiarizerModels::load(
    const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
    const std::optional<platform::coreml::MLModelConfiguration>& configuration) {
    modelsLogger().info("Loading predownloaded models");
    // One configuration serves both models. The argument of value_or is evaluated in any case, so
    // the environment is read even when the caller passes a configuration.
    const auto used = configuration.value_or(defaultConfiguration());
    const auto started = std::chrono::steady_clock::now();
    DiarizerModels models;
    models.segmentationModel = platform::coreml::MLModel::load(localSegmentationModel, used);
    models.embeddingModel = platform::coreml::MLModel::load(localEmbeddingModel, used);
    models.compilationDuration = secondsSince(started);
    return models;
}

DiarizerModels DiarizerModels::download(
    const std::optional<fs::path>& directory,
    const std::optional<platform::coreml::MLModelConfiguration>& configuration,
    const DownloadProgressHandler& progressHandler, const DownloadConfig& downloadConfig,
    std::stop_token stop) {
    modelsLogger().info("Checking for diarizer models...");
    // Taken before the hub is asked, so compilationDuration includes the time of a download, not
    // just of loading.
    const auto started = std::chrono::steady_clock::now();
    // The default directory goes through modelsRoot as well: it ends in the repository's folder,
    // which lives under the root, so passing it on unchanged would nest that folder twice.
    const fs::path root = modelsRoot(directory.value_or(defaultModelsDirectory()));
    const auto used = configuration.value_or(defaultConfiguration());
    const auto& names = requiredModelNames();
    // The hub's load keeps the recovery sequence of this set: first failure logged, both files
    // purged, one more download and load, size diagnosis after a second failure.
    const auto loaded =
        ModelHub::loadModels(Repo::diarizer, std::vector<std::string>(names.begin(), names.end()), root,
                             used.computeUnits, std::nullopt, downloadConfig, progressHandler, stop);
    // A missing entry and a null model are treated alike and end in modelDownloadFailed, so a
    // returned set has both models.
    const auto segmentation = loaded.find(ModelNames::Diarizer::segmentationFile);
    const auto embedding = loaded.find(ModelNames::Diarizer::embeddingFile);
    if (segmentation == loaded.end() || !segmentation->second || embedding == loaded.end() ||
        !embedding->second)
        throw DiarizerError::modelDownloadFailed();
    DiarizerModels models;
    models.segmentationModel = segmentation->second;
    models.embeddingModel = embedding->second;
    models.compilationDuration = secondsSince(started);
    return models;
}

// Chosen over the local load() when the second argument is a configuration or absent; two paths
// select the other one.
DiarizerModels DiarizerModels::load(
    const std::optional<fs::path>& directory,
    const std::optional<platform::coreml::MLModelConfiguration>& configuration,
    const DownloadProgressHandler& progressHandler, const DownloadConfig& downloadConfig,
    std::stop_token stop) {
    return download(directory, configuration, progressHandler, downloadConfig, stop);
}

// Makes no check of its own whether files are present; that is left to the hub, as in download().
DiarizerModels DiarizerModels::downloadIfNeeded(
    const std::optional<fs::path>& directory,
    const std::optional<platform::coreml::MLModelConfiguration>& configuration,
    const DownloadProgressHandler& progressHandler, const DownloadConfig& downloadConfig,
    std::stop_token stop) {
    return download(directory, configuration, progressHandler, downloadConfig, stop);
}

}  // namespace aurelon
