#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/HFTreeLister.h"
#include "aurelon/shared/download/ModelCachePreservingError.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/URLSession.h"

namespace aurelon {

class AppLogger;

// The package's entry to model supply: downloads of repositories and sub-folders into the local
// cache, single authenticated fetches, cache clearing, and loading with one recovery.
class ModelHub {
public:
    enum class ComputeUnits { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };
    // The one configuration every model of a load shares.
    struct LoadConfiguration {
        ComputeUnits computeUnits = ComputeUnits::all;
        bool allowLowPrecisionAccumulationOnGPU = true;
    };
    enum class LoadFailureVerdict { unavailable, truncated, intact };

    static const AppLogger& logger();

    static bool offlineMode();
    static void setOfflineMode(bool offline);
    static const platform::net::URLSession& session();

    // Removes the repository's folder; a missing folder is an error.
    static void clearCache(Repo repo, const std::filesystem::path& directory);
    // Removes the models root and the synthesis engines' cache folder, ignoring failures.
    static void clearAllCaches();
    // The default models root: <application support>/Aurelon/Models.
    static std::filesystem::path defaultModelsDirectory();

    // Brings the files `repo` needs (for `variant`, plus `additionalModelNames`) into
    // `directory`/folderName, one file at a time, resuming partial files.
    static void download(
        Repo repo, const std::filesystem::path& directory,
        const std::optional<std::string>& variant = std::nullopt,
        const std::set<std::string>& additionalModelNames = {},
        const DownloadConfig& config = DownloadConfig(), const DownloadProgressHandler& progressHandler = {},
        const std::optional<platform::net::URLSessionConfiguration>& configuration = std::nullopt,
        std::stop_token stop = {});

    // Brings every file below `subdirectory` of the repository into `to` (at its full repository
    // path), up to config.maxConcurrentFiles transfers at once.
    static void downloadSubdirectory(
        Repo repo, const std::string& subdirectory, const std::filesystem::path& to,
        const DownloadConfig& config = DownloadConfig(), const DownloadProgressHandler& progressHandler = {},
        const std::function<bool(const std::string&)>& shouldSkip = {},
        const std::optional<platform::net::URLSessionConfiguration>& configuration = std::nullopt,
        std::stop_token stop = {});

    // The listing predicate of the repository download.
    static HFTreeLister::Include repoIncludeRule(const std::optional<std::string>& subPath,
                                                 const std::vector<std::string>& patterns,
                                                 bool sweepsRootMetadata);

    // A small file into memory with retries and content checks; a body past `maxBytes` (64 MiB when
    // not given) ends the transfer as an invalid artifact.
    static std::string fetchFile(const platform::net::URL& url, const std::string& description,
                                 int maxAttempts = 4, double minBackoff = 1.0,
                                 platform::dispatch::Clock& clock = platform::dispatch::SystemClock::shared(),
                                 std::stop_token stop = {}, std::optional<std::int64_t> maxBytes = std::nullopt);
    // One authenticated GET, answered as received; a body past `maxBytes` ends it with the session's
    // dataLengthExceedsMaximum error.
    static std::pair<std::string, platform::net::HTTPURLResponse> fetchWithAuth(
        const platform::net::URL& url, std::stop_token stop = {},
        std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

    // After a second failed load: compares local sizes with the published ones and logs the verdict.
    static void logLoadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory,
                                            const std::set<std::string>& requiredFiles);
    static LoadFailureVerdict diagnoseLoadFailure(Repo repo, const std::filesystem::path& directory,
                                                  const std::set<std::string>& requiredFiles);

    // Ensures the required files are in the cache, runs `load`, and on a failure the cache can be
    // blamed for, deletes the repository folder, downloads again and loads once more.
    template <class T>
    static T loadWithRecovery(Repo repo, const std::filesystem::path& directory,
                              const std::set<std::string>& requiredFiles,
                              const std::optional<std::string>& variant, const DownloadConfig& config,
                              const DownloadProgressHandler& progressHandler, const std::function<T()>& load,
                              std::stop_token stop = {}) {
        std::optional<T> result;
        loadWithRecoveryErased(
            repo, directory, requiredFiles, variant, config, progressHandler, [&] { result.emplace(load()); },
            stop);
        return std::move(*result);
    }

