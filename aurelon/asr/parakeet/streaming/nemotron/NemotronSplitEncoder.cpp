/*
 * Runs one encoder step through three Core ML models in sequence and hides the split from the
 * caller. The incoming caches are cut in two along the layer dimension, each half travels with its
 * own model, and the returned halves are joined again in the same layer order. Cutting and joining
 * share one strided copy routine that writes into fresh contiguous buffers. The shape check
 * against the configuration is a separate call, which neither loading nor predicting makes.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronSplitEncoder.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMetadata.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualStreamingConfig.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/download/ModelCache.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace fs = std::filesystem;
using nemotron_metadata::shapeText;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

ASRError missing(const std::string& name) {
    return ASRError::processingFailed("Split encoder: missing " + name);
}

ASRError unexpectedLayout(const MLMultiArray& cache) {
    return ASRError::processingFailed("Split encoder: unexpected cache layout " + shapeText(cache.shape()));
}

// Serves both the caller's inputs and the outputs of each model. A feature that is absent and one
// that holds no array give the same error, which names the feature but not the model it came from.
NemotronSplitEncoder::Array arrayNamed(const MLFeatureProvider& provider, const std::string& name) {
    const auto value = provider.featureValue(name);
    if (!value || !value->multiArrayValue()) throw missing(name);
    return value->multiArrayValue();
}

// A contiguous float32 array whose every element the caller writes: the storage is not zeroed first,
// which would cost as much again as the copy that fills it.
NemotronSplitEncoder::Array uninitialisedFloats(std::vector<std::int64_t> shape) {
    std::int64_t count = 1;
    for (const std::int64_t dimension : shape) count *= dimension;
    // An empty array takes the ordinary route because an allocation of zero bytes may return null,
    // which the check below would report as memory exhaustion.
    if (count == 0) return MLMultiArray::create(std::move(shape), MLMultiArrayDataType::float32);
    constexpr std::size_t alignment = 64;
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 20 floats
    // are 80 bytes and become 128.
    const std::size_t bytes =
        (static_cast<std::size_t>(count) * sizeof(float) + alignment - 1) / alignment * alignment;
    void* memory = std::aligned_alloc(alignment, bytes);
    if (memory == nullptr) throw std::bad_alloc();
    auto strides = MLMultiArray::contiguousStrides(shape);
    try {
        return MLMultiArray::wrap(memory, std::move(shape), MLMultiArrayDataType::float32, std::move(strides),
                                  [](void* bytes) { std::free(bytes); });
    } catch (...) {
        std::free(memory);
        throw;
    }
}

// Copies `layers` layers of batch `batch` of the float32 [s0, s1, s2, s3] array `source`, starting at
// layer `first`, to `out` in contiguous order. Stretches that are contiguous in the source move as one
// block: the whole run of layers, a layer, or a row of s3 values; anything else is gathered by stride.
float* copyLayers(const MLMultiArray& source, std::int64_t batch, std::int64_t first, std::int64_t layers,
                  float* out) {
    // Strides count elements, not bytes, since they are added to a float pointer. The caller must
    // already have checked that the array has four dimensions and float32 data; nothing here does.
    const auto& shape = source.shape();
    const auto& strides = source.strides();
    const std::int64_t rows = shape[2], width = shape[3];
    if (layers == 0 || rows == 0 || width == 0) return out;
    const float* base = source.data<float>() + batch * strides[0] + first * strides[1];
    // The stride of a dimension of length one is never stepped over, so its value does not matter
    // and must not force the slow path.
    const bool rowDense = width == 1 || strides[3] == 1;
    const bool layerDense = rowDense && (rows == 1 || strides[2] == width);
    const std::int64_t layerSize = rows * width;
    // For layers of 2 rows by 3 values, strides [_, 6, 3, 1] are dense throughout and 12 layers
    // move as one block of 72 floats. With strides [_, 8, 4, 1] each row is padded to 4, so every
    // row is copied by itself, 3 floats at a time.
    if (layerDense && (layers == 1 || strides[1] == layerSize)) {
        std::memcpy(out, base, static_cast<std::size_t>(layers * layerSize) * sizeof(float));
        return out + layers * layerSize;
    }
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        const float* layerBase = base + layer * strides[1];
        if (layerDense) {
            std::memcpy(out, layerBase, static_cast<std::size_t>(layerSize) * sizeof(float));
            out += layerSize;
            continue;
        }
        for (std::int64_t row = 0; row < rows; ++row) {
            const float* from = layerBase + row * strides[2];
            if (rowDense) {
                std::memcpy(out, from, static_cast<std::size_t>(width) * sizeof(float));
                out += width;
            } else {
                const std::int64_t stride = strides[3];
                for (std::int64_t k = 0; k < width; ++k) *out++ = from[k * stride];
            }
        }
    }
    // The returned position is just past the last value written, which lets stackLayers append the
    // next block without computing offsets.
    return out;
}

// An input that the model does not declare, or that has no array constraint, yields an empty shape
// instead of an error. For "mel" this can never equal the three-element shape validate expects, so
// it ends in the mismatch message.
std::vector<std::int64_t> inputShape(const MLModel& model, const std::string& name) {
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find(name);
    if (found == inputs.end() || !found->second.multiArrayConstraint) return {};
    return found->second.multiArrayConstraint->shape;
}

// The shape one half of the encoder takes: the layer count halved in a four-element shape.
std::vector<std::int64_t> half(std::vector<std::int64_t> shape) {
    // The division rounds down, so 24 layers become 12 but 5 would become 2; validate therefore
    // tests for odd counts separately.
    if (shape.size() == 4) shape[1] /= 2;
    return shape;
}

// The order matters: load passes the pieces to make by position, so front end, lower half and
// upper half must stay in this sequence.
const std::vector<std::string>& pieceFiles() {
    static const std::vector<std::string> files{NemotronSplitEncoder::frontendFile,
                                                NemotronSplitEncoder::lowerLayersFile,
                                                NemotronSplitEncoder::upperLayersFile};
    return files;
}

}  // namespace

// The constructor is public because std::make_shared has to reach it, while the private Passkey
// type points callers to make, where the null check is.
NemotronSplitEncoder::NemotronSplitEncoder(Passkey, std::shared_ptr<const MLModel> frontend,
                                           std::shared_ptr<const MLModel> lowerLayers,
                                           std::shared_ptr<const MLModel> upperLayers)
    : frontend_(std::move(frontend)),
      lowerLayers_(std::move(lowerLayers)),
      upperLayers_(std::move(upperLayers)) {}

std::shared_ptr<const NemotronSplitEncoder> NemotronSplitEncoder::make(
    std::shared_ptr<const MLModel> frontend, std::shared_ptr<const MLModel> lowerLayers,
    std::shared_ptr<const MLModel> upperLayers) {
    // validate and prediction dereference the three pointers without testing them, so null has to
    // be refused here.
    if (!frontend || !lowerLayers || !upperLayers)
        throw std::invalid_argument("a split encoder needs all three pieces");
    return std::make_shared<const NemotronSplitEncoder>(Passkey{}, std::move(frontend),
                                                        std::move(lowerLayers), std::move(upperLayers));
}

std::shared_ptr<const NemotronSplitEncoder> NemotronSplitEncoder::load(
    const fs::path& directory, const platform::coreml::MLModelConfiguration& configuration,
    std::stop_token stop) {
    std::vector<std::shared_ptr<const MLModel>> pieces;
    for (const std::string& name : pieceFiles()) {
        // Checked before each load, the first included. A stop that arrives during the last load
        // is not noticed here, and the finished encoder is returned.
        platform::dispatch::checkCancellation(stop);
        const fs::path bundle = directory / name;
        std::error_code error;
        // The link itself is examined, not its target, so a dangling link passes this test and is
        // left to the model loader. A status that cannot be read, for instance for lack of
        // permission, counts as not found.
        if (!fs::exists(fs::symlink_status(bundle, error)))
            throw ASRError::processingFailed("Split encoder piece " + name + " not found in " +
                                             directory.string());
        pieces.push_back(MLModel::load(bundle, configuration));
    }
    return make(pieces[0], pieces[1], pieces[2]);
}

bool NemotronSplitEncoder::isCached(const fs::path& directory) {
    const auto& files = pieceFiles();
    // This asks more than load does: load tests just that each bundle exists, whereas here the
    // cache's own completeness rule decides.
    return ModelCache::incompleteFiles(directory, {files.begin(), files.end()}).empty();
}

void NemotronSplitEncoder::validate(const NemotronMultilingualStreamingConfig& config) const {
    // The shapes come from the model descriptions, so the check runs no prediction and can be made
    // right after loading.
    const std::vector<std::int64_t> mel = inputShape(*frontend_, "mel");
    const std::vector<std::int64_t> channel = inputShape(*lowerLayers_, "cache_channel");
    const std::vector<std::int64_t> time = inputShape(*lowerLayers_, "cache_time");
    // Halving an odd layer count would leave the last layer to neither half.
    const auto oddLayers = [](const std::vector<std::int64_t>& shape) {
        return shape.size() == 4 && shape[1] % 2 != 0;
    };
    // With a configured channel cache of [1, 24, 56, 512], both halves must declare [1, 12, 56,
    // 512]. The upper half is compared with the lower one, which by then is known to equal the
    // halved configuration.
    const bool fits = !oddLayers(config.cacheChannelShape) && !oddLayers(config.cacheTimeShape) &&
                      mel == std::vector<std::int64_t>{1, config.melFeatures, config.totalMelFrames} &&
                      channel == half(config.cacheChannelShape) && time == half(config.cacheTimeShape) &&
                      inputShape(*upperLayers_, "cache_channel") == channel &&
                      inputShape(*upperLayers_, "cache_time") == time;
    if (fits) return;
    throw ASRError::processingFailed(
        "The split encoder (mel " + shapeText(mel) + ", per-half caches " + shapeText(channel) + " / " +
        shapeText(time) + ") does not match this model's metadata (mel [1, " +
        std::to_string(config.melFeatures) + ", " + std::to_string(config.totalMelFrames) + "], caches " +
        shapeText(config.cacheChannelShape) + " / " + shapeText(config.cacheTimeShape) + ")");
}

NemotronSplitEncoder::Array NemotronSplitEncoder::layers(const MLMultiArray& cache, std::int64_t lo,
                                                         std::int64_t hi) {
    const auto& shape = cache.shape();
    // The rank is tested first because the later terms index the shape. An empty range, lo equal
    // to hi, is accepted and gives an array with zero layers.
    if (cache.rank() != 4 || cache.dataType() != MLMultiArrayDataType::float32 || shape[0] < 1 || lo < 0 ||
        lo > hi || shape[1] < hi)
        throw unexpectedLayout(cache);
    // Leaving the storage uninitialised is allowed because copyLayers fills exactly hi - lo layers
    // of shape[2] by shape[3] values, which is the whole array.
    auto out = uninitialisedFloats({1, hi - lo, shape[2], shape[3]});
    copyLayers(cache, 0, lo, hi - lo, out->data<float>());
    return out;
}

NemotronSplitEncoder::Array NemotronSplitEncoder::stackLayers(const MLMultiArray& a, const MLMultiArray& b) {
    const auto& sa = a.shape();
    const auto& sb = b.shape();
    // Dimension 1 is left out of the comparison on purpose of the result: the layer counts may
    // differ and are added, so 12 and 10 layers would give 22.
    if (a.rank() != 4 || b.rank() != 4 || a.dataType() != MLMultiArrayDataType::float32 ||
        b.dataType() != MLMultiArrayDataType::float32 || sa[0] != sb[0] || sa[2] != sb[2] || sa[3] != sb[3])
        throw ASRError::processingFailed("Split encoder: cannot stack caches " + shapeText(sa) + " and " +
                                         shapeText(sb));
    auto out = uninitialisedFloats({sa[0], sa[1] + sb[1], sa[2], sa[3]});
    float* next = out->data<float>();
    // Batch is the outermost dimension, so the two sources alternate within the output: a's layers
    // of batch 0, b's of batch 0, then a's of batch 1, b's of batch 1. Copying all of a before b
    // would be right for a single batch but would mix up the layers of several.
    for (std::int64_t batch = 0; batch < sa[0]; ++batch) {
        next = copyLayers(a, batch, 0, sa[1], next);
        next = copyLayers(b, batch, 0, sb[1], next);
    }
    return out;
}

std::shared_ptr<MLFeatureProvider> NemotronSplitEncoder::prediction(const MLFeatureProvider& inputs,
                                                                    std::stop_token stop) const {
    // Everything is taken and cut before the first model runs, so a bad input costs no prediction.
    const Array cacheChannel = arrayNamed(inputs, "cache_channel");
    const Array cacheTime = arrayNamed(inputs, "cache_time");
    const Array cacheLen = arrayNamed(inputs, "cache_len");
    const Array promptId = arrayNamed(inputs, "prompt_id");
    const Array mel = arrayNamed(inputs, "mel");
    const Array melLength = arrayNamed(inputs, "mel_length");
    // An odd layer count would lose the last layer in the halving, and a time cache with another layer
    // count than the channel cache would lose its extra layers.
    if (cacheChannel->rank() != 4 || cacheChannel->shape()[1] % 2 != 0) throw unexpectedLayout(*cacheChannel);
    const std::int64_t layerCount = cacheChannel->shape()[1];
    if (cacheTime->rank() != 4 || cacheTime->shape()[1] != layerCount) throw unexpectedLayout(*cacheTime);
    // With 24 layers h is 12: the lower model gets layers 0 to 11 and the upper one 12 to 23. Zero
    // layers count as even and give two empty halves.
    const std::int64_t h = layerCount / 2;
    // Each cut is a copy, so the caller's caches are not written to. These calls also make the
    // checks still open, float32 data and at least one batch.
    const Array lowerChannel = layers(*cacheChannel, 0, h);
    const Array lowerTime = layers(*cacheTime, 0, h);
    const Array upperChannel = layers(*cacheChannel, h, 2 * h);
    const Array upperTime = layers(*cacheTime, h, 2 * h);

    // Cancellation is looked at before each of the three runs. A run that has started is not
    // interrupted, and a stop during the last one still returns the outputs.
    platform::dispatch::checkCancellation(stop);
    const auto front = frontend_->prediction(MLDictionaryFeatureProvider(
        {{"mel", MLFeatureValue(mel)}, {"mel_length", MLFeatureValue(melLength)}}));
    const Array preEncoded = arrayNamed(*front, "pre_encoded");
    const Array preEncodedLength = arrayNamed(*front, "pre_encoded_length");

    platform::dispatch::checkCancellation(stop);
    // The lower half gets no prompt id; that input goes to the upper half alone. The cache length
    // is passed unchanged to both halves, because they work on the same step.
    const auto lower = lowerLayers_->prediction(
        MLDictionaryFeatureProvider({{"pre_encoded", MLFeatureValue(preEncoded)},
                                     {"pre_encoded_length", MLFeatureValue(preEncodedLength)},
                                     {"cache_channel", MLFeatureValue(lowerChannel)},
                                     {"cache_time", MLFeatureValue(lowerTime)},
                                     {"cache_len", MLFeatureValue(cacheLen)}}));
    const Array hidden = arrayNamed(*lower, "hidden");
    const Array lowerChannelOut = arrayNamed(*lower, "cache_channel_out");
    const Array lowerTimeOut = arrayNamed(*lower, "cache_time_out");

    platform::dispatch::checkCancellation(stop);
    // The hidden frames come from the lower half, but their length is still the one the front end
    // reported.
    const auto upper = upperLayers_->prediction(
        MLDictionaryFeatureProvider({{"hidden", MLFeatureValue(hidden)},
                                     {"pre_encoded_length", MLFeatureValue(preEncodedLength)},
                                     {"cache_channel", MLFeatureValue(upperChannel)},
                                     {"cache_time", MLFeatureValue(upperTime)},
                                     {"cache_len", MLFeatureValue(cacheLen)},
                                     {"prompt_id", MLFeatureValue(promptId)}}));
    const Array encoded = arrayNamed(*upper, "encoded");
    const Array encodedLength = arrayNamed(*upper, "encoded_length");
    const Array upperChannelOut = arrayNamed(*upper, "cache_channel_out");
    const Array upperTimeOut = arrayNamed(*upper, "cache_time_out");
    // The new cache length is taken from the upper half; none is read from the lower one.
    const Array cacheLenOut = arrayNamed(*upper, "cache_len_out");

    // The lower half must come first in both stacks so that each layer returns to the index it was
    // cut from. The next call can then take these caches as its inputs and cut them the same way.
    // Stacking allocates new arrays, while the encoded frames and both lengths are handed on as
    // the upper model returned them.
    return std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
        {"encoded", MLFeatureValue(encoded)},
        {"encoded_length", MLFeatureValue(encodedLength)},
        {"cache_channel_out", MLFeatureValue(stackLayers(*lowerChannelOut, *upperChannelOut))},
        {"cache_time_out", MLFeatureValue(stackLayers(*lowerTimeOut, *upperTimeOut))},
        {"cache_len_out", MLFeatureValue(cacheLenOut)},
    });
}

}  // namespace aurelon
