/*
 * Finds the engine's files on disk and downloads them only when they are absent. Both the full
 * model set and a single voice resolve to the same repository folder, check it first, and turn an
 * exception from the hub into downloadFailed. Loading a voice style chains the voice download to
 * the parser, so it works from a cold cache too. A directory passed in is the models root, not the
 * repository folder itself.
 */
#include "aurelon/tts/supertonic3/Supertonic3ResourceDownloader.h"

#include <exception>
#include <system_error>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/shared/TtsCacheDirectory.h"
#include "aurelon/tts/supertonic3/Supertonic3Error.h"
#include "aurelon/tts/supertonic3/Supertonic3VoiceStyle.h"

namespace aurelon {

namespace {

namespace fs = std::filesystem;

const AppLogger& logger() {
    static const AppLogger instance("Supertonic3ResourceDownloader");
    return instance;
}

// Runs outside the download try blocks, so a failure to create the folder surfaces as
// std::filesystem::filesystem_error and not as downloadFailed.
fs::path defaultCacheRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    if (!fs::exists(root)) fs::create_directories(root);
    return root;
}

// The default root is resolved, and created if needed, only when the caller gives no directory.
fs::path modelsRoot(const std::optional<fs::path>& directory) {
    return directory ? *directory : defaultCacheRoot();
}

// The error_code overload does not throw on a path that cannot be examined; such a path counts as
// absent and leads to a download attempt.
bool existsQuietly(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace

fs::path Supertonic3ResourceDownloader::repositoryFolder(const std::optional<fs::path>& directory) {
    return modelsRoot(directory) / Repo(Repo::supertonic3).folderName();
}

fs::path Supertonic3ResourceDownloader::ensureModels(const std::optional<fs::path>& directory,
                                                     const std::optional<std::string>& veVariant,
                                                     const DownloadProgressHandler& progressHandler,
                                                     std::stop_token stop) {
    const fs::path root = modelsRoot(directory);
    const fs::path folder = root / Repo(Repo::supertonic3).folderName();
    // The required list depends on the variant, so a folder complete for one estimator can still
    // need a download for another.
    if (ModelCache::incompleteFiles(folder, ModelNames::Supertonic3::requiredFiles(veVariant)).empty()) {
        logger().info("Supertonic-3 assets found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
    try {
        // The hub gets the root here, while the voice download below passes the repository folder.
        ModelHub::download(Repo::supertonic3, root, veVariant, {}, DownloadConfig(), progressHandler,
                           std::nullopt, stop);
    } catch (const std::exception& error) {
        throw Supertonic3Error::downloadFailed(error.what());
    }
    return folder;
}

fs::path Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice voice,
                                                           const std::optional<fs::path>& directory,
                                                           const DownloadProgressHandler& progressHandler,
                                                           std::stop_token stop) {
    const fs::path folder = repositoryFolder(directory);
    const std::string raw(rawValue(voice));
    const std::string relative = fileName(voice);
    const fs::path file = folder / relative;
    if (existsQuietly(file)) {
        logger().info("Supertonic-3 voice " + raw + " found in cache");
        return file;
    }
    logger().info("Downloading Supertonic-3 voice " + raw + " from HuggingFace\u2026");
    try {
        // The predicate is true for every path except this voice's file, which keeps the other
        // voices out of the download. It holds its own copy of the name.
        ModelHub::downloadSubdirectory(
            Repo::supertonic3, "voice_styles", folder, DownloadConfig(), progressHandler,
            [relative](const std::string& path) { return path != relative; }, std::nullopt, stop);
    } catch (const std::exception& error) {
        throw Supertonic3Error::downloadFailed("voice " + raw + ": " + error.what());
    }
    // The hub call can return without having produced this file, for example when no remote path
    // matches; the check keeps a path to nothing from reaching the caller.
    if (!existsQuietly(file))
        throw Supertonic3Error::downloadFailed("voice " + raw + " missing after download");
    return file;
}

Supertonic3VoiceStyle Supertonic3ResourceDownloader::loadVoiceStyle(
    Supertonic3Voice voice, const std::optional<fs::path>& directory,
    const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, progressHandler, stop));
}

}  // namespace aurelon
