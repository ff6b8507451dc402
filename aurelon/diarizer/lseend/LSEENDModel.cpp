/*
 * Drives a streaming speaker model one chunk at a time, with the recurrent caches kept in the same
 * arrays the network reads and writes. A model object loads a compiled bundle and decodes its
 * metadata, and that metadata sizes the arrays of an input object. For each step the caller loads
 * features and mask into the input and then predicts, which runs the network, moves the caches
 * forward and returns the probabilities left after the warm-up rows. The input carries everything
 * that lasts between steps, so a separate stream needs an input of its own, while several inputs
 * can share one model.
 */
#include "aurelon/diarizer/lseend/LSEENDModel.h"

#include <cstring>

#include "aurelon/diarizer/lseend/LSEENDError.h"
#include "aurelon/shared/ANEMemoryUtils.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/ModelHub.h"
#include "platform/coreml/MLModel.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

const AppLogger& modelLogger() {
    static const AppLogger logger(AppLogger::defaultSubsystem, "LS-EEND Model");
    return logger;
}

// The check compares element counts, not shapes, and comes before the write, so a refused buffer
// leaves the array as it was. The copy is one flat run, which is why the target has to be
// contiguous float32.
void copyChecked(std::span<const float> values, MLMultiArray& array) {
    if (static_cast<std::int64_t>(values.size()) != array.count()) {
        throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(values.size()) +
                                            " expected=" + std::to_string(array.count()));
    }
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!values.empty()) std::memcpy(array.data<float>(), values.data(), values.size() * sizeof(float));
}

// A bundle is there when its path holds something: the download leaves an empty folder behind when
// the repository had nothing to put in it.
bool bundlePresent(const fs::path& path) {
    // The error_code overloads keep a file system error from throwing here. A path whose existence
    // can't be determined counts as absent, which leads to a download attempt.
    std::error_code error;
    if (!fs::exists(path, error)) return false;
    if (!fs::is_directory(path, error)) return true;
    return !fs::is_empty(path, error);
}

// Formats shapes and strides for error messages: {80, 8, 2} becomes "[80, 8, 2]" and an empty list
// "[]".
std::string bracketed(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

}  // namespace

const std::vector<std::string>& LSEENDInput::inputNames() {
    // featureNames() announces these names and featureValue() answers them from its own chain of
    // comparisons, so a name added or renamed here has to change there too.
    static const std::vector<std::string> names{"features",       "valid_mask", "enc_kv", "enc_scale",
                                                "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale"};
    return names;
}

const std::vector<std::string>& LSEENDInput::outputNames() {
    // The same seven names are the keys in installBackings(); an output added here without a
    // backing there would not land in a preallocated array.
    static const std::vector<std::string> names{
        "probs",          "enc_kv_new", "enc_scale_new", "enc_conv_cache_new",
        "cnn_window_new", "dec_kv_new", "dec_scale_new"};
    return names;
}

LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState(metadata)),
      // Plain contiguous arrays: the provider fills them with one copy each.
      melFeatures_(
          MLMultiArray::create({1, metadata.melFrames(), metadata.nMels}, MLMultiArrayDataType::float32)),
      decoderMask_(MLMultiArray::create({metadata.chunkSize}, MLMultiArrayDataType::float32)),
      outputProbs_(ANEMemoryUtils::createAlignedArray({1, metadata.chunkSize, metadata.maxSpeakers},
                                                      MLMultiArrayDataType::float32, false)) {
    // This has to wait for the body, because the backings take pointers from state_ and
    // outputProbs_, which must exist first.
    installBackings();
}

// The options hold the array pointers of the moment, not a link to state_. It must therefore run
// again whenever the state is replaced, or the next step would read the new caches and write its
// updates into the old ones. Assigning by key makes repeated calls harmless.
void LSEENDInput::installBackings() {
    auto& backings = predictionOptions_.outputBackings;
    backings["probs"] = outputProbs_;
    backings["enc_kv_new"] = state_.encRetKv();
    backings["enc_scale_new"] = state_.encRetScale();
    backings["enc_conv_cache_new"] = state_.encConvCache();
    backings["cnn_window_new"] = state_.cnnWindow();
    backings["dec_kv_new"] = state_.decRetKv();
    backings["dec_scale_new"] = state_.decRetScale();
}

// The loaded features, mask and warm-up count stay, so a prediction right after this runs the same
// chunk again on the new caches.
void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    installBackings();
}

std::set<std::string> LSEENDInput::featureNames() const {
    const auto& names = inputNames();
    return {names.begin(), names.end()};
}

