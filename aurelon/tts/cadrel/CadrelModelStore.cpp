/*
 * Finds a variant's bundles on disk, fetching them if needed, and loads them in two stages: the
 * encoder in loadIfNeeded(), then a decoder bucket when a frame count first asks for it.
 * loadIfNeeded() also records the folder, which synthesizer() needs, so it has to run first. The
 * models and the folder are shared state behind one mutex. loadModel() takes no lock itself and is
 * called with that mutex held; locking it there again would deadlock.
 */
#include "aurelon/tts/cadrel/CadrelModelStore.h"

#include <exception>
#include <system_error>

#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/cadrel/CadrelConstants.h"
#include "aurelon/tts/cadrel/CadrelError.h"
#include "aurelon/tts/shared/TtsCacheDirectory.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace fs = std::filesystem;

namespace {

// Built on the first call and shared from then on; the language makes that first construction
// thread-safe.
const AppLogger& downloaderLogger() {
    static const AppLogger instance("CadrelResourceDownloader");
    return instance;
}

std::string variantName(CadrelVariant variant) {
    return std::string(variant.rawValue());
}

}  // namespace

fs::path CadrelResourceDownloader::ensureModels(CadrelVariant variant,
                                                const std::optional<fs::path>& directory,
                                                const DownloadProgressHandler& progressHandler,
                                                std::stop_token stop) {
    fs::path root;
    if (directory) {
        root = *directory;
    } else {
        root = TtsCacheDirectory::ensure() / "Models";
        if (!fs::exists(root)) fs::create_directories(root);
    }
    const Repo repo(variant.repo());
    // The hub is handed the root, not this folder, so the path returned after a fetch holds only
    // while the hub stores a repository under the same folderName().
    const fs::path folder = root / repo.folderName();
    // A bundle cut short by an interrupted transfer counts as missing, so it is fetched again.
    if (ModelCache::incompleteFiles(folder, ModelNames::Cadrel::requiredModels()).empty()) {
        downloaderLogger().info("Cadrel " + variantName(variant) + " models found in cache at " +
                                folder.string());
        return folder;
    }
    downloaderLogger().info("Downloading Cadrel " + variantName(variant) +
                            " CoreML models from HuggingFace\u2026");
    try {
        ModelHub::download(repo, root, std::nullopt, {}, DownloadConfig(), progressHandler, std::nullopt,
                           stop);
    } catch (const std::exception& error) {
        // A stop is the caller's choice, not a broken hub: the caller tells the two apart by type.
        platform::dispatch::checkCancellation(stop);
        throw CadrelError::downloadFailed(error.what());
    }
    return folder;
}

CadrelModelStore::CadrelModelStore(CadrelVariant variant, std::optional<fs::path> directory,
                                   platform::coreml::MLComputeUnits computeUnits)
    : logger_("CadrelModelStore"),
      variant_(variant),
      directory_(std::move(directory)),
      computeUnits_(computeUnits) {}

CadrelModelStore::~CadrelModelStore() = default;

// The lock is held through the download and the load, so encoder(), synthesizer() and unload() on
// other threads wait until both are over.
void CadrelModelStore::loadIfNeeded(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // The encoder alone marks the store as loaded. After unload() or a failed load it is empty, so
    // the next call checks the cache again.
    if (encoderModel_) return;
    const fs::path folder = CadrelResourceDownloader::ensureModels(variant_, directory_, {}, stop);
    // Set before the load: if the encoder then fails, synthesizer() can still find its buckets.
    repoDirectory_ = folder;
    encoderModel_ = loadModel(folder, ModelNames::Cadrel::encoderFile);
    logger_.info("Cadrel " + variantName(variant_) + " encoder loaded from " + folder.string());
}

// The caller shares ownership, so a model in use outlives an unload() on another thread.
CadrelModelStore::Model CadrelModelStore::encoder() const {
    std::lock_guard lock(mutex_);
    if (!encoderModel_) throw CadrelError::notInitialized();
    return encoderModel_;
}

std::pair<CadrelModelStore::Model, int> CadrelModelStore::synthesizer(std::int64_t frames) {
    // Zero stands for no bucket found. The loop takes the first size that fits, which is the
    // smallest only while frameBuckets is ascending: 300 frames pass over 256 and stop at 384.
    int bucket = 0;
    for (const int size : CadrelConstants::frameBuckets)
        if (size >= frames) {
            bucket = size;
            break;
        }
    if (bucket == 0) throw CadrelError::durationOverflow(frames, CadrelConstants::maxFrames);
    std::lock_guard lock(mutex_);
    if (const auto found = bucketModels_.find(bucket); found != bucketModels_.end())
        return {found->second, bucket};
    // Asks for the folder, not the encoder, which is why buckets can load again after unload().
    if (!repoDirectory_) throw CadrelError::notInitialized();
    Model model = loadModel(*repoDirectory_, ModelNames::Cadrel::synthesizerFile(bucket));
    // Reached only when the load succeeded, so a failed bucket leaves no entry and is tried again
    // on the next request.
    bucketModels_.emplace(bucket, model);
    logger_.info("Cadrel " + variantName(variant_) + " synthesizer bucket f" + std::to_string(bucket) +
                 " loaded");
    return {model, bucket};
}

void CadrelModelStore::unload() {
    std::lock_guard lock(mutex_);
    encoderModel_.reset();
    bucketModels_.clear();
}

std::optional<fs::path> CadrelModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

std::vector<int> CadrelModelStore::loadedBuckets() const {
    std::lock_guard lock(mutex_);
    std::vector<int> sizes;
    // The map is ordered by bucket size, which gives the ascending result.
    for (const auto& entry : bucketModels_) sizes.push_back(entry.first);
    return sizes;
}

CadrelModelStore::Model CadrelModelStore::loadModel(const fs::path& repoDir,
                                                    const std::string& fileName) const {
    const fs::path bundle = repoDir / fileName;
    // With an error code, a path that cannot be examined is reported as a missing model file
    // instead of raising a filesystem error.
    std::error_code error;
    if (!fs::exists(bundle, error)) throw CadrelError::modelFileNotFound(fileName);
    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits_;
    // Whatever standard exception the load raises is turned into one error kind that carries the
    // bundle's name.
    try {
        return platform::coreml::MLModel::load(bundle, configuration);
    } catch (const std::exception& failure) {
        throw CadrelError::corruptedModel(fileName, failure.what());
    }
}

}  // namespace aurelon
