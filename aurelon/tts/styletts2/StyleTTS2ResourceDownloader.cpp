/*
 * Checks the local model cache and downloads what the speech engine lacks. Each method settles on
 * a folder, looks for the files it needs there and calls a downloader only if some are absent.
 * Failed transfers come out as StyleTTS2Error, after a check that lets a requested stop come out
 * as a cancellation. ensureBucket() alone starts from the repository folder, such as
 * ensureDefaultModels() returns, and works back to the models root. No state but the logger
 * outlives a call, so the disk decides whether a fetch is needed.
 */
#include "aurelon/tts/styletts2/StyleTTS2ResourceDownloader.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/AssetDownloader.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/shared/TtsCacheDirectory.h"
#include "aurelon/tts/styletts2/StyleTTS2Error.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace {

namespace fs = std::filesystem;

const std::string kLexiconFile = "us_lexicon_cache.json";

// Made on first use, so it does not depend on the order in which static objects of different files
// are initialised.
const AppLogger& logger() {
    static const AppLogger instance("StyleTTS2ResourceDownloader");
    return instance;
}

// These filesystem calls throw on failure, and the callers run them outside their try blocks, so a
// disk error arrives as itself and not as downloadFailed.
fs::path defaultCacheRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    if (!fs::exists(root)) fs::create_directories(root);
    return root;
}

// Only the chosen branch runs: with a folder from the caller, the default cache is neither looked
// up nor created.
fs::path modelsRoot(const std::optional<fs::path>& directory) {
    return directory ? *directory : defaultCacheRoot();
}

}  // namespace

fs::path StyleTTS2ResourceDownloader::ensureDefaultModels(const std::optional<fs::path>& directory,
                                                          const DownloadProgressHandler& progressHandler,
                                                          std::stop_token stop) {
    const fs::path root = modelsRoot(directory);
    const fs::path folder = root / Repo(Repo::styletts2).folderName();
    // Incomplete bundles (a transfer cut short) count as missing, so they are fetched again.
    if (ModelCache::incompleteFiles(folder, ModelNames::StyleTTS2::requiredModels()).empty()) {
        logger().info("StyleTTS2 default models found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
    try {
        ModelHub::download(Repo::styletts2, root, std::nullopt, {}, DownloadConfig(), progressHandler,
                           std::nullopt, stop);
    } catch (const std::exception& error) {
        // A fetch the caller stopped is a cancellation, not a broken hub: callers that fall back
        // on a failure must not mistake one for the other.
        platform::dispatch::checkCancellation(stop);
        throw StyleTTS2Error::downloadFailed(error.what());
    }
    return folder;
}

void StyleTTS2ResourceDownloader::ensureBucket(int t, const fs::path& repoFolder, std::stop_token stop) {
    // An unsupported size shows as an empty set of names. It has to be caught here, since an empty
    // set would also have no missing files and pass for a complete bucket.
    const ModelNameSet names = ModelNames::StyleTTS2::bucketModels(t);
    if (names.empty()) throw StyleTTS2Error::noBucketAvailable(t);
    const std::vector<std::string> missing = ModelCache::incompleteFiles(repoFolder, names);
    if (missing.empty()) return;
    const std::string size = std::to_string(t);
    logger().info("Fetching StyleTTS2 bucket T=" + size + " (" + std::to_string(missing.size()) +
                  " bundles)");
    // The models root is the repository folder without the parts of its local folder name.
    fs::path root = repoFolder;
    const std::string& folderName = Repo(Repo::styletts2).folderName();
    // Counts the path components in the local name: "styletts2" has no slash and gives 1 step, so
    // "/m/styletts2" leads back to "/m"; a name like "a/b" would take 2. repoFolder must end in
    // that name without a trailing separator, which would use up a step.
    const auto parts = 1 + std::count(folderName.begin(), folderName.end(), '/');
    for (std::ptrdiff_t k = 0; k < parts; ++k) root = root.parent_path();
    try {
        // The variant is named after the size, "t128" for 128. The whole variant is requested,
        // while the missing list only decides whether to ask and what to log.
        ModelHub::download(Repo::styletts2, root, "t" + size, {}, DownloadConfig(), {}, std::nullopt, stop);
    } catch (const std::exception& error) {
        platform::dispatch::checkCancellation(stop);
        throw StyleTTS2Error::downloadFailed("bucket T=" + size + " \u2014 " + error.what());
    }
}

void StyleTTS2ResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                  const DownloadProgressHandler& progressHandler,
                                                  std::stop_token stop) {
    const fs::path root = modelsRoot(directory);
    const fs::path folder = root / Repo(Repo::kokoro).folderName();
    // Tests for the files by name because the kokoro folder also holds the lexicon; its mere
    // existence says nothing about the model.
    if (ModelCache::incompleteFiles(folder, ModelNames::G2P::requiredModels()).empty()) return;
    logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
    try {
        ModelHub::download(Repo::kokoro, root, std::string("g2p-only"), {}, DownloadConfig(), progressHandler,
                           std::nullopt, stop);
    } catch (const std::exception& error) {
        platform::dispatch::checkCancellation(stop);
        throw StyleTTS2Error::downloadFailed(std::string("kokoro G2P assets: ") + error.what());
    }
}

fs::path StyleTTS2ResourceDownloader::ensureLexiconCache(const std::optional<fs::path>& directory,
                                                         std::stop_token stop) {
    const fs::path folder = modelsRoot(directory) / Repo(Repo::kokoro).folderName();
    // Runs before the lookup and does nothing if the folder exists, so the returned path is a real
    // folder on both ways out.
    fs::create_directories(folder);
    const fs::path destination = folder / kLexiconFile;
    // With an error code, a failing check does not throw but reads as "not there", and the
    // download is tried.
    std::error_code error;
    if (fs::exists(destination, error)) return folder;
    const std::string address = ModelRegistry::baseURL() + "/" +
                                ModelRegistry::mapRepoPath(Repo(Repo::kokoro).remotePath()) +
                                "/resolve/main/" + kLexiconFile;
    const auto url = platform::net::URL::parse(address);
    // Thrown outside the try block below, so the message isn't wrapped in a second downloadFailed.
    if (!url)
        throw StyleTTS2Error::downloadFailed(kLexiconFile + ": " +
                                             ModelRegistry::Error::invalidURL(address).what());
    try {
        AssetDownloader::ensure(
            {kLexiconFile, *url, destination, true, AssetDownloader::TransferMode::data()},
            HFClient::session(), logger(), stop);
    } catch (const std::exception& failure) {
        // Has to come before the throw: once wrapped as downloadFailed, a stop could no longer be
        // told from a failed transfer.
        platform::dispatch::checkCancellation(stop);
        throw StyleTTS2Error::downloadFailed(kLexiconFile + ": " + failure.what());
    }
    return folder;
}

}  // namespace aurelon
