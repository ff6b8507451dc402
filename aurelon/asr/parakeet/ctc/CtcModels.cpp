/*
 * Obtains a mel spectrogram model, an audio encoder model and a token vocabulary for a chosen CTC
 * variant and bundles them into a CtcModels. There are two routes: load and download go through
 * the model hub by way of loadStep, which can purge and refetch a broken cache, while loadDirect
 * opens bundles already on disk and compiles one if it will not load as it stands. Both loading
 * routes finish in loadVocabulary, which reads from disk and refuses a malformed file. Failures
 * surface as exceptions, so a returned CtcModels holds both models and a non-empty vocabulary.
 */
#include "aurelon/asr/parakeet/ctc/CtcModels.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "aurelon/asr/parakeet/tdt/AsrModelsError.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/SystemInfo.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/RetryPolicy.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModelConfiguration;

// Built on first use, so there is no static initialization order to worry about.
const AppLogger& logger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

// Rethrows the stored exception to recover its type. The pointer must not be null, which holds for
// std::current_exception() inside a handler.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The parent of a folder, also when the folder is written with a trailing separator.
fs::path parentOf(const fs::path& folder) {
    // With "/m/ctc/" the filename is empty, so the first parent_path() only strips the separator
    // to give "/m/ctc" and the second gives "/m". Without this step the folder itself would come
    // back as its own parent.
    fs::path path = folder;
    if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
    return path.parent_path();
}

using LoadedModels = std::map<std::string, std::shared_ptr<platform::coreml::MLModel>>;

// One model-hub step with its recovery: offline mode, cancellations and transient network failures
// keep the cache; anything else purges this step's files and tries once more.
LoadedModels loadStep(Repo repo, const std::vector<std::string>& names, const fs::path& root,
                      MLComputeUnits units, const DownloadProgressHandler& handler, std::stop_token stop) {
    const DownloadConfig config = DownloadConfig::defaultConfig();
    try {
        return ModelHub::loadModelsOnce(repo, names, root, units, std::nullopt, config, handler, stop);
    } catch (...) {
        const auto error = std::current_exception();
        const std::string description = describe(error);
        // Tested first because a purge could not be made good without a download. Each bare throw
        // passes the original exception on with its type intact.
        if (ModelHub::offlineMode()) {
            logger().warning("Offline mode: load failed and re-download blocked. " + description);
            throw;
        }
        if (RetryPolicy::isCancellation(error)) {
            logger().info("Load cancelled; preserving model cache. " + description);
            throw;
        }
        if (RetryPolicy::isRetryable(error)) {
            logger().warning("Load failed with transient network error; preserving model cache for resume. " +
                             description);
            throw;
        }
        logger().warning("First load failed: " + description);
        std::string joined;
        for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
        logger().info("Deleting " + joined + " and re-downloading\u2026");
    }
    // Reached only when the first attempt failed for a reason that keeping the files would not
    // cure. It purges just the names of this step, so a broken encoder does not cost an already
    // loaded mel model.
    ModelCache::purgeCorruptedFiles(names, root / repo.folderName());
    try {
        return ModelHub::loadModelsOnce(repo, names, root, units, std::nullopt, config, handler, stop);
    } catch (...) {
        // A cancelled retry says nothing about the files, so the size diagnosis is skipped for it.
        if (RetryPolicy::isCancellation(std::current_exception())) throw;
        std::set<std::string> required = ModelNames::getRequiredModelNames(repo, std::nullopt);
        // The diagnosis covers the files the repo requires plus the ones asked for here; the set
        // drops duplicates.
        required.insert(names.begin(), names.end());
        ModelHub::logLoadFailureSizeDiagnosis(repo, root, required);
        throw;
    }
}

