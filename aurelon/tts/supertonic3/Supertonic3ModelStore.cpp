/*
 * Keeps the loaded CoreML models behind one mutex and hands them out as shared pointers.
 * loadIfNeeded() comes first: it resolves the model folder, reads the configuration and loads the
 * fixed models, plus the estimator unless the variant is bucketed. For a bucketed variant,
 * vectorEstimator() picks a size from the latent length and loads that model from the remembered
 * folder the first time it is asked for. unload() drops the models, after which loadIfNeeded()
 * loads them again.
 */
#include "aurelon/tts/supertonic3/Supertonic3ModelStore.h"

#include <chrono>
#include <exception>
#include <system_error>

#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/tts/supertonic3/Supertonic3Error.h"
#include "aurelon/tts/supertonic3/Supertonic3ResourceDownloader.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/DecimalText.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModelConfiguration;
using Names = ModelNames::Supertonic3;

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : logger_("Supertonic3ModelStore"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      veOption_(vectorEstimator) {}

Supertonic3ModelStore::~Supertonic3ModelStore() = default;

// Reads const members and takes no lock. It must stay that way: loadIfNeeded() and
// vectorEstimator() call it with mutex_ held, and std::mutex cannot be locked twice by one thread.
MLComputeUnits Supertonic3ModelStore::vectorEstimatorComputeUnits() const {
    switch (veOption_.kind()) {
        case Supertonic3VectorEstimator::Kind::fp16Dynamic:
            return computeUnits_;
        case Supertonic3VectorEstimator::Kind::dynamic:
            // cpuOnly is respected, but any other choice is replaced: a caller asking for all, or
            // for cpuAndNeuralEngine, gets cpuAndGPU here.
            return computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly
                                                            : MLComputeUnits::cpuAndGPU;
        case Supertonic3VectorEstimator::Kind::aneBucketed:
            return computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly
                                                            : MLComputeUnits::cpuAndNeuralEngine;
    }
    return computeUnits_;
}

void Supertonic3ModelStore::loadIfNeeded(std::stop_token stop) {
    // Held for the whole load, so a second caller waits and then finds the models present instead
    // of loading them twice.
    std::lock_guard lock(mutex_);
    // In the bucketed variant vectorEstimatorModel_ stays null, so it must not count as missing;
    // otherwise the early return below would never be taken.
    const bool bucketed = veOption_.kind() == Supertonic3VectorEstimator::Kind::aneBucketed;
    // Loaded only when every eager model is: a load that failed part-way is finished by the next call.
    if (textEncoderModel_ && durationPredictorModel_ && vocoderModel_ && (bucketed || vectorEstimatorModel_))
        return;

    const fs::path folder =
        Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant(), {}, stop);
    // Remembered before any model loads: repoDir() and the later bucket loads depend on it, and it
    // stays set even if a model below fails.
    repoDirectory_ = folder;

    // A missing file leaves config_ as it was without a warning. An undecodable one is logged and
    // also leaves config_ untouched, because the assignment happens only after decode() returns.
    if (const auto text = platform::foundation::readFileIfPresent(folder / Names::configFile)) {
        try {
            config_ = Supertonic3Config::decode(*text);
        } catch (const std::exception& error) {
            logger_.warning(std::string("Failed to decode tts.json (") + error.what() +
                            "); using compile-time defaults");
        }
    }

    logger_.info("Loading Supertonic-3 CoreML models from " + folder.string() + "\u2026");
    const auto started = std::chrono::steady_clock::now();
    MLModelConfiguration fixed;
    fixed.computeUnits = computeUnits_;
    // The null checks let a repeated call skip what an earlier, partly failed load already brought
    // in.
    if (!textEncoderModel_) textEncoderModel_ = loadModel(folder, Names::textEncoderFile, fixed);
    if (!durationPredictorModel_)
        durationPredictorModel_ = loadModel(folder, Names::durationPredictorFile, fixed);
    if (!vocoderModel_) vocoderModel_ = loadModel(folder, Names::vocoderFile, fixed);

    MLModelConfiguration estimator;
    estimator.computeUnits = vectorEstimatorComputeUnits();
    if (!vectorEstimatorModel_) {
        // The bucketed kind matches neither branch, so its estimators wait for vectorEstimator().
        if (veOption_.kind() == Supertonic3VectorEstimator::Kind::fp16Dynamic)
            vectorEstimatorModel_ = loadModel(folder, Names::vectorEstimatorFile(), estimator);
        else if (veOption_.kind() == Supertonic3VectorEstimator::Kind::dynamic)
            vectorEstimatorModel_ = loadModel(
                folder,
                Names::vectorEstimatorFile(std::string(rawValue(veOption_.quantization())), std::nullopt),
                estimator);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger_.info("Supertonic-3 models loaded in " + platform::foundation::fixedDecimal(seconds, 2) + "s");
}

Supertonic3ModelStore::Model Supertonic3ModelStore::loadModel(
    const fs::path& repoDir, const std::string& fileName, const MLModelConfiguration& configuration) const {
    const fs::path bundle = repoDir / fileName;
    std::error_code error;
    // The error_code overload does not throw, so a path that cannot be examined is also reported
    // as not found. Checking first keeps a missing file apart from one that exists but fails to
    // load.
    if (!fs::exists(bundle, error)) throw Supertonic3Error::modelFileNotFound(fileName);
    Model model;
    try {
        model = platform::coreml::MLModel::load(bundle, configuration);
    } catch (const std::exception& failure) {
        throw Supertonic3Error::corruptedModel(fileName, failure.what());
    }
    logger_.info("Loaded " + fileName);
    return model;
}

Supertonic3ModelStore::Model Supertonic3ModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    if (!textEncoderModel_) throw Supertonic3Error::notInitialized();
    // The returned pointer shares ownership, so a model already handed out stays usable after
    // unload().
    return textEncoderModel_;
}

