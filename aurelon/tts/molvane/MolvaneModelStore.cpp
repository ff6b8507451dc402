/*
 * Keeps a Molvane version's Core ML models, its vocabulary and its grapheme converter in memory,
 * fetching their files first when the cache is incomplete. Both load paths run alike: return if
 * already loaded, have ensureDownloaded produce a folder, then build the objects from the files in
 * it. The getters throw notInitialized until the matching load has filled their member, and unload
 * puts the store back into that state. One mutex guards the loaded members and stays held through
 * a download, so a getter on another thread waits for a running load to end.
 */
#include "aurelon/tts/molvane/MolvaneModelStore.h"

#include <exception>
#include <system_error>

#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/molvane/MolvaneError.h"
#include "aurelon/tts/molvane/g2p/MolvaneG2P.h"
#include "aurelon/tts/molvane/g2p/MolvaneG2PData.h"
#include "aurelon/tts/shared/TtsCacheDirectory.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using Names = ModelNames::Molvane;

namespace {

// The name the refusal quotes, or nothing for the units Molvane runs on.
std::optional<std::string> refusedUnits(MLComputeUnits units) {
    // A value cast from outside the enumeration, such as 9, matches no case and falls through to
    // "unknown", so it is refused like the GPU units.
    switch (units) {
        case MLComputeUnits::cpuOnly:
        case MLComputeUnits::cpuAndNeuralEngine:
            return std::nullopt;
        case MLComputeUnits::cpuAndGPU:
            return "cpuAndGPU";
        case MLComputeUnits::all:
            return "all";
    }
    return "unknown";
}

// Uses the non-throwing overload: a path that cannot be examined counts as absent instead of
// raising a file-system error.
bool existsQuietly(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace

MolvaneModelStore::MolvaneModelStore(MolvaneVersion version, MolvaneVariant variant,
                                     std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : logger_("MolvaneModelStore"),
      version_(version),
      variant_(variant),
      directory_(std::move(directory)),
      computeUnits_(computeUnits) {}

MolvaneModelStore::~MolvaneModelStore() = default;

fs::path MolvaneModelStore::defaultCacheRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    if (!fs::exists(root)) fs::create_directories(root);
    return root;
}

void MolvaneModelStore::loadIfNeeded(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // All three are tested because a load that throws midway keeps what it had already set. After
    // a bad vocabulary file both models are present but vocab_ is empty, so the next call loads
    // all three again.
    if (textModel_ && acousticModel_ && vocab_) return;
    // Comes before the download, so a refused store neither touches the cache nor asks the hub for
    // anything.
    if (const auto refused = refusedUnits(computeUnits_)) throw MolvaneError::unsupportedComputeUnits(*refused);

    const fs::path folder = ensureDownloaded(variant_.repo(version_), Names::requiredModels(), stop);
    textModel_ = loadModel(folder, Names::textFile);
    acousticModel_ = loadModel(folder, Names::acousticFile);
    // Whatever the loader throws, malformed content included, leaves here as modelFileNotFound
    // with the loader's own text after the file name.
    try {
        vocab_ = KokoroAneVocab::load(folder / Names::vocabFile, KokoroAneVocab::anyTokenCount);
    } catch (const std::exception& error) {
        throw MolvaneError::modelFileNotFound(Names::vocabFile + ": " + error.what());
    }
    logger_.info("Molvane " + std::string(version_.rawValue()) + " " + std::string(variant_.rawValue()) +
                 " loaded from " + folder.string() + " (" + platform::coreml::computeUnitsName(computeUnits_) +
                 ")");
}

std::pair<MolvaneModelStore::Model, MolvaneModelStore::Model> MolvaneModelStore::models() const {
    std::lock_guard lock(mutex_);
    // The returned pair shares ownership, so a caller may go on using the models after unload()
    // has cleared the store.
    if (!textModel_ || !acousticModel_) throw MolvaneError::notInitialized();
    return {textModel_, acousticModel_};
}

KokoroAneVocab MolvaneModelStore::vocabulary() const {
    std::lock_guard lock(mutex_);
    if (!vocab_) throw MolvaneError::notInitialized();
    return *vocab_;
}

void MolvaneModelStore::loadG2PIfNeeded(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (g2p_) return;
    // This repository does not depend on version_ or variant_, so stores with the same root find
    // the same converter files.
    const fs::path folder = ensureDownloaded(Repo::molvaneV13G2P, Names::g2pRequiredModels(), stop);
    // The converter's model is small and runs per batch of words: the CPU whatever the caller chose.
    Model model = loadModel(folder, Names::g2pFile, MLComputeUnits::cpuOnly);
    const fs::path data = folder / Names::g2pDataFile;
    // The cache check takes any entry of that name; only a file is one to read.
    std::error_code error;
    if (!fs::is_regular_file(data, error)) throw MolvaneError::modelFileNotFound(Names::g2pDataFile);
    // Assigned last: if the data or the model fails to load, g2p_ stays null and a later call
    // starts over.
    g2p_ = std::make_shared<const MolvaneG2P>(MolvaneG2PData::load(data), std::move(model));
    logger_.info("Molvane G2P loaded from " + folder.string());
}

std::shared_ptr<const MolvaneG2P> MolvaneModelStore::molvaneG2P() const {
    std::lock_guard lock(mutex_);
    if (!g2p_) throw MolvaneError::notInitialized();
    return g2p_;
}

std::shared_ptr<const MolvaneG2P> MolvaneModelStore::loadedG2P() const {
    std::lock_guard lock(mutex_);
    return g2p_;
}

void MolvaneModelStore::unload() {
    std::lock_guard lock(mutex_);
    textModel_.reset();
    acousticModel_.reset();
    vocab_.reset();
    g2p_.reset();
}

// Takes no lock itself. The load methods call it with mutex_ held, and std::mutex must not be
// locked twice by one thread.
fs::path MolvaneModelStore::ensureDownloaded(const Repo& repo, const std::set<std::string>& required,
                                             std::stop_token stop) const {
    const fs::path root = directory_ ? *directory_ : defaultCacheRoot();
    const fs::path folder = root / repo.folderName();
    // Completeness rather than bare existence: a bundle whose download was cut short is fetched again
    // (the hub resumes it), while a complete but damaged one is reported by its load.
    if (ModelCache::incompleteFiles(folder, required).empty()) return folder;
    logger_.info("Downloading " + repo.folderName() + " from HuggingFace\u2026");
    try {
        ModelHub::download(repo, root, std::nullopt, {}, DownloadConfig(), {}, std::nullopt, stop);
    } catch (const platform::dispatch::CancellationError&) {
        // Cancellation passes through unchanged so that callers can tell it from a failure. This
        // handler has to stand before the general one, which reports what it catches as
        // downloadFailed.
        throw;
    } catch (const std::exception& error) {
        throw MolvaneError::downloadFailed(error.what());
    }
    // Completeness is not checked again here; a file still absent after the download is reported
    // by the load that needs it.
    return folder;
}

MolvaneModelStore::Model MolvaneModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                      std::optional<MLComputeUnits> computeUnits) const {
    const fs::path bundle = repoDir / fileName;
    // Checked apart from the load, so an absent bundle gives modelFileNotFound and a present one
    // that fails to load gives corruptedModel.
    if (!existsQuietly(bundle)) throw MolvaneError::modelFileNotFound(fileName);
    platform::coreml::MLModelConfiguration configuration;
    // Without an explicit choice the store's own units apply; only the converter passes one.
    configuration.computeUnits = computeUnits.value_or(computeUnits_);
    try {
        return platform::coreml::MLModel::load(bundle, configuration);
    } catch (const std::exception& error) {
        throw MolvaneError::corruptedModel(fileName, error.what());
    }
}

}  // namespace aurelon
