#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

class AppLogger;

// How the model families that keep their models in a folder of their own (the FSMN detector, Canary,
// Paraformer, SenseVoice, Transcribe Lite, ...) find that folder and load a model from it by name.
//
//   const FamilyModelLoader loader("Canary model not found: ");
//   auto encoder = loader.loadModel(folder, "EncoderInt4", configuration);
//
// A model is looked for as a compiled bundle first and as a package second. A package is compiled at
// every load into a temporary bundle that is deleted as soon as the model is loaded, so nothing of it
// is left behind and the cache folder only ever holds what was downloaded.
class FamilyModelLoader {
public:
    // <application support>/Aurelon/Models, or <temporary>/Aurelon/Models when the system names no
    // application support folder.
    static std::filesystem::path modelsRoot();
    // modelsRoot() followed by the repository's folder name.
    static std::filesystem::path defaultFolder(Repo repo);

    // What a family's download() fetches into its default folder, and how it names itself in the log.
    struct Download {
        Repo repo;
        std::optional<std::string> variant;
        std::string family;             // "Paraformer" in "Downloading Paraformer models ..."
        std::string downloadingDetail;  // follows "models" in the line that starts the download
        bool logsSuccess = true;        // "Successfully downloaded <family> models" once it is done
    };
    // The download() of such a family: with `force` the default folder goes first (a missing one is
    // no error); otherwise a folder `modelsExist` finds complete is kept without a request ("<family>
    // models already present at: <folder>"). What is missing is fetched under modelsRoot(). Returns
    // the default folder.
    static std::filesystem::path download(
        const AppLogger& logger, const Download& what, bool force,
        const std::function<bool(const std::filesystem::path&)>& modelsExist,
        const DownloadProgressHandler& progressHandler, const DownloadConfig& config, std::stop_token stop);

    // `notFoundText` begins the error of a model found in neither form; the name follows it.
    explicit FamilyModelLoader(std::string notFoundText);

    const std::string& notFoundText() const { return notFoundText_; }

    // `folder`/`name`.mlmodelc when it exists; else `folder`/`name`.mlpackage, compiled and loaded;
    // else ASRError::processingFailed(notFoundText + name). Errors of compiling and loading pass
    // through unchanged.
    std::shared_ptr<platform::coreml::MLModel> loadModel(
        const std::filesystem::path& folder, const std::string& name,
        const platform::coreml::MLModelConfiguration& configuration) const;

    // The same for a compiled bundle named by its path inside the folder, extension included
    // ("coreml/lite_encoder_w48.mlmodelc"): the package is that path with the extension "mlpackage",
    // and the not-found error names the relative path as given.
    std::shared_ptr<platform::coreml::MLModel> loadBundle(
        const std::filesystem::path& folder, const std::string& relativeBundle,
        const platform::coreml::MLModelConfiguration& configuration) const;

    // Compiles an uncompiled package into a temporary bundle, loads it and deletes the bundle (also
    // when loading fails). Errors of compiling and loading pass through unchanged.
    static std::shared_ptr<platform::coreml::MLModel> loadPackage(
        const std::filesystem::path& package, const platform::coreml::MLModelConfiguration& configuration);

private:
    std::shared_ptr<platform::coreml::MLModel> load(
        const std::filesystem::path& compiled, const std::filesystem::path& package,
        const std::string& reportedName, const platform::coreml::MLModelConfiguration& configuration) const;

    std::string notFoundText_;
};

}  // namespace aurelon
