/*
 * Loads the offline model, from a local path or through the model hub, and runs it on one window
 * at a time. The constructor allocates the two input arrays once. Each run transposes the caller's
 * frame-major mel into the first, writes the valid length into the second, and returns the
 * predictions as a separate vector. Since the arrays are overwritten by the next run and shared
 * between copies, runs on the same set must not overlap.
 */
#include "aurelon/diarizer/sortformer/offline/OfflineSortformerModels.h"

#include <algorithm>
#include <cstring>

#include "aurelon/diarizer/sortformer/SortformerError.h"
#include "aurelon/diarizer/sortformer/SortformerModelLoading.h"
#include "aurelon/shared/ANEMemoryOptimizer.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/SystemInfo.h"
#include "aurelon/shared/download/ModelHub.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArrayDataType;
using namespace sortformer_detail;

namespace {

// A function-local static is built on first use, so it does not depend on the initialization order
// of other translation units.
const AppLogger& logger() {
    static const AppLogger instance("OfflineSortformerModels");
    return instance;
}

}  // namespace

const OfflineSortformerConfig& OfflineSortformerConfig::offlineV2_1() {
    static const OfflineSortformerConfig preset(ModelNames::Sortformer::ModelPrecision::fp16, 100);
    return preset;
}

OfflineSortformerModels::OfflineSortformerModels(OfflineSortformerConfig config,
                                                 std::shared_ptr<platform::coreml::MLModel> main,
                                                 double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      config_(config),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // The array may be laid out with padding between bands, which is why runOffline asks it for
    // its strides instead of assuming 3072 values per band.
    melArray_ = memoryOptimizer_->createAlignedArray({1, config.melFeatures, config.windowMelFrames()},
                                                     MLMultiArrayDataType::float32);
    melLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config,
                                                      const fs::path& modelPath,
                                                      MLComputeUnits computeUnits) {
    const auto start = steadyNanoseconds();
    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    auto model = loadLocalModel(modelPath, configuration);
    // Taken before logging, so it covers only the load, including compilation when the path is not
    // a compiled bundle.
    const double duration = secondsSince(start);
    logger().info("Loaded offline Sortformer model in " + fixedDecimal(duration, 2) + "s " +
                  "(computeUnits=" + std::to_string(static_cast<int>(computeUnits)) + ")");
    return OfflineSortformerModels(config, std::move(model), duration);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(
    const OfflineSortformerConfig& config, const std::optional<fs::path>& cacheDirectory,
    MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler,
    const DownloadConfig& downloadConfig, std::stop_token stop) {
    const auto start = steadyNanoseconds();
    const fs::path directory = cacheDirectory ? *cacheDirectory : ModelHub::defaultModelsDirectory();
    const std::string bundle = ModelNames::Sortformer::offlineBundle(config.precision);
    logger().info("Downloading offline Sortformer model: " + bundle + "...");
    SystemInfo::logOnce(logger());
    // The model hub's load recovers once: a failure the cache may be to blame for (not offline mode,
    // a cancellation or a transient network error) deletes the bundle and loads it again.
    auto models = ModelHub::loadModels(Repo::sortformer, {bundle}, directory, computeUnits, bundle,
                                       downloadConfig, progressHandler, stop);
    // The hub's result is looked up under the same bundle string that was requested. A missing
    // entry and a null model are both turned into modelLoadFailed, so the constructor below
    // receives a real model.
    const auto found = models.find(bundle);
    if (found == models.end() || !found->second)
        throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from HuggingFace");
    const double elapsed = secondsSince(start);
    logger().info("Offline Sortformer model loaded from HuggingFace in " + fixedDecimal(elapsed, 2) + "s");
    // On this path the value later returned by compilationDuration() also includes any download
    // time.
    return OfflineSortformerModels(config, found->second, elapsed);
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       std::int64_t validMelFrames) {
    const std::int64_t W = config_.windowMelFrames();
    const std::int64_t B = config_.melFeatures;
    // Never read past what the caller handed over.
    const std::int64_t held = static_cast<std::int64_t>(melTimeMajor.size()) / B;
    // Integer division above drops an incomplete last frame. The clamp turns a negative count into
    // 0 and limits a long one to the window, so the copy stays inside both buffers.
    const std::int64_t n = std::clamp<std::int64_t>(std::min(validMelFrames, held), 0, W);

    auto& mel = *melArray_;
    float* data = mel.data<float>();
    // Strides count elements rather than bytes, since they are added to float pointers.
    const std::int64_t bandStride = mel.strides()[1];
    const std::int64_t frameStride = mel.strides()[2];
    const float* source = melTimeMajor.data();
    // Frame-major in, band-major out, in one pass over the input. Sixteen frames at a time: their
    // rows stay in the first-level cache while each band's sixteen values fill one line of the
    // output, where a frame at a time would touch a line of every band for each frame.
    constexpr std::int64_t kFrameBlock = 16;
    // The last block may be shorter: 1000 frames make 62 blocks of 16 and one of 8.
    for (std::int64_t first = 0; first < n; first += kFrameBlock) {
        const std::int64_t count = std::min(kFrameBlock, n - first);
        for (std::int64_t b = 0; b < B; ++b) {
            // Input frames of one band lie B values apart. Frame 17 of band 2 is read from 17 *
            // 128 + 2 = 2178 and, with a frame stride of 1, written to 2 * bandStride + 17.
            const float* in = source + first * B + b;
            float* out = data + b * bandStride + first * frameStride;
            for (std::int64_t i = 0; i < count; ++i) out[i * frameStride] = in[i * B];
        }
    }
    // The array still holds the previous window. Without this, a window of 800 frames after a full
    // one would be followed by 2272 frames of old audio.
    for (std::int64_t b = 0; b < B; ++b) {
        float* band = data + b * bandStride;
        if (frameStride == 1) {
            std::fill(band + n, band + W, 0.0f);
        } else {
            for (std::int64_t i = n; i < W; ++i) band[i * frameStride] = 0.0f;
        }
    }
    // Must agree with the frames copied above, because it tells the model where the audio ends and
    // the zeros begin.
    melLengthArray_->data<std::int32_t>()[melLengthArray_->storageOffset(0)] = static_cast<std::int32_t>(n);

    const platform::coreml::MLDictionaryFeatureProvider input(
        {{"mel", MLFeatureValue(melArray_)}, {"mel_length", MLFeatureValue(melLengthArray_)}});
    const auto output = mainModel_->prediction(input);
    // The output may be stored in either float type. Single precision is tried first, and only
    // when neither accessor yields values is the output reported as missing.
    auto predictions = float32Output(*output, "speaker_preds");
    if (!predictions) predictions = float16Output(*output, "speaker_preds");
    if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds");
    // The explicit move is needed because dereferencing the optional gives an lvalue, which would
    // otherwise be copied.
    return std::move(*predictions);
}

}  // namespace aurelon