Supertonic3ModelStore::Model Supertonic3ModelStore::durationPredictor() const {
    std::lock_guard lock(mutex_);
    if (!durationPredictorModel_) throw Supertonic3Error::notInitialized();
    return durationPredictorModel_;
}

Supertonic3ModelStore::Model Supertonic3ModelStore::vocoder() const {
    std::lock_guard lock(mutex_);
    if (!vocoderModel_) throw Supertonic3Error::notInitialized();
    return vocoderModel_;
}

Supertonic3ModelStore::VectorEstimatorChoice Supertonic3ModelStore::vectorEstimator(
    std::int64_t latentLength) {
    std::lock_guard lock(mutex_);
    if (veOption_.kind() != Supertonic3VectorEstimator::Kind::aneBucketed) {
        if (!vectorEstimatorModel_) throw Supertonic3Error::notInitialized();
        return {vectorEstimatorModel_, latentLength};
    }
    const std::vector<int>& buckets = Names::aneBuckets;
    int bucket = 0;
    // Takes the first size that fits, which is the smallest only because the list ascends; the
    // error below likewise relies on back() being the largest. For a length of 129, 128 is passed
    // over and 256 chosen.
    for (const int size : buckets)
        if (size >= latentLength) {
            bucket = size;
            break;
        }
    if (bucket == 0)
        throw Supertonic3Error::inferenceFailed(
            "vector_estimator", "latent length " + std::to_string(latentLength) +
                                    " exceeds largest ANE bucket " + std::to_string(buckets.back()) +
                                    "; use a dynamic VectorEstimator");
    if (const auto found = bucketModels_.find(bucket); found != bucketModels_.end())
        return {found->second, bucket};
    // Bucketed loading needs the folder found by loadIfNeeded(), so asking for an estimator before
    // that call fails here.
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    MLModelConfiguration configuration;
    configuration.computeUnits = vectorEstimatorComputeUnits();
    Model model = loadModel(
        *repoDirectory_, Names::vectorEstimatorFile(std::string(rawValue(veOption_.quantization())), bucket),
        configuration);
    // Reached only if loadModel() returned, so a failed load caches nothing and the next request
    // tries again.
    bucketModels_.emplace(bucket, model);
    return {model, bucket};
}

fs::path Supertonic3ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

// Takes no lock itself, because repoDir() does and the mutex is not recursive.
fs::path Supertonic3ModelStore::unicodeIndexerURL() const {
    return repoDir() / Names::unicodeIndexerFile;
}

Supertonic3Config Supertonic3ModelStore::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

std::vector<int> Supertonic3ModelStore::loadedBuckets() const {
    std::lock_guard lock(mutex_);
    std::vector<int> buckets;
    // The map is ordered by its key, which gives the ascending order the header promises.
    for (const auto& [size, model] : bucketModels_) buckets.push_back(size);
    return buckets;
}

void Supertonic3ModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    durationPredictorModel_.reset();
    vocoderModel_.reset();
    vectorEstimatorModel_.reset();
    bucketModels_.clear();
}

}  // namespace aurelon
