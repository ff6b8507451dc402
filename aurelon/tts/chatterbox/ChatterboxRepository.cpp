/*
 * Fills and mends the cache folder of a Chatterbox repository and loads its compiled bundles.
 * Existence on disk is the sole record of what has been fetched: the fetch skips names that are
 * present, so the repair step deletes files before it asks for them again, and a file may appear
 * under its name only when complete. The two cancellation helpers serve the ChatterboxSharedLoad
 * template, whose header thereby needs neither the dispatch nor the retry headers.
 */
#include "aurelon/tts/chatterbox/ChatterboxRepository.h"
#include "aurelon/tts/chatterbox/ChatterboxSharedLoad.h"

#include <exception>
#include <system_error>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/AssetDownloader.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/RetryPolicy.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/FileIO.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLSession.h"

namespace aurelon::chatterbox {

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& path) {
    // With an error code the test does not throw: a path that cannot be examined counts as
    // missing.
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace

// Stops at the first missing name; an empty list counts as present.
bool allPresent(const fs::path& repoDir, const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (!present(repoDir / name)) return false;
    return true;
}

void fetchAuxFiles(Repo repo, const std::vector<std::string>& files, const std::string& labelPrefix,
                   const std::string& largeFile, const fs::path& repoDir, const AppLogger& logger,
                   std::stop_token stop) {
    for (const std::string& name : files) {
        const fs::path destination = repoDir / name;
        // Makes the call resumable: after a failure, the next call goes on with the files still
        // missing.
        if (present(destination)) continue;
        // Creates the repository folder on first use, and the subfolder when a name contains one.
        fs::create_directories(destination.parent_path());
        const std::string address = ModelRegistry::baseURL() + "/" +
                                    ModelRegistry::mapRepoPath(repo.remotePath()) + "/resolve/main/" + name;
        const platform::net::URL url = ModelRegistry::parseOrThrow(address);
        const std::string label = labelPrefix + name;
        logger.debug("Fetching " + label + " from " + url.absoluteString());
        const platform::net::URLRequest request(url, DownloadConfig().timeout);
        // A body larger than the file can be is refused, not held.
        const std::size_t limit = name == largeFile ? std::size_t{1} << 30 : std::size_t{256} << 20;
        // The whole body is held in memory until it is written, so the limit also bounds what one
        // fetch can take up.
        const auto [body, response] = HFClient::session().data(request, stop, limit);
        // Checked before the write, or the text of an error page would be stored under the asset's
        // name and later be taken for the asset.
        if (response.statusCode < 200 || response.statusCode > 299)
            throw AssetDownloader::Error::invalidResponse(label, response.statusCode);
        // A partly written file would pass the presence test and be skipped from then on; the
        // atomic write keeps the name free until the body is complete.
        platform::foundation::writeFileAtomically(destination, body);
    }
}

void loadAuxWithRefetch(const AppLogger& logger, const std::vector<std::string>& files,
                        const fs::path& repoDir, std::stop_token stop, const std::function<void()>& refetch,
                        const std::function<void()>& loadAux) {
    try {
        loadAux();
        return;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Tested before anything is deleted, because offline the files could not be replaced.
        if (ModelHub::offlineMode()) {
            logger.warning("Offline mode: aux assets failed to load and re-fetch blocked. " +
                           errorDescription(error));
            throw;
        }
        if (RetryPolicy::isCancellation(error)) throw;
        // A load stopped while it failed keeps the files: only a failure of their content is mended.
        if (stop.stop_requested()) throw platform::dispatch::CancellationError();
        logger.warning("Aux assets failed to load (" + errorDescription(error) + "); re-fetching");
    }
    // Runs after the handler has ended, so a failure of the refetch or of the second load goes
    // straight to the caller and there is no third attempt. All the files go, since the error does
    // not tell which one was bad, and `fetchAuxFiles` would skip those left in place.
    for (const auto& name : files) {
        std::error_code ignored;
        // A file that is already gone is no error here; the aim is just that it be fetched again.
        fs::remove(repoDir / name, ignored);
    }
    refetch();
    loadAux();
}

void throwCancelled() {
    throw platform::dispatch::CancellationError();
}

bool isCancellation(const std::exception_ptr& error) {
    return RetryPolicy::isCancellation(error);
}

std::shared_ptr<platform::coreml::MLModel> loadModel(const fs::path& bundle) {
    platform::coreml::MLModelConfiguration configuration;
    // ChatterboxModelsTest expects this setting on all four models of the multilingual set.
    configuration.computeUnits = platform::coreml::MLComputeUnits::cpuAndGPU;
    return platform::coreml::MLModel::load(bundle, configuration);
}

}  // namespace aurelon::chatterbox
