/*
 * Keeps the loaded CoreML models behind one mutex: a fixed array for the default bundles and two
 * maps, keyed by bucket size, for the larger BERT and sampler bundles. loadIfNeeded() has to come
 * first, since it finds the folder and fills the array; until then the model getters throw
 * notInitialized. Both loading paths ask the downloader to complete the files on disk and then go
 * through loadBundle(), which picks the compute units and turns load failures into StyleTTS2Error.
 * Models are handed out as shared pointers, so one that a caller holds outlives unload().
 */
#include "aurelon/tts/styletts2/StyleTTS2ModelStore.h"

#include <chrono>
#include <exception>
#include <system_error>

#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/tts/styletts2/StyleTTS2Constants.h"
#include "aurelon/tts/styletts2/StyleTTS2Error.h"
#include "aurelon/tts/styletts2/StyleTTS2ResourceDownloader.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/DecimalText.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using Names = ModelNames::StyleTTS2;

namespace {

// Holds the address of the name, not a copy, so building the table does not depend on the string
// having been constructed already.
struct DefaultBundle {
    const std::string* file;
    MLComputeUnits units;
};

// The eight defaults in loading order, with their units unless the caller chose CPU only.
const DefaultBundle kDefaults[8] = {
    {&Names::textEncoderFile, MLComputeUnits::cpuOnly},
    {&Names::bertFile, MLComputeUnits::all},
    {&Names::refEncoderFile, MLComputeUnits::cpuAndGPU},
    {&Names::fusedDiffusionSamplerFile, MLComputeUnits::all},
    {&Names::durationPredictorFile, MLComputeUnits::cpuOnly},
    {&Names::fusedF0nHarSourceFile, MLComputeUnits::cpuOnly},
    {&Names::decoderPreFile, MLComputeUnits::cpuAndNeuralEngine},
    {&Names::decoderUpsampleFile, MLComputeUnits::cpuOnly},
};

// Positions in both kDefaults and defaults_. Slot k is loaded from row k, so a change of order in
// one place must be made in the other, or a getter would return the wrong model.
enum Index {
    textEncoderIndex,
    bertIndex,
    refEncoderIndex,
    samplerIndex,
    durationIndex,
    f0nIndex,
    preIndex,
    upsampleIndex
};

// A BERT bucket of 128 gives bert_fp16_t128.mlmodelc.
std::string bucketFile(bool sampler, int bucket) {
    return (sampler ? Names::fusedDiffusionSampler : Names::bert) + "_t" + std::to_string(bucket) +
           ".mlmodelc";
}

}  // namespace

// Only stores the settings; disk and network are first touched by loadIfNeeded().
StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : logger_("StyleTTS2ModelStore"), directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2ModelStore::~StyleTTS2ModelStore() = default;

// Takes no lock: it reads only constants, and loadBundle() calls it while the mutex is already
// held, so locking the non-recursive mutex here would deadlock. A name that is not in the table
// gets all units.
MLComputeUnits StyleTTS2ModelStore::computeUnits(const std::string& bundleFile) const {
    if (computeUnits_ == MLComputeUnits::cpuOnly) return MLComputeUnits::cpuOnly;
    for (const auto& bundle : kDefaults)
        if (*bundle.file == bundleFile) return bundle.units;
    return MLComputeUnits::all;  // the bucket bundles
}

void StyleTTS2ModelStore::loadIfNeeded(std::stop_token stop) {
    // Held through download and loading, so a second caller waits and then finds the work done
    // instead of repeating it.
    std::lock_guard lock(mutex_);
    // Loaded only when all eight are: a load that failed part-way is completed by the next call.
    bool complete = true;
    for (const auto& model : defaults_) complete = complete && model != nullptr;
    if (complete) return;

    const fs::path folder = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_, {}, stop);
    // Set before the loads, so the folder stays known even if one of the bundles below fails. If
    // the download throws, the old value is kept.
    repoDirectory_ = folder;
    logger_.info("Loading StyleTTS2 CoreML models from " + folder.string() + "\u2026");
    const auto started = std::chrono::steady_clock::now();
    // Filled slots are skipped and an exception leaves the earlier ones in place: a failure at k =
    // 6 keeps slots 0 to 5, and the next call starts again at 6.
    for (std::size_t k = 0; k < 8; ++k)
        if (!defaults_[k]) defaults_[k] = loadBundle(folder, *kDefaults[k].file);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger_.info("StyleTTS2 default models loaded in " + platform::foundation::fixedDecimal(seconds, 2) +
                 "s");
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::loadBundle(const fs::path& folder,
                                                           const std::string& fileName) const {
    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits(fileName);
    const fs::path bundle = folder / fileName;
    std::error_code error;
    // The error_code overload does not throw, so a path that cannot be examined is also reported
    // as not found.
    if (!fs::exists(bundle, error)) throw StyleTTS2Error::modelFileNotFound(fileName);
    Model model;
    try {
        model = platform::coreml::MLModel::load(bundle, configuration);
    } catch (const std::exception& failure) {
        throw StyleTTS2Error::corruptedModel(fileName, failure.what());
    }
    logger_.info("Loaded " + fileName);
    return model;
}

