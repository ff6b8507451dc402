/*
 * Finds a model family's folder, fills it by download when needed, and loads models from it in
 * compiled or package form. The two public name-based loads differ only in how they build the
 * candidate paths; both then go through load(), which picks the form, and loadPackage(), which
 * compiles into a temporary bundle and removes it again. The loader object holds nothing but the
 * start of its not-found message.
 */
#include "aurelon/shared/FamilyModelLoader.h"

#include <system_error>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/ModelHub.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/Directories.h"

namespace aurelon {

namespace fs = std::filesystem;

namespace {

// Removes a bundle the compiler made and the folder it made for it. Only an emptied folder goes, so
// a compiler that places its output elsewhere never costs anything else.
void removeCompiledCopy(const fs::path& compiled) {
    // Removal is best effort: an exception from here would replace the load's own result or error.
    std::error_code ignored;
    fs::remove_all(compiled, ignored);
    fs::remove(compiled.parent_path(), ignored);
}

}  // namespace

fs::path FamilyModelLoader::modelsRoot() {
    fs::path base = platform::foundation::Directories::applicationSupport();
    if (base.empty()) base = platform::foundation::Directories::temporary();
    return base / "Aurelon" / "Models";
}

fs::path FamilyModelLoader::defaultFolder(Repo repo) {
    // A nested folder name ("family/variant") stays below the root.
    return modelsRoot() / fs::path(repo.folderName()).relative_path();
}

fs::path FamilyModelLoader::download(const AppLogger& logger, const Download& what, bool force,
                                     const std::function<bool(const fs::path&)>& modelsExist,
                                     const DownloadProgressHandler& progressHandler,
                                     const DownloadConfig& config, std::stop_token stop) {
    const fs::path folder = defaultFolder(what.repo);
    // With `force`, modelsExist is not asked at all, and a failed removal does not stop the
    // download.
    if (force) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder)) {
        logger.info(what.family + " models already present at: " + folder.string());
        return folder;
    }
    logger.info("Downloading " + what.family + " models" + what.downloadingDetail + " from HuggingFace...");
    // The hub gets the root, not the family folder; the path returned below is the one computed
    // from the repository at the start.
    ModelHub::download(what.repo, modelsRoot(), what.variant, {}, config, progressHandler, std::nullopt,
                       stop);
    if (what.logsSuccess) logger.info("Successfully downloaded " + what.family + " models");
    return folder;
}

FamilyModelLoader::FamilyModelLoader(std::string notFoundText) : notFoundText_(std::move(notFoundText)) {}

std::shared_ptr<platform::coreml::MLModel> FamilyModelLoader::loadModel(
    const fs::path& folder, const std::string& name,
    const platform::coreml::MLModelConfiguration& configuration) const {
    // The extensions are appended to the name instead of replaced, so a name with a dot, such as
    // "v1.5", keeps its tail.
    return load(folder / (name + ".mlmodelc"), folder / (name + ".mlpackage"), name, configuration);
}

std::shared_ptr<platform::coreml::MLModel> FamilyModelLoader::loadBundle(
    const fs::path& folder, const std::string& relativeBundle,
    const platform::coreml::MLModelConfiguration& configuration) const {
    const fs::path compiled = folder / relativeBundle;
    // "coreml/lite_encoder_w48.mlmodelc" turns into "coreml/lite_encoder_w48.mlpackage" in the
    // same subfolder.
    fs::path package = compiled;
    package.replace_extension(".mlpackage");
    return load(compiled, package, relativeBundle, configuration);
}

std::shared_ptr<platform::coreml::MLModel> FamilyModelLoader::load(
    const fs::path& compiled, const fs::path& package, const std::string& reportedName,
    const platform::coreml::MLModelConfiguration& configuration) const {
    // The error_code overloads make a path that can't be queried count as absent instead of
    // throwing a filesystem error.
    std::error_code error;
    // Existence alone decides: a compiled bundle that is present but fails to load reports its
    // error, and the package is not tried.
    if (fs::exists(compiled, error)) return platform::coreml::MLModel::load(compiled, configuration);
    if (!fs::exists(package, error)) throw ASRError::processingFailed(notFoundText_ + reportedName);
    return loadPackage(package, configuration);
}

std::shared_ptr<platform::coreml::MLModel> FamilyModelLoader::loadPackage(
    const fs::path& package, const platform::coreml::MLModelConfiguration& configuration) {
    // Compiling stays outside the try block because until it returns there is no bundle path to
    // remove.
    const fs::path temporary = platform::coreml::MLModel::compileModel(package);
    try {
        auto model = platform::coreml::MLModel::load(temporary, configuration);
        // The loaded model holds everything it needs (weights stay mapped after the files go).
        removeCompiledCopy(temporary);
        return model;
    } catch (...) {
        // The bare rethrow below keeps the exception's original type, so callers can still catch
        // the runtime's own errors.
        removeCompiledCopy(temporary);
        throw;
    }
}

}  // namespace aurelon
