/*
 * Loads a model pack from a folder, or fetches it first, into one object that holds its
 * configuration, embedding table, language model stages, head, encoder and optional speech models.
 * downloadAndLoad hands load to the hub's recovery routine as a step. When that step fails, the
 * error and its nested causes are searched for signs of a full disk, and if there are some and
 * space is low, a low-disk error replaces the original. For that search to work, loadModel marks
 * failures to write a compiled package where they happen. Both entry points refuse the Core AI
 * backend before touching a file.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioModels.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioSpeechHooks.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/FamilyModelLoader.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/PathSafety.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModelError;

namespace {

// Decimal bytes, 30 GB. It serves both the warning before a load and the choice of error after a
// failed one; exactly 30 GB counts as enough in both.
constexpr std::int64_t lowDiskThreshold = 30'000'000'000;

const AppLogger& logger() {
    static const AppLogger instance("LFM3AudioModels");
    return instance;
}

// A failure to write the compiled form of a model package. The errors keep their type and text (the
// model runtime's, or the file system's); this base only lets a load failure be recognised as one
// that lack of space can cause.
struct CompiledPackageWriteFailure {
    virtual ~CompiledPackageWriteFailure() = default;
};

// Has two bases, so existing handlers for MLModelError still catch it, while pointsToMissingSpace
// can catch it by the marker.
class CompiledPackageModelError final : public MLModelError, public CompiledPackageWriteFailure {
public:
    explicit CompiledPackageModelError(const MLModelError& error) : MLModelError(error) {}
};

// The same for file system errors: it stays a std::system_error whose code() callers can read.
class CompiledPackageSystemError final : public std::system_error, public CompiledPackageWriteFailure {
public:
    explicit CompiledPackageSystemError(const std::system_error& error) : std::system_error(error) {}
};

// The runtime's compiler reports a bundle it could not write as an io error that cannot create or
// copy, and the files it writes go through the atomic writer, which throws system errors.
[[noreturn]] void rethrowMarkingWriteFailures() {
    try {
        // Rethrows the exception being handled, so this function may only be called from inside a
        // catch block; elsewhere the bare throw ends the process. Errors of other types match no
        // handler and pass through unchanged.
        throw;
    } catch (const MLModelError& error) {
        // The io code alone is too broad, so the text decides whether a write failed. The two
        // phrases must stay in step with the runtime's messages.
        const std::string text = error.what();
        if (error.code() == MLModelError::Code::io && (text.find(": cannot create ") != std::string::npos ||
                                                       text.find(": cannot copy ") != std::string::npos))
            throw CompiledPackageModelError(error);
        throw;
    } catch (const std::system_error& error) {
        // Marked whatever its code: here a full disk is judged by the kind of operation, and the
        // caller checks the free space afterwards.
        throw CompiledPackageSystemError(error);
    }
}

// The number means a full disk or an exceeded quota only in these two categories; in another the
// same value can stand for something else.
bool isSpaceCode(const std::error_code& code) {
    return (code.category() == std::generic_category() || code.category() == std::system_category()) &&
           (code.value() == ENOSPC || code.value() == EDQUOT);
}

// For errors that kept only the text of the system's message, not its code. The phrases are taken
// from the error category, so they match the platform's wording.
bool mentionsSpace(const std::string& text) {
    for (const int value : {ENOSPC, EDQUOT})
        if (text.find(std::generic_category().message(value)) != std::string::npos) return true;
    return false;
}

// The package name of a stage or head without its extension, kept inside the pack folder: the names
// come from the downloaded configuration.
std::string modelName(const std::string& package) {
    // Drops the extension, because loadModel derives the compiled and the package file names from
    // the bare name.
    const std::string name = fs::path(package).replace_extension().generic_string();
    // A name that would leave the folder is refused before any path is built from it; the error
    // shows the name as configured.
    if (!isSafeRelativePath(name)) throw LFM3AudioError::invalidModel("model name " + package);
    return name;
}

bool usesGPU(MLComputeUnits units) {
    return units == MLComputeUnits::cpuAndGPU || units == MLComputeUnits::all;
}

// A first GPU load compiles kernels into the system's cache; warn while there is little room for them.
void warnIfLowDisk(std::initializer_list<MLComputeUnits> units) {
    bool gpu = false;
    for (const auto u : units) gpu = gpu || usesGPU(u);
    // Without a GPU unit the free space is not even asked for.
    if (!gpu) return;
    const auto free = LFM3AudioConfig::freeDiskBytes();
    // Unknown free space gives no warning, just like enough of it.
    if (!free || *free >= lowDiskThreshold) return;
    // Integer division rounds down, so 29.9 GB is reported as 29.
    logger().warning("Only " + std::to_string(*free / 1'000'000'000) +
                     " GB free disk. A first LFM3-Audio load compiles several GB of GPU kernels "
                     "into the Core ML cache, and below " +
                     std::to_string(lowDiskThreshold / 1'000'000'000) +
                     " GB free the system can purge them mid-load (load errors, or an MPSGraphTensorData "
                     "abort on the first prediction). Free up disk space if that happens.");
}

}  // namespace

// Walks from the error through its nested causes and stops at the first that points to a full
// disk. A null pointer gives false.
bool LFM3AudioModels::pointsToMissingSpace(const std::exception_ptr& error) {
    std::exception_ptr current = error;
    // Causes already visited, so that a chain leading back to itself ends with false instead of
    // looping for ever.
    std::vector<std::exception_ptr> seen;
    while (current) {
        for (const auto& earlier : seen)
            if (earlier == current) return false;
        seen.push_back(current);
        std::exception_ptr next;
        try {
            // An exception_ptr can be examined only by throwing it. The marker handler comes first
            // because marked errors would also match the handlers below it.
            std::rethrow_exception(current);
        } catch (const CompiledPackageWriteFailure&) {
            return true;
        } catch (const std::system_error& e) {
            if (isSpaceCode(e.code()) || mentionsSpace(e.what())) return true;
            // An error thrown with std::throw_with_nested also derives from nested_exception; one
            // without a cause leaves next null and ends the walk.
            if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e))
                next = nested->nested_ptr();
        } catch (const std::exception& e) {
            if (mentionsSpace(e.what())) return true;
            if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e))
                next = nested->nested_ptr();
        } catch (...) {
        }
        current = next;
    }
    return false;
}

LFM3AudioModels LFM3AudioModels::downloadAndLoad(LFM3AudioBackend backend, bool includeSpeech,
                                                 const LFM3AudioComputeUnits& computeUnits,
                                                 const DownloadProgressHandler& progressHandler,
                                                 const DownloadConfig& config, std::stop_token stop) {
    // Refused before the download, so no files are fetched for a backend that cannot run.
    if (backend == LFM3AudioBackend::coreAI)
        throw LFM3AudioError::unsupportedPlatform(std::string(LFM3AudioConfig::coreAIUnsupportedMessage));
    const fs::path root = FamilyModelLoader::modelsRoot();
    const fs::path folder = FamilyModelLoader::defaultFolder(Repo::lfm3Audio);
    const fs::path coreAIFolder = FamilyModelLoader::defaultFolder(Repo::lfm3AudioCoreAI);
    // The same value selects the required files and goes on to the hub, so the two cannot disagree
    // about whether speech is wanted.
    const std::optional<std::string> variant =
        includeSpeech ? std::nullopt : std::optional<std::string>("recognition");
    const auto required = ModelNames::LFM3Audio::requiredModels(variant);

    // Captures by reference, so the step must not outlive this call.
    const std::function<LFM3AudioModels()> loadStep = [&] {
        try {
            return load(folder, backend, coreAIFolder, includeSpeech, computeUnits);
        } catch (...) {
            const auto error = std::current_exception();
            // Only a failure that lack of space explains keeps the cache; a damaged pack is purged and
            // downloaded again whatever the free space.
            if (!pointsToMissingSpace(error)) throw;
            const auto free = LFM3AudioConfig::freeDiskBytes();
            // The original error is rethrown when the free space is unknown or ample. An
            // out-of-space error with 45 GB free passes on unchanged; with 12 GB free it becomes
            // lowDiskSpace, which carries the original description.
            if (!free || *free >= lowDiskThreshold) throw;
            throw LFM3AudioError::lowDiskSpace(*free, errorDescription(error));
        }
    };
    return ModelHub::loadWithRecovery<LFM3AudioModels>(Repo::lfm3Audio, root, required, variant, config,
                                                       progressHandler, loadStep, stop);
}

LFM3AudioModels LFM3AudioModels::load(const fs::path& folder, LFM3AudioBackend backend,
                                      const std::optional<fs::path>& coreAIDirectory, bool includeSpeech,
                                      const LFM3AudioComputeUnits& computeUnits) {
    (void)coreAIDirectory;
    // Repeated here because load can be called directly, without downloadAndLoad.
    if (backend == LFM3AudioBackend::coreAI)
        throw LFM3AudioError::unsupportedPlatform(std::string(LFM3AudioConfig::coreAIUnsupportedMessage));
    // Comes before the first model is loaded, so the advice is in the log even if the load then
    // fails.
    warnIfLowDisk({computeUnits.languageModel, computeUnits.offlineEncoder, computeUnits.depthDecoder});

    auto config = LFM3AudioPackConfig::load(folder / ModelNames::LFM3Audio::packConfigFile);
    // The shape comes from a file, so its length is checked before the two elements are read.
    if (config.embedding.shape.size() != 2) throw LFM3AudioError::invalidModel("embedding shape");
    auto embedding = LFM3AudioEmbeddingTable::open(folder / ModelNames::LFM3Audio::embeddingFile,
                                                   config.embedding.shape[0], config.embedding.shape[1]);
    const fs::path tokenizer = folder / ModelNames::LFM3Audio::tokenizerFile;
    // With an error code exists does not throw; a path that cannot be examined counts as missing.
    std::error_code missing;
    if (!fs::exists(tokenizer, missing))
        throw LFM3AudioError::modelNotFound(ModelNames::LFM3Audio::tokenizerFile);

    CoreMLLanguageModel languageModel;
    const auto& deferredRows = LFM3AudioConfig::deferredPrefillRows();
    const MLComputeUnits lmUnits = computeUnits.languageModel;
    for (const auto& plan : config.callPlans()) {
        // Decides per plan whether its models load now or on first use.
        const bool deferred = deferredRows.count(static_cast<int>(plan.q)) != 0;
        for (std::size_t k = 0; k < plan.calls.size(); ++k) {
            const std::string& function = plan.calls[k];
            // Plans can share a stage and function, so each pair is loaded once under a key such
            // as "0:prefill13". The first plan to reach a key settles whether it is deferred.
            const std::string key = std::to_string(k) + ":" + function;
            if (languageModel.stages.count(key) != 0) continue;
            // A plan with more calls than there are stages is an invalid pack; without this check
            // the next line would read past the end.
            if (k >= config.stages.size()) throw LFM3AudioError::invalidModel("stage " + std::to_string(k));
            const std::string package = modelName(config.stages[k].package);
            if (deferred) {
                // The lambda copies what it needs, since it runs after load has returned. The
                // folder must still be there then, and a missing file shows up at first use
                // instead of here.
                languageModel.stages.emplace(
                    key, LFM3AudioStageModel::deferred([package, function, folder, lmUnits] {
                        logger().info("Loading backbone " + package + " " + function + " on first use");
                        return loadModel(package, folder, function, lmUnits);
                    }));
            } else {
                languageModel.stages.emplace(
                    key, LFM3AudioStageModel::loaded(loadModel(package, folder, function, lmUnits)));
            }
        }
    }
    // No function name is passed: the head is loaded without selecting one.
    languageModel.head = loadModel(modelName(config.head.package), folder, std::nullopt, lmUnits);

    std::map<std::int64_t, Model> encoder;
    // Three functions of one package, n12, n96 and n375. The 12-row one may run on different
    // units, because it takes the live setting and the others the offline one.
    for (const auto& [rows, units] : {std::pair{std::int64_t{12}, computeUnits.liveEncoder},
                                      std::pair{std::int64_t{96}, computeUnits.offlineEncoder},
                                      std::pair{std::int64_t{375}, computeUnits.offlineEncoder}}) {
        std::string function = "n";
        function += std::to_string(rows);
        encoder.emplace(rows, loadModel(ModelNames::LFM3Audio::encoder, folder, function, units));
    }

    // Stays null without speech, and includesSpeech below is derived from the pointer, so the two
    // always agree.
    std::shared_ptr<const LFM3AudioSpeechModels> speech;
    if (includeSpeech) speech = loadLFM3AudioSpeechModels(folder, computeUnits);
    logger().info(std::string("Loaded LFM3-Audio-2B (coreml, speech: ") + (speech ? "true" : "false") + ")");

    // Braced initialisers run in order, so includesSpeech reads the pointer before the last line
    // moves it away. config is moved only here because the loops above still read its stages and
    // head.
    return LFM3AudioModels{.backend = LFM3AudioBackend::coreML,
                           .includesSpeech = speech != nullptr,
                           .config = std::move(config),
                           .embedding = std::move(embedding),
                           .tokenizerURL = tokenizer,
                           .languageModel = std::move(languageModel),
                           .encoder = std::move(encoder),
                           .speech = std::move(speech)};
}

LFM3AudioModels::Model LFM3AudioModels::loadModel(const std::string& name, const fs::path& folder,
                                                  const std::optional<std::string>& function,
                                                  MLComputeUnits units) {
    static const FamilyModelLoader loader("LFM3-Audio model not found: ");
    const std::string relative = ModelNames::LFM3Audio::compiledModelFile(name);
    // The compiled bundle and the .mlpackage share folder and name and differ in the extension.
    const fs::path compiled = folder / relative;
    fs::path package = compiled;
    package.replace_extension(".mlpackage");
    std::error_code error;
    const bool hasCompiled = fs::exists(compiled, error);
    // An error only if neither form exists; it names the compiled file even though a package would
    // do.
    if (!hasCompiled && !fs::exists(package, error)) throw LFM3AudioError::modelNotFound(relative);

    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.functionName = function;
    // The compiled form wins when both are present, and nothing needs to be compiled or written.
    if (hasCompiled) return platform::coreml::MLModel::load(compiled, configuration);
    try {
        return loader.loadBundle(folder, relative, configuration);
    } catch (...) {
        // Only this path starts from a package and may have to write its compiled form, so only
        // its failures are marked. The call never returns, hence no return statement after it.
        rethrowMarkingWriteFailures();
    }
}

// Does nothing, whatever folder is given; load and downloadAndLoad refuse the Core AI backend
// before they read or write a file.
void LFM3AudioModels::clearCoreAICache(const std::optional<fs::path>&) {}

}  // namespace aurelon