    // Downloads when needed, then loads each named compiled bundle with `loader`; one recovery that
    // deletes the named bundles and downloads them again.
    template <class Model>
    static std::map<std::string, Model> loadModels(
        Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
        ComputeUnits computeUnits, const std::optional<std::string>& variant, const DownloadConfig& config,
        const DownloadProgressHandler& progressHandler,
        const std::function<Model(const std::filesystem::path&, const LoadConfiguration&)>& loader,
        std::stop_token stop = {}) {
        std::map<std::string, Model> models;
        loadModelsErased(
            repo, modelNames, directory, computeUnits, variant, config, progressHandler,
            [&](const std::string& name, const std::filesystem::path& url,
                const LoadConfiguration& configuration) {
                auto model = loader(url, configuration);
                models.insert_or_assign(name, std::move(model));
            },
            [&] { models.clear(); }, stop);
        return models;
    }

    // loadModels with the model runtime: each named bundle becomes an MLModel, all loaded with one
    // configuration (the given compute units, low-precision GPU accumulation allowed).
    static std::map<std::string, std::shared_ptr<platform::coreml::MLModel>> loadModels(
        Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
        platform::coreml::MLComputeUnits computeUnits,
        const std::optional<std::string>& variant = std::nullopt,
        const DownloadConfig& config = DownloadConfig(), const DownloadProgressHandler& progressHandler = {},
        std::stop_token stop = {});

    // One attempt of loadModels without its recovery: downloads what is missing or incomplete, then
    // loads each named bundle. Families with their own recovery sequence build it on this.
    static std::map<std::string, std::shared_ptr<platform::coreml::MLModel>> loadModelsOnce(
        Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
        platform::coreml::MLComputeUnits computeUnits,
        const std::optional<std::string>& variant = std::nullopt,
        const DownloadConfig& config = DownloadConfig(), const DownloadProgressHandler& progressHandler = {},
        std::stop_token stop = {});

    // The download's list followed by the published files that a legacy folder also holds.
    static std::vector<RemoteFile> filesForLegacyAdoption(const std::vector<RemoteFile>& files,
                                                          const std::filesystem::path& folder, Repo repo,
                                                          const std::string& revision,
                                                          const std::optional<std::string>& subPath,
                                                          bool includeRepoRootFiles,
                                                          const HFTreeLister::PageFetcher& fetch);

    // The marker that records a set of files that was downloaded intact and still failed to load.
    static inline const std::string loadFailureMarkerName = ".aurelon-load-failure";

private:
    static void loadWithRecoveryErased(Repo repo, const std::filesystem::path& directory,
                                       const std::set<std::string>& requiredFiles,
                                       const std::optional<std::string>& variant,
                                       const DownloadConfig& config,
                                       const DownloadProgressHandler& progressHandler,
                                       const std::function<void()>& load, std::stop_token stop);
    static void loadModelsOnceErased(Repo repo, const std::vector<std::string>& modelNames,
                                     const std::filesystem::path& directory, ComputeUnits computeUnits,
                                     const std::optional<std::string>& variant, const DownloadConfig& config,
                                     const DownloadProgressHandler& progressHandler,
                                     const std::function<void(const std::string&, const std::filesystem::path&,
                                                              const LoadConfiguration&)>& loadOne,
                                     const std::function<void()>& releaseLoaded, std::stop_token stop);
    static void loadModelsErased(Repo repo, const std::vector<std::string>& modelNames,
                                 const std::filesystem::path& directory, ComputeUnits computeUnits,
                                 const std::optional<std::string>& variant, const DownloadConfig& config,
                                 const DownloadProgressHandler& progressHandler,
                                 const std::function<void(const std::string&, const std::filesystem::path&,
                                                          const LoadConfiguration&)>& loadOne,
                                 const std::function<void()>& releaseLoaded, std::stop_token stop);
};

}  // namespace aurelon
