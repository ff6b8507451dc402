/*
 * Finds or downloads the model files of one variant, loads them and hands them out. loadIfNeeded()
 * has to run first: it gets the folder from ensureModels(), then loads the text encoder, the
 * decoder and the tokenizer. Vocoders are loaded later, one per bucket, when first asked for. A
 * single mutex guards the loaded parts and the folder, and it stays held during downloads and
 * loading, so other callers wait until these finish.
 */
#include "aurelon/tts/vesktts/VeskTtsModelStore.h"

#include <chrono>
#include <exception>
#include <system_error>

#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/shared/TtsCacheDirectory.h"
#include "aurelon/tts/vesktts/VeskTtsError.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/DecimalText.h"

namespace aurelon {

namespace {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using Names = ModelNames::VeskTts;

// Built on the first call, so it doesn't depend on the order in which static objects of different
// source files are initialised.
const AppLogger& downloaderLogger() {
    static const AppLogger instance("VeskTtsResourceDownloader");
    return instance;
}

// A directory passed in is returned as it is, without being created. Only the default location is
// created here, and a failure to do so throws.
fs::path modelsRoot(const std::optional<fs::path>& directory) {
    if (directory) return *directory;
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    fs::create_directories(root);
    return root;
}

}  // namespace

// Without a directory this also creates the default models folder, as a side effect of
// modelsRoot().
fs::path VeskTtsResourceDownloader::repositoryFolder(const std::optional<fs::path>& directory) {
    return modelsRoot(directory) / Repo(Repo::vesktts).folderName();
}

// Returns without downloading when none of the variant's required files is reported incomplete.
// Errors from preparing the root directory arise outside the try block and reach the caller
// unwrapped.
fs::path VeskTtsResourceDownloader::ensureModels(const std::optional<fs::path>& directory,
                                                 const std::string& variant,
                                                 const DownloadProgressHandler& progressHandler,
                                                 std::stop_token stop) {
    const fs::path root = modelsRoot(directory);
    const fs::path folder = root / Repo(Repo::vesktts).folderName();
    if (ModelCache::incompleteFiles(folder, Names::requiredFiles(variant)).empty()) {
        downloaderLogger().info("VeskTTS assets found in cache at " + folder.string());
        return folder;
    }
    downloaderLogger().info("Downloading VeskTTS CoreML assets (" + variant + "/) from HuggingFace\u2026");
    try {
        ModelHub::download(Repo::vesktts, root, variant, {}, DownloadConfig(), progressHandler, std::nullopt,
                           stop);
    } catch (const std::exception& error) {
        // A stop is the caller's choice, not a broken hub: the caller tells the two apart by type.
        platform::dispatch::checkCancellation(stop);
        // Reached only if no stop was requested; the original error survives as text alone.
        throw VeskTtsError::downloadFailed(error.what());
    }
    return folder;
}

// Only stores the settings. Nothing is read from disk or downloaded until loadIfNeeded().
VeskTtsModelStore::VeskTtsModelStore(std::optional<fs::path> directory, std::string variant,
                                     std::optional<MLComputeUnits> computeUnitsOverride)
    : logger_("VeskTtsModelStore"),
      directory_(std::move(directory)),
      computeUnitsOverride_(computeUnitsOverride),
      variant_(std::move(variant)) {}

VeskTtsModelStore::~VeskTtsModelStore() = default;

// An override wins over everything else; otherwise the variant decides. loadIfNeeded() uses the
// result for the text encoder and the decoder alike.
MLComputeUnits VeskTtsModelStore::encoderComputeUnits() const {
    if (computeUnitsOverride_) return *computeUnitsOverride_;
    return variant_ == Names::aneVariant ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::cpuAndGPU;
}

// Unlike the encoder's choice, this one doesn't depend on the variant.
MLComputeUnits VeskTtsModelStore::vocoderComputeUnits() const {
    return computeUnitsOverride_ ? *computeUnitsOverride_ : MLComputeUnits::cpuAndGPU;
}

// Returns at once when all three parts are present. Each part is also tested on its own, so a call
// after a failure halfway keeps what was loaded and fetches only the rest. The stop token is
// handed to the download step and isn't consulted while models load.
void VeskTtsModelStore::loadIfNeeded(const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (textEncoderModel_ && fmDecoderModel_ && loadedTokenizer_) return;
    const fs::path folder = VeskTtsResourceDownloader::ensureModels(directory_, variant_, progressHandler, stop);
    // Set before the loads, so vocoder() has its folder even if one of them throws.
    repoDirectory_ = folder;
    logger_.info("Loading VeskTTS CoreML models (" + variant_ + "/) from " + folder.string() + "\u2026");
    const auto started = std::chrono::steady_clock::now();
    const MLComputeUnits units = encoderComputeUnits();
    if (!textEncoderModel_) textEncoderModel_ = loadModel(folder, Names::textEncoderFile(variant_), units);
    if (!fmDecoderModel_) fmDecoderModel_ = loadModel(folder, Names::fmDecoderFile(variant_), units);
    if (!loadedTokenizer_) loadedTokenizer_.emplace(folder / Names::tokensFile);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger_.info("VeskTTS models loaded in " + platform::foundation::fixedDecimal(seconds, 2) + "s");
}

// Takes no lock itself, as both callers, loadIfNeeded() and vocoder(), already hold the mutex. An
// absent file and a file that fails to load give different errors.
VeskTtsModelStore::Model VeskTtsModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                      MLComputeUnits units) const {
    const fs::path bundle = repoDir / fileName;
    std::error_code error;
    // The overload with an error code returns false instead of throwing, so a path that can't be
    // examined is also reported as not found.
    if (!fs::exists(bundle, error)) throw VeskTtsError::modelFileNotFound(fileName);
    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    Model model;
    try {
        model = platform::coreml::MLModel::load(bundle, configuration);
    } catch (const std::exception& failure) {
        throw VeskTtsError::corruptedModel(fileName, failure.what());
    }
    logger_.info("Loaded " + fileName);
    return model;
}