// A decimal id with an optional sign, digits only, within range.
std::optional<int> parseTokenId(const std::string& key) {
    // "+7" gives 7 and "-1" gives -1, while an empty key, a lone "-", "12a" and " 5" give nullopt.
    // The digit check is needed because strtoll alone would skip leading blanks and stop quietly
    // at the first bad character.
    std::size_t i = 0;
    if (!key.empty() && (key[0] == '+' || key[0] == '-')) i = 1;
    if (i >= key.size()) return std::nullopt;
    for (std::size_t k = i; k < key.size(); ++k)
        if (key[k] < '0' || key[k] > '9') return std::nullopt;
    // strtoll sets errno on overflow but never clears it, so a stale ERANGE would otherwise reject
    // a good id. The INT_MIN and INT_MAX test then catches values that fit a long long but not an
    // int.
    errno = 0;
    const long long value = std::strtoll(key.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

// Tries the bundle as it is and, if that throws, compiles it and loads the compiled result. An
// error from the compile or from the second load goes to the caller.
std::shared_ptr<platform::coreml::MLModel> loadOrCompile(const fs::path& bundle,
                                                         const MLModelConfiguration& configuration,
                                                         const std::string& name) {
    std::error_code error;
    // The error_code overload does not throw, so a path that cannot be examined is also reported
    // as not found.
    if (!fs::exists(bundle, error)) throw AsrModelsError::modelNotFound(name, bundle);
    std::shared_ptr<platform::coreml::MLModel> model;
    try {
        model = platform::coreml::MLModel::load(bundle, configuration);
    } catch (const std::exception&) {
        logger().info("Direct load failed, attempting compilation...");
        const fs::path compiled = platform::coreml::MLModel::compileModel(bundle);
        return platform::coreml::MLModel::load(compiled, configuration);
    }
    logger().info("Loaded " + name + " directly from: " + bundle.string());
    return model;
}

}  // namespace

// The match is exact and case-sensitive: "ctc06b" is found, "CTC06B" gives nullopt.
std::optional<CtcModelVariant> CtcModelVariant::fromRawValue(std::string_view rawValue) {
    for (const auto& variant : allCases())
        if (rawValue == variant.rawValue()) return variant;
    return std::nullopt;
}

// fromRawValue searches this list, so a variant left out of it cannot be looked up by its raw
// value.
const std::vector<CtcModelVariant>& CtcModelVariant::allCases() {
    static const std::vector<CtcModelVariant> cases{ctc110m, ctc06b};
    return cases;
}

// Here, in repo() and in displayName(), any value other than ctc110m is treated as ctc06b. A
// further variant needs its own case in each of them.
const char* CtcModelVariant::rawValue() const {
    return value_ == ctc110m ? "ctc110m" : "ctc06b";
}

Repo CtcModelVariant::repo() const {
    return value_ == ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b;
}

const char* CtcModelVariant::displayName() const {
    return value_ == ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

// Parameters share the members' names; inside each initializer the name means the parameter, so
// the moves take from the arguments.
CtcModels::CtcModels(Model melSpectrogram, Model encoder, MLModelConfiguration configuration,
                     Vocabulary vocabulary, CtcModelVariant variant, std::optional<fs::path> directory)
    : melSpectrogram(std::move(melSpectrogram)),
      encoder(std::move(encoder)),
      configuration(std::move(configuration)),
      vocabulary(std::move(vocabulary)),
      variant(variant),
      directory(std::move(directory)) {}

// Used for the encoder; this is also the configuration kept in the CtcModels that load and
// loadDirect return.
MLModelConfiguration CtcModels::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

MLModelConfiguration CtcModels::melSpectrogramConfiguration() {
    MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuOnly;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

// The path ends in the repo's folder name, so load, which takes the parent and appends that name
// again, arrives back at this same folder.
fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return platform::foundation::Directories::applicationSupport() / "Aurelon" / "Models" /
           variant.repo().folderName();
}

// True only when no required file is reported incomplete. The list does not depend on the variant,
// so this cannot tell which variant a folder holds.
bool CtcModels::modelsExist(const fs::path& directory) {
    return ModelCache::incompleteFiles(directory, ModelNames::CTC::requiredFiles()).empty();
}

DownloadProgressHandler CtcModels::scaledProgressHandler(const DownloadProgressHandler& handler, int step,
                                                         int count) {
    if (!handler) return {};
    const double offset = static_cast<double>(step) / static_cast<double>(count);
    const double scale = 1.0 / static_cast<double>(count);
    const bool isLast = step + 1 == count;
    // The handler is captured by value because the returned callback may outlive the reference
    // passed in.
    return [handler, offset, scale, isLast](const DownloadProgress& progress) {
        // Only the last step may tell the caller that loading is complete.
        if (!isLast && progress.phase.kind == DownloadPhase::Kind::compiling &&
            progress.phase.modelName.empty())
            return;
        DownloadProgress scaled = progress;
        scaled.fractionCompleted = offset + progress.fractionCompleted * scale;
        handler(scaled);
    };
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& directory, CtcModelVariant variant,
                                     const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    return load(directory ? *directory : defaultCacheDirectory(variant), variant, progressHandler, stop);
}

CtcModels CtcModels::load(const fs::path& directory, CtcModelVariant variant,
                          const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    logger().info(std::string("Loading CTC models (") + variant.displayName() +
                  ") from: " + directory.string());
    const Repo repo = variant.repo();
    // The hub works from the parent folder and the repo's own folder name, whereas the vocabulary
    // is read from directory itself. The two are the same place when directory ends in that folder
    // name.
    const fs::path root = parentOf(directory);
    const fs::path repoFolder = root / repo.folderName();
    // Only the compute units are handed to the hub; the whole encoder configuration is stored in
    // the result.
    const MLModelConfiguration encoderConfiguration = defaultConfiguration();
    const MLComputeUnits melUnits = melSpectrogramConfiguration().computeUnits;

    SystemInfo::logOnce(ModelHub::logger());
    const auto mel = loadStep(repo, {ModelNames::CTC::melSpectrogramPath}, root, melUnits,
                              scaledProgressHandler(progressHandler, 0, 2), stop);
    const auto encoder =
        loadStep(repo, {ModelNames::CTC::audioEncoderPath}, root, encoderConfiguration.computeUnits,
                 scaledProgressHandler(progressHandler, 1, 2), stop);
    const auto melModel = mel.find(ModelNames::CTC::melSpectrogramPath);
    const auto encoderModel = encoder.find(ModelNames::CTC::audioEncoderPath);
    // The end() tests must come before the second tests, since an end iterator may not be
    // dereferenced. A missing entry and a null model are treated alike.
    if (melModel == mel.end() || encoderModel == encoder.end() || !melModel->second || !encoderModel->second)
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");

    // loadVocabulary never downloads, so the vocabulary file has to be in directory by this point.
    auto vocabulary = loadVocabulary(directory);
    logger().info(std::string("Successfully loaded CTC models (") + variant.displayName() +
                  ") and vocabulary");
    return CtcModels(melModel->second, encoderModel->second, encoderConfiguration, std::move(vocabulary),
                     variant, repoFolder);
}

// Fetches by running the same load steps as load and discarding the models. A complete folder
// returns early without any progress call, unless force is set.
fs::path CtcModels::download(const std::optional<fs::path>& directory, CtcModelVariant variant, bool force,
                             const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    const fs::path target = directory ? *directory : defaultCacheDirectory(variant);
    logger().info(std::string("Preparing CTC models (") + variant.displayName() + ") at: " + target.string());
    const fs::path root = parentOf(target);
    if (force) {
        std::error_code error;
        // symlink_status looks at the link itself, so a dangling link is still seen as present,
        // and remove_all then removes the link and not what it points to.
        if (fs::exists(fs::symlink_status(target, error))) fs::remove_all(target);
    } else if (modelsExist(target)) {
        logger().info("CTC models already present at: " + target.string());
        return target;
    }
    // These units repeat the ones in melSpectrogramConfiguration and defaultConfiguration; a
    // change there has to be made here too.
    const std::pair<std::string, MLComputeUnits> steps[] = {
        {ModelNames::CTC::melSpectrogramPath, MLComputeUnits::cpuOnly},
        {ModelNames::CTC::audioEncoderPath, MLComputeUnits::cpuAndNeuralEngine}};
    for (int i = 0; i < 2; ++i)
        loadStep(variant.repo(), {steps[i].first}, root, steps[i].second,
                 scaledProgressHandler(progressHandler, i, 2), stop);
    logger().info(std::string("Successfully downloaded CTC models (") + variant.displayName() + ")");
    return target;
}

// Works on the given folder alone: no hub, no purge, no progress and no cancellation. A missing
// bundle throws modelNotFound.
CtcModels CtcModels::loadDirect(const fs::path& directory, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + directory.string());
    const MLModelConfiguration encoderConfiguration = defaultConfiguration();
    const MLModelConfiguration melConfiguration = melSpectrogramConfiguration();
    auto mel = loadOrCompile(directory / ModelNames::CTC::melSpectrogramPath, melConfiguration,
                             ModelNames::CTC::melSpectrogram);
    auto encoder = loadOrCompile(directory / ModelNames::CTC::audioEncoderPath, encoderConfiguration,
                                 ModelNames::CTC::audioEncoder);
    logger().info(std::string("CTC encoder loaded with computeUnits: ") +
                  platform::coreml::computeUnitsName(encoderConfiguration.computeUnits) +
                  " (MelSpectrogram: cpuOnly)");
    auto vocabulary = loadVocabulary(directory);
    logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) +
                  " vocab tokens)");
    return CtcModels(std::move(mel), std::move(encoder), encoderConfiguration, std::move(vocabulary), variant,
                     directory);
}

