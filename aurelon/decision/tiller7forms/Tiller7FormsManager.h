#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/decision/tiller7forms/Tiller7FormsTypes.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
struct MLModelDescription;
}  // namespace platform::coreml
namespace platform::net {
class URL;
}

namespace aurelon {

// Scores 2 to 32 short option texts against a context text with the Tiller7Forms byte-level model
// and picks one. The model is checked against its contract before a manager is made from it:
//
//   inputs (exactly)  "context_ids" int32 [1, 224], "option_ids" int32 [1, 32, 96],
//                     "option_mask" int32 [1, 32]
//   outputs (at least) "logits" fp32 [1, 32], "probabilities" fp32 [1, 32]
//
// Predictions of one manager run one at a time.
class Tiller7FormsManager {
public:
    static constexpr int contextByteLimit = 224;
    static constexpr int optionByteLimit = 96;
    static constexpr int maximumOptions = 32;

    // Throws Tiller7FormsError::invalidModel when the model breaks the contract.
    explicit Tiller7FormsManager(std::shared_ptr<platform::coreml::MLModel> model);
    ~Tiller7FormsManager();
    Tiller7FormsManager(const Tiller7FormsManager&) = delete;
    Tiller7FormsManager& operator=(const Tiller7FormsManager&) = delete;

    // Loads the model from the models cache (`cacheDirectory`, or <application support>/Aurelon/Models),
    // downloading it on first use, with the model hub's one recovery.
    static std::unique_ptr<Tiller7FormsManager> load(
        const std::optional<std::filesystem::path>& cacheDirectory,
        platform::coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler = {},
        const DownloadConfig& downloadConfig = DownloadConfig::defaultConfig(), std::stop_token stop = {});
    // Loads a local compiled model (".mlmodelc") or model package (".mlpackage", compiled first) from a
    // file URL. The compiled copy of a package is deleted once the model is loaded.
    static std::unique_ptr<Tiller7FormsManager> load(const platform::net::URL& url,
                                                     platform::coreml::MLComputeUnits computeUnits);

    // Encodes the request, runs one prediction and checks its outputs. Throws Tiller7FormsError for a
    // bad request or output, CancellationError when stopped before any work; model errors pass
    // through unchanged.
    Tiller7FormsResult score(const std::string& context, const std::vector<std::string>& options,
                             std::stop_token stop = {});

    static std::filesystem::path defaultCacheDirectory();

private:
    static void validateModel(const platform::coreml::MLModelDescription& description);
    static std::unique_ptr<Tiller7FormsManager> loadFile(const std::filesystem::path& location,
                                                         platform::coreml::MLComputeUnits computeUnits);

    std::mutex mutex_;
    const std::shared_ptr<platform::coreml::MLModel> model_;
};

}  // namespace aurelon