// Throws until loadIfNeeded() has loaded the model, and again after unload(). The result is
// returned by value, so unload() resets the store's member and not what the caller holds.
VeskTtsModelStore::Model VeskTtsModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    if (!textEncoderModel_) throw VeskTtsError::notInitialized();
    return textEncoderModel_;
}

VeskTtsModelStore::Model VeskTtsModelStore::fmDecoder() const {
    std::lock_guard lock(mutex_);
    if (!fmDecoderModel_) throw VeskTtsError::notInitialized();
    return fmDecoderModel_;
}

VeskTtsTokenizer VeskTtsModelStore::tokenizer() const {
    std::lock_guard lock(mutex_);
    if (!loadedTokenizer_) throw VeskTtsError::notInitialized();
    return *loadedTokenizer_;
}

// Checks the ids under the lock on the store's own tokenizer, which spares the copy that
// tokenizer() makes.
void VeskTtsModelStore::requireKnownIds(std::span<const std::int32_t> ids, std::string_view role) const {
    std::lock_guard lock(mutex_);
    if (!loadedTokenizer_) throw VeskTtsError::notInitialized();
    loadedTokenizer_->requireKnownIds(ids, role);
}

// The counterpart of tokenizer() that doesn't throw: with nothing loaded the result is empty.
std::optional<VeskTtsTokenizer> VeskTtsModelStore::loadedTokenizer() const {
    std::lock_guard lock(mutex_);
    return loadedTokenizer_;
}

// Looks in the map first, so each bucket is loaded once and later calls share the entry. Since the
// lock covers lookup and load, two callers asking for the same bucket can't both load it. A failed
// load stores nothing, and the next call tries again.
VeskTtsModelStore::Model VeskTtsModelStore::vocoder(int bucket) {
    std::lock_guard lock(mutex_);
    if (const auto found = vocoderModels_.find(bucket); found != vocoderModels_.end()) return found->second;
    if (!repoDirectory_) throw VeskTtsError::notInitialized();
    Model model = loadModel(*repoDirectory_, bucket == 282 ? Names::vocoder282File : Names::vocoder555File,
                            vocoderComputeUnits());
    vocoderModels_.emplace(bucket, model);
    return model;
}

// Keeps the folder on purpose of later use: vocoder() can load again straight away, while
// textEncoder(), fmDecoder() and tokenizer() throw until loadIfNeeded() has run.
void VeskTtsModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    fmDecoderModel_.reset();
    vocoderModels_.clear();
    loadedTokenizer_.reset();
}

// Empty until loadIfNeeded() has obtained the folder; it keeps its value after unload().
std::optional<fs::path> VeskTtsModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

}  // namespace aurelon