CtcModels::Vocabulary CtcModels::loadVocabulary(const fs::path& directory) {
    const fs::path file = directory / ModelNames::CTC::vocabularyPath;
    std::error_code error;
    if (!fs::exists(file, error)) throw AsrModelsError::modelNotFound(ModelNames::CTC::vocabularyPath, file);
    // A byte-order mark in front of the JSON is common enough from editors to accept.
    const std::string text(
        platform::foundation::unicode::withoutByteOrderMark(platform::foundation::readFile(file)));
    // A vocabulary that is not an id-to-piece object would leave the spotter without a usable blank
    // id, so it is refused instead of read as empty.
    auto malformed = [&](const std::string& why) {
        return AsrModelsError::loadingFailed("CTC vocabulary " + file.string() + " " + why);
    };
    // Must precede the parse, so that an overly deep document is turned away before a tree is
    // built from it. Text that is not valid JSON makes parse throw its own exception instead of a
    // malformed one.
    if (!platform::foundation::jsonDepthWithin(text)) throw malformed("is nested too deeply");
    const auto root = nlohmann::json::parse(text);
    if (!root.is_object()) throw malformed("is not a JSON object of token ids and pieces");
    Vocabulary vocabulary;
    for (const auto& [key, value] : root.items()) {
        // The type check comes before the key is parsed, so {"x": 3} is refused even though "x" is
        // no id. With {"0": "a", "x": "b"} the key "x" is skipped and one token remains; keys such
        // as "07" and "7" share an id, and the later one wins.
        if (!value.is_string()) throw malformed("has a piece that is not a string under key \"" + key + "\"");
        if (const auto id = parseTokenId(key)) vocabulary[*id] = value.get<std::string>();
    }
    // Catches both an empty object and one whose keys are all something other than ids.
    if (vocabulary.empty()) throw malformed("holds no token ids");
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                  file.string());
    return vocabulary;
}

}  // namespace aurelon
