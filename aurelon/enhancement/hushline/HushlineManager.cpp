/*
 * Obtains one enhancement model and runs recordings through it. The constructors differ in where
 * the model comes from: the download cache, a local folder or the caller. After that makeStream()
 * is the one place where the model, the call size and the optional predict function come together,
 * and both sample overloads of process() push their input through a fresh stream and flush it. The
 * file overload converts its inputs to sample vectors and ends in the overload with a reference.
 * Nothing changes the model after construction, which is what lets the const methods share it.
 */
#include "aurelon/enhancement/hushline/HushlineManager.h"

#include <chrono>

#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/FamilyModelLoader.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/MLModel.h"

namespace aurelon {

namespace fs = std::filesystem;

HushlineManager::HushlineManager(HushlineConfig config, const DownloadProgressHandler& progressHandler,
                                 std::stop_token stop)
    : HushlineManager(config, CacheLocation{}, progressHandler, std::move(stop)) {}

// Loading happens inside the constructor, so a failed or stopped load throws and leaves no manager
// behind.
HushlineManager::HushlineManager(HushlineConfig config, const CacheLocation& cache,
                                 const DownloadProgressHandler& progressHandler, std::stop_token stop)
    : logger_("HushlineManager"), config_(config), audioConverter_(std::make_unique<AudioConverter>()) {
    loadFromCache(cache, progressHandler, std::move(stop));
}

HushlineManager::HushlineManager(HushlineConfig config, const fs::path& modelDirectory)
    : logger_("HushlineManager"), config_(config), audioConverter_(std::make_unique<AudioConverter>()) {
    const fs::path location =
        modelDirectory / ModelNames::HushlineVQE::modelFile(config_.variant, config_.chunk);
    // Whatever the runtime throws becomes a HushlineError that names the bundle. The cache path
    // has no such wrapper, so there callers see the original error types.
    try {
        model_ = platform::coreml::MLModel::load(
            location, MLModelConfigurationUtils::withComputeUnits(config_.computeUnits));
    } catch (const std::exception& error) {
        throw HushlineError::modelLoadingFailed(location.string() + ": " + error.what());
    }
}

// A null model is accepted: isAvailable() is then false, and process() on samples and makeStream()
// throw notInitialized.
HushlineManager::HushlineManager(HushlineConfig config, std::shared_ptr<platform::coreml::MLModel> model,
                                 HushlineStream::Predict predict)
    : logger_("HushlineManager"),
      config_(config),
      audioConverter_(std::make_unique<AudioConverter>()),
      model_(std::move(model)),
      predict_(std::move(predict)) {}

// Defined here because the header only forward-declares AudioConverter, and destroying the
// unique_ptr needs the complete type.
HushlineManager::~HushlineManager() = default;

// The parent of the models root, since CacheLocation appends "Models" itself.
fs::path HushlineManager::defaultBaseDirectory() {
    return FamilyModelLoader::modelsRoot().parent_path();
}

void HushlineManager::loadFromCache(const CacheLocation& cache,
                                    const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    // A steady clock keeps the logged time right when the wall clock is set during the load. The
    // time includes any download.
    const auto started = std::chrono::steady_clock::now();
    const std::string file = ModelNames::HushlineVQE::modelFile(config_.variant, config_.chunk);
    auto models = ModelHub::loadModels(Repo::hushline, {file}, cache.modelsDirectory, config_.computeUnits,
                                       ModelNames::HushlineVQE::variantKey(config_.variant, config_.chunk),
                                       cache.downloadConfig, progressHandler, std::move(stop));
    // The hub returns its models keyed by file name. An absent entry and a null one are treated
    // alike, so model_ is never set to null on this path.
    auto found = models.find(file);
    if (found == models.end() || !found->second)
        throw HushlineError::modelLoadingFailed(file + " missing after download");
    model_ = std::move(found->second);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger_.info(std::string("HushlineVQE ") + rawValue(config_.variant) + "/" + rawValue(config_.chunk) +
                 " loaded in " + fixedDecimal(seconds, 2) + "s");
}

// The call size follows the configured chunk, 256 samples for the 16 ms one. The stream checks the
// model's inputs when it is made, so an unsuitable model fails here and not in the manager's
// constructor.
std::unique_ptr<HushlineStream> HushlineManager::makeStream() const {
    if (!model_) throw HushlineError::notInitialized();
    return std::make_unique<HushlineStream>(model_, samplesPerCall(config_.chunk), predict_);
}

// Unequal counts are refused by enhance(), not here.
std::vector<float> HushlineManager::process(std::span<const float> mic, std::span<const float> reference,
                                            std::stop_token stop) const {
    if (!model_) throw HushlineError::notInitialized();
    auto stream = makeStream();
    auto enhanced = stream->enhance(mic, reference, stop);
    // enhance() can hold back samples because of the model's lag and an unfilled last call.
    // Without the flush the result would be shorter than `mic`.
    auto rest = stream->flush(stop);
    enhanced.insert(enhanced.end(), rest.begin(), rest.end());
    return enhanced;
}

// The same as against a reference of zeros, without making one.
std::vector<float> HushlineManager::process(std::span<const float> mic, std::stop_token stop) const {
    if (!model_) throw HushlineError::notInitialized();
    auto stream = makeStream();
    auto enhanced = stream->enhance(mic, stop);
    auto rest = stream->flush(stop);
    enhanced.insert(enhanced.end(), rest.begin(), rest.end());
    return enhanced;
}

std::vector<float> HushlineManager::process(const fs::path& micFile,
                                            const std::optional<fs::path>& referenceFile,
                                            std::stop_token stop) const {
    // The conversions take no stop token, so a stop request has no effect until the model stage
    // begins.
    const std::vector<float> mic = audioConverter_->resampleAudioFile(micFile);
    std::vector<float> reference;
    if (referenceFile) reference = audioConverter_->resampleAudioFile(*referenceFile);
    // No offset between the two files is estimated: they are taken to start together.
    reference.resize(mic.size(), 0.0f);
    // The counts are equal by now, so lengthMismatch cannot occur. For 9000 microphone samples, a
    // reference of 5000 gains 4000 zeros and one of 12000 loses its last 3000.
    return process(mic, reference, std::move(stop));
}

}  // namespace aurelon