// The returned pointer is copied while the lock is held, so a concurrent unload() cannot reset the
// slot halfway through. Callers must not hold the mutex themselves.
StyleTTS2ModelStore::Model StyleTTS2ModelStore::defaultModel(std::size_t index) const {
    std::lock_guard lock(mutex_);
    if (!defaults_[index]) throw StyleTTS2Error::notInitialized();
    return defaults_[index];
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::textEncoder() const {
    return defaultModel(textEncoderIndex);
}
StyleTTS2ModelStore::Model StyleTTS2ModelStore::bert() const {
    return defaultModel(bertIndex);
}
StyleTTS2ModelStore::Model StyleTTS2ModelStore::refEncoder() const {
    return defaultModel(refEncoderIndex);
}
StyleTTS2ModelStore::Model StyleTTS2ModelStore::fusedDiffusionSampler() const {
    return defaultModel(samplerIndex);
}
StyleTTS2ModelStore::Model StyleTTS2ModelStore::durationPredictor() const {
    return defaultModel(durationIndex);
}
StyleTTS2ModelStore::Model StyleTTS2ModelStore::fusedF0nHarSource() const {
    return defaultModel(f0nIndex);
}
StyleTTS2ModelStore::Model StyleTTS2ModelStore::decoderPre() const {
    return defaultModel(preIndex);
}
StyleTTS2ModelStore::Model StyleTTS2ModelStore::decoderUpsample() const {
    return defaultModel(upsampleIndex);
}

// Returns the first size that fits, which is the smallest only as long as the sizes are listed in
// ascending order. 65 passes over 64 and gives 128; zero and negative counts give the first size.
int StyleTTS2ModelStore::resolveBucket(int tokenCount) {
    for (const int size : StyleTTS2Constants::bucketTokenSizes)
        if (size >= tokenCount) return size;
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::bertModel(int tokenCount, std::stop_token stop) {
    return bucketModel(tokenCount, false, stop);
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::samplerModel(int tokenCount, std::stop_token stop) {
    return bucketModel(tokenCount, true, stop);
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::bucketModel(int tokenCount, bool sampler,
                                                            std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // Short sequences use the default model even when a bucket is loaded: 57 tokens stay here, 58
    // go on to bucket 64.
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) {
        const Model& model = defaults_[sampler ? samplerIndex : bertIndex];
        if (!model) throw StyleTTS2Error::notInitialized();
        return model;
    }
    // Comes before the folder check, so a count that is too large reports noBucketAvailable even
    // on a store that has loaded nothing.
    const int bucket = resolveBucket(tokenCount);
    auto& loaded = sampler ? bucketSamplerModels_ : bucketBertModels_;
    // A hit returns before any look at the disk. The two kinds have separate maps, so loading a
    // BERT bucket does not load the sampler of that size.
    if (const auto found = loaded.find(bucket); found != loaded.end()) return found->second;
    // The folder survives unload(), so a bucket can still be loaded afterwards, while a short
    // sequence throws notInitialized until loadIfNeeded() has run again.
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    StyleTTS2ResourceDownloader::ensureBucket(bucket, *repoDirectory_, stop);
    Model model = loadBundle(*repoDirectory_, bucketFile(sampler, bucket));
    // Recorded only after the load succeeded; a failed fetch or load leaves no entry and the next
    // call tries again.
    loaded.emplace(bucket, model);
    return model;
}

fs::path StyleTTS2ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

void StyleTTS2ModelStore::unload() {
    {
        std::lock_guard lock(mutex_);
        for (auto& model : defaults_) model.reset();
        bucketBertModels_.clear();
        bucketSamplerModels_.clear();
    }
    // The weights are gone now (unless a caller still holds a model): give their pages back.
    platform::coreml::releaseUnusedMemory();
}

std::vector<int> StyleTTS2ModelStore::loadedBertBuckets() const {
    std::lock_guard lock(mutex_);
    std::vector<int> sizes;
    // std::map iterates by key, so the sizes come out ascending without a sort.
    for (const auto& entry : bucketBertModels_) sizes.push_back(entry.first);
    return sizes;
}

std::vector<int> StyleTTS2ModelStore::loadedSamplerBuckets() const {
    std::lock_guard lock(mutex_);
    std::vector<int> sizes;
    for (const auto& entry : bucketSamplerModels_) sizes.push_back(entry.first);
    return sizes;
}

}  // namespace aurelon