// Each value refers to the array itself, so what loadInputs() or the previous step wrote is what
// the model sees. An unknown name, output names included, gives nullopt.
std::optional<MLFeatureValue> LSEENDInput::featureValue(const std::string& name) const {
    if (name == "features") return MLFeatureValue(melFeatures_);
    if (name == "valid_mask") return MLFeatureValue(decoderMask_);
    if (name == "enc_kv") return MLFeatureValue(state_.encRetKv());
    if (name == "enc_scale") return MLFeatureValue(state_.encRetScale());
    if (name == "enc_conv_cache") return MLFeatureValue(state_.encConvCache());
    if (name == "cnn_window") return MLFeatureValue(state_.cnnWindow());
    if (name == "dec_kv") return MLFeatureValue(state_.decRetKv());
    if (name == "dec_scale") return MLFeatureValue(state_.decRetScale());
    return std::nullopt;
}

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<std::int64_t> warmupFrames) {
    // If the features are then refused, the new mask is already in place beside the old features
    // and warm-up count, so a failed load has to be repeated before predicting.
    copyChecked(decoderMask, *decoderMask_);
    copyChecked(melFeatures, *melFeatures_);
    if (warmupFrames) {
        warmupFrames_ = *warmupFrames;
    } else {
        std::int64_t zeros = 0;
        // Zeros count wherever they stand, but predict() drops that many rows from the front, so a
        // mask used this way should have its zeros first: 0, 0, 0, 1, ... gives 3.
        for (const float v : decoderMask) zeros += v == 0.0f ? 1 : 0;
        warmupFrames_ = zeros;
    }
}

LSEENDModel::LSEENDModel(const fs::path& modelURL, platform::coreml::MLComputeUnits computeUnits) {
    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    model_ = MLModel::load(modelURL, configuration);
    const auto& creator = model_->modelDescription().metadata.creatorDefined;
    const auto config = creator.find("config");
    if (config == creator.end())
        throw LSEENDError::initializationFailed("No `config` found in model metadata");
    // Decoding rejects a document that lacks a key, while validation rejects one that reads well
    // but holds unusable values, such as zero heads.
    metadata_ = LSEENDMetadata::decode(config->second);
    metadata_.validate();
}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                              ModelNames::LSEEND::StepSize stepSize,
                                                              std::optional<fs::path> cacheDirectory,
                                                              platform::coreml::MLComputeUnits computeUnits,
                                                              const DownloadProgressHandler& progressHandler,
                                                              const DownloadConfig& config) {
    const fs::path base = cacheDirectory ? *cacheDirectory : ModelHub::defaultModelsDirectory();
    fs::create_directories(base);
    const Repo repo = ModelNames::LSEEND::repo(variant);
    const fs::path repoFolder = base / repo.folderName();
    std::string relativePath = ModelNames::LSEEND::fileName(variant, stepSize);
    // The sub path goes into the relative path itself, so one string serves the cache lookup, the
    // download request and the error text.
    if (repo.subPath()) relativePath = *repo.subPath() + "/" + relativePath;
    const fs::path modelURL = repoFolder / relativePath;

    if (!bundlePresent(modelURL)) {
        modelLogger().info("Models not found in cache at " + modelURL.string() + "; downloading " +
                           relativePath + "…");
        ModelHub::downloadSubdirectory(repo, relativePath, repoFolder, config, progressHandler);
    }
    // The download can return normally without having brought a file, so the result is checked
    // again before loading.
    if (!bundlePresent(modelURL)) {
        throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " +
                                                modelURL.string() + ". " +
                                                "Expected HF path: " + relativePath);
    }
    return std::make_shared<LSEENDModel>(modelURL, computeUnits);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    // The lock covers the extraction as well, since the probabilities are read from an array that
    // the next step on the same input overwrites.
    std::lock_guard lock(lock_);
    // The returned provider wraps the backings; the values are already where the next step reads them.
    model_->prediction(input, input.predictionOptions());
    return extractProbabilities(*input.outputProbs(), metadata_.chunkSize, metadata_.maxSpeakers,
                                input.warmupFrames());
}

std::vector<float> LSEENDModel::extractProbabilities(const MLMultiArray& probs, std::int64_t chunkSize,
                                                     std::int64_t maxSpeakers, std::int64_t warmupFrames) {
    const std::int64_t warmup = std::max<std::int64_t>(0, warmupFrames);
    const std::int64_t n = chunkSize - warmup;
    // Returning here keeps a negative row count from being cast to a huge vector size. A step that
    // is all warm-up, 10 of 10 rows, ends here before any layout check.
    if (n < 1 || maxSpeakers < 1) return {};
    // Each row is copied as one block, which is only right when its speakers lie next to each
    // other.
    const auto& strides = probs.strides();
    if (strides.empty() || strides.back() != 1) {
        throw LSEENDError::inferenceFailed(
            "Probs innermost stride must be 1. CoreML model produced strides: " + bracketed(strides) + ".");
    }
    const auto& shape = probs.shape();
    if (shape.size() != 3 || shape[1] < chunkSize || shape[2] < maxSpeakers) {
        throw LSEENDError::inferenceFailed("Probs shape " + bracketed(shape) + " holds fewer than " +
                                           std::to_string(chunkSize) + " rows of " +
                                           std::to_string(maxSpeakers) + " speakers.");
    }
    // Rows may be padded, so they are stepped by stride, not by maxSpeakers. With a stride of 8, 4
    // speakers and 8 warm-up rows, reading starts at offset 64 and the next row at 72, while the
    // output is packed 4 by 4.
    const std::int64_t rowStride = strides[1];
    const float* source = probs.data<float>() + warmup * rowStride;
    std::vector<float> out(static_cast<std::size_t>(n * maxSpeakers));
    const auto width = static_cast<std::size_t>(maxSpeakers);
    for (std::int64_t row = 0; row < n; ++row)
        std::memcpy(out.data() + static_cast<std::size_t>(row) * width, source + row * rowStride,
                    width * sizeof(float));
    return out;
}

}  // namespace aurelon
