/*
 * Runs a flow model whose two functions, prefill and generate, work on one shared model state, and
 * keeps the cache position beside it. Conditioning rows go through prefill in fixed-size batches,
 * then generateFrame adds one position per call. Snapshots move the whole cache in and out as
 * 16-bit patterns: each layer tensor passes through writeTensor or readTensor, which check type
 * and size before touching storage. The public operations on an engine take a non-recursive mutex,
 * so they use position_ and the private helpers directly; calling position() or another locking
 * method from inside one would deadlock.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsStateEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/PocketTtsConstants.h"
#include "aurelon/tts/pockettts/assets/PocketTtsVoiceData.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsKVCache.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsMimi.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLFeatureValue.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"

namespace aurelon {

namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// A conditioning row, a cached key row and a cached value row share this width. fp16Snapshot
// relies on capacity * rowWidth not exceeding stateElements, so these constants and the 512 * 1024
// in the header have to change together.
constexpr int rowWidth = PocketTtsConstants::embeddingDim;
constexpr int batchRows = PocketTtsConstants::condPrefillMaxTokens;
constexpr int latentWidth = PocketTtsConstants::latentDim;
constexpr int capacity = PocketTtsConstants::kvCacheMaxLen;

// Builds the state tensor name for a layer, so "k_cache" and 3 give "k_cache3". The same string
// goes into a StateError, which is how a failure names its layer.
std::string layerName(const char* base, int layer) {
    return base + std::to_string(layer);
}

// Copies the smallest of three counts: what the caller has, what it allows, and what the tensor
// holds. Sequence or noise input of 40 values with a limit of 32 therefore copies 32, and the
// memcpy can overrun neither side.
std::shared_ptr<MLMultiArray> floatArray(std::vector<std::int64_t> shape, std::span<const float> values,
                                         std::size_t limit) {
    auto array = MLMultiArray::create(std::move(shape), MLMultiArrayDataType::float32);
    const std::size_t count = std::min({values.size(), limit, static_cast<std::size_t>(array->count())});
    std::memcpy(array->data<float>(), values.data(), count * sizeof(float));
    return array;
}

// The model takes its scalar inputs as one-element tensors of shape {1}.
std::shared_ptr<MLMultiArray> scalar(float value) {
    auto array = MLMultiArray::create({1}, MLMultiArrayDataType::float32);
    array->data<float>()[0] = value;
    return array;
}

// Guards the raw 16-bit copies that follow in writeTensor and readTensor. The type is checked
// before the count, so a float32 tensor is reported as an unsupported layout even when its size is
// wrong too.
void validateBuffer(const MLMultiArray& tensor, const std::string& name, std::int64_t expectedCount) {
    if (tensor.dataType() != MLMultiArrayDataType::float16)
        throw PocketTtsStateEngine::StateError::unsupportedStateLayout(name);
    if (tensor.count() != expectedCount)
        throw PocketTtsStateEngine::StateError::stateBufferMismatch(name, expectedCount, tensor.count());
}

// Visits every element of a strided 4-D tensor in row-major order with its storage offset.
template <class Visit>
void walk4(const MLMultiArray& tensor, const std::string& name, Visit visit) {
    // Index (1,2,3,4) with strides {160,40,8,1} lands on offset 160 + 80 + 24 + 4 = 268, while k
    // counts logical elements without gaps. For shape {2,3,4,5} that same element is k = 119.
    // Padding between rows is skipped, so a write leaves it as it was.
    const auto& shape = tensor.shape();
    const auto& strides = tensor.strides();
    if (shape.size() != 4 || strides.size() != 4)
        throw PocketTtsStateEngine::StateError::unsupportedStateLayout(name);
    std::size_t k = 0;
    for (std::int64_t a = 0; a < shape[0]; ++a)
        for (std::int64_t b = 0; b < shape[1]; ++b)
            for (std::int64_t c = 0; c < shape[2]; ++c)
                for (std::int64_t d = 0; d < shape[3]; ++d)
                    visit(k++, a * strides[0] + b * strides[1] + c * strides[2] + d * strides[3]);
}

// The numbers in the texts follow the order of the enumerators in Kind, so reordering or inserting
// a kind means changing them as well.
const char* stateErrorText(PocketTtsStateEngine::StateError::Kind kind) {
    using Kind = PocketTtsStateEngine::StateError::Kind;
    switch (kind) {
        case Kind::stateBufferMismatch:
            return "The operation couldn't be completed. (PocketTtsStateEngine.StateError error 0.)";
        case Kind::unsupportedStateLayout:
            return "The operation couldn't be completed. (PocketTtsStateEngine.StateError error 1.)";
        // Leaves the switch for the return below it, which also gives the function a result on
        // every path. There is no default label, so a compiler can still warn about an enumerator
        // that has no case.
        case Kind::missingOutput:
            break;
    }
    return "The operation couldn't be completed. (PocketTtsStateEngine.StateError error 2.)";
}

}  // namespace

PocketTtsStateEngine::StateError::StateError(Kind kind, std::string name, std::int64_t expected,
                                             std::int64_t actual)
    : Error(stateErrorText(kind)),
      kind_(kind),
      name_(std::move(name)),
      expected_(expected),
      actual_(actual) {}

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::stateBufferMismatch(std::string name,
                                                                                       std::int64_t expected,
                                                                                       std::int64_t actual) {
    return {Kind::stateBufferMismatch, std::move(name), expected, actual};
}
// Only a size mismatch has counts to report; this kind and missingOutput carry 0 for both expected
// and actual.
PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::unsupportedStateLayout(std::string name) {
    return {Kind::unsupportedStateLayout, std::move(name), 0, 0};
}
PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::missingOutput(std::string name) {
    return {Kind::missingOutput, std::move(name), 0, 0};
}

// The state is made from models_, not from the parameter, which has been moved from by then. This
// depends on models_ being declared before mlState_ in the class, since members are initialised in
// declaration order.
PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int layers)
    : models_(std::move(models)), mlState_(models_.generate->makeState()), layers_(layers) {}

PocketTtsStateEngine::~PocketTtsStateEngine() = default;

float PocketTtsStateEngine::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

// Walks from the innermost axis outwards, multiplying up the stride a dense layout would have. For
// shape {1,512,16,64} it expects 1, 64, 1024 and then 524288. The test is strict: a size-1 axis
// with another stride counts as not contiguous, which merely sends a 4-D tensor through the slower
// walk. An empty shape is contiguous.
bool PocketTtsStateEngine::isContiguous(std::span<const std::int64_t> shape,
                                        std::span<const std::int64_t> strides) {
    if (shape.size() != strides.size()) return false;
    std::int64_t expected = 1;
    // The decrement sits in the condition because k is unsigned; a test for k >= 0 would never
    // end.
    for (std::size_t k = shape.size(); k-- > 0;) {
        if (strides[k] != expected) return false;
        expected *= shape[k];
    }
    return true;
}

void PocketTtsStateEngine::writeTensor(MLMultiArray& tensor, std::span<const std::uint16_t> values,
                                       const std::string& name) {
    validateBuffer(tensor, name, static_cast<std::int64_t>(values.size()));
    auto* storage = static_cast<std::uint16_t*>(tensor.dataPointer());
    // The dense case comes before the rank check in walk4, so a dense tensor of another rank is
    // still copied as one block.
    if (isContiguous(tensor.shape(), tensor.strides())) {
        std::memcpy(storage, values.data(), values.size() * sizeof(std::uint16_t));
        return;
    }
    walk4(tensor, name, [&](std::size_t k, std::int64_t offset) { storage[offset] = values[k]; });
}

std::vector<std::uint16_t> PocketTtsStateEngine::readTensor(const MLMultiArray& tensor,
                                                            const std::string& name) {
    // Passing the tensor's own count makes the size check hold trivially; what matters here is the
    // float16 check.
    validateBuffer(tensor, name, tensor.count());
    std::vector<std::uint16_t> values(static_cast<std::size_t>(tensor.count()));
    const auto* storage = static_cast<const std::uint16_t*>(tensor.dataPointer());
    if (isContiguous(tensor.shape(), tensor.strides())) {
        std::memcpy(values.data(), storage, values.size() * sizeof(std::uint16_t));
        return values;
    }
    walk4(tensor, name, [&](std::size_t k, std::int64_t offset) { values[k] = storage[offset]; });
    return values;
}

void PocketTtsStateEngine::writeStateBuffer(std::span<const std::uint16_t> values, const std::string& name) {
    mlState_->withMultiArray(name, [&](MLMultiArray& tensor) { writeTensor(tensor, values, name); });
}

// The tensor is used only inside the callback, and the result is copied out into values. Like
// writeStateBuffer, this expects the caller to hold the lock already.
std::vector<std::uint16_t> PocketTtsStateEngine::readStateBuffer(const std::string& name) const {
    std::vector<std::uint16_t> values;
    mlState_->withMultiArray(name, [&](MLMultiArray& tensor) { values = readTensor(tensor, name); });
    return values;
}

void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
    std::lock_guard lock(mutex_);
    // Checked before the first write, so a snapshot with too few layers leaves both cache and
    // position alone. Layers beyond layers_ are ignored. The length of each buffer is checked
    // later, when that buffer is written.
    if (snapshot.kBuffers.size() < static_cast<std::size_t>(layers_) ||
        snapshot.vBuffers.size() < static_cast<std::size_t>(layers_))
        throw PocketTTSError::processingFailed(
            "PocketTTS state snapshot has " +
            std::to_string(std::min(snapshot.kBuffers.size(), snapshot.vBuffers.size())) +
            " layers, expected " + std::to_string(layers_));
    for (int i = 0; i < layers_; ++i) {
        writeStateBuffer(snapshot.kBuffers[static_cast<std::size_t>(i)], layerName("k_cache", i));
        writeStateBuffer(snapshot.vBuffers[static_cast<std::size_t>(i)], layerName("v_cache", i));
    }
    position_ = snapshot.position;
}

void PocketTtsStateEngine::resetToZero() {
    std::lock_guard lock(mutex_);
    // An all-zero bit pattern is 0.0 in half precision, so one buffer can serve for the keys and
    // values of every layer.
    const std::vector<std::uint16_t> zeros(static_cast<std::size_t>(stateElements), 0);
    for (int i = 0; i < layers_; ++i) {
        writeStateBuffer(zeros, layerName("k_cache", i));
        writeStateBuffer(zeros, layerName("v_cache", i));
    }
    position_ = 0;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() const {
    // Held over all the reads and the position, so that no prefill or frame can slip in between
    // two layers and mix two cache states.
    std::lock_guard lock(mutex_);
    Fp16Snapshot snapshot;
    snapshot.kBuffers.reserve(static_cast<std::size_t>(layers_));
    snapshot.vBuffers.reserve(static_cast<std::size_t>(layers_));
    for (int i = 0; i < layers_; ++i) {
        snapshot.kBuffers.push_back(readStateBuffer(layerName("k_cache", i)));
        snapshot.vBuffers.push_back(readStateBuffer(layerName("v_cache", i)));
    }
    snapshot.position = position_;
    return snapshot;
}

// Returns the position cut to a whole number once `additional` more positions have passed the
// capacity check. Callers run it before the first prediction, so a request that does not fit
// leaves the model state untouched.
std::int64_t PocketTtsStateEngine::checkedPosition(std::int64_t additional) const {
    // Only a model's "new_position" can make the position unusable; it counts as a full cache.
    if (!std::isfinite(position_) || std::fabs(position_) > 1e9f)
        throw PocketTTSError::processingFailed(
            std::string("PocketTTS KV cache capacity exceeded: position ") +
            (std::isnan(position_) ? "nan" : (position_ > 0 ? "inf" : "-inf")) + ", requested " +
            std::to_string(additional) + " additional position(s), capacity " + std::to_string(capacity));
    const auto whole = static_cast<std::int64_t>(position_);
    PocketTtsSynthesizer::validateKVCacheCapacity(whole, additional);
    return whole;
}

void PocketTtsStateEngine::prefill(std::span<const float> flat, int tokenCount) {
    std::lock_guard lock(mutex_);
    if (tokenCount < 1) return;
    // Checks the full request, not each batch: 600 rows on an empty cache of 512 fail here,
    // although the first 256 would fit.
    checkedPosition(tokenCount);
    // With 500 rows the loop makes two calls, of 256 and 244 rows. The position moves on after
    // each call, so if a later prediction throws, it still reflects the batches that finished.
    for (int offset = 0; offset < tokenCount;) {
        const int n = std::min(tokenCount - offset, batchRows);
        // Clamped because subspan needs an offset within the span. When flat holds fewer rows than
        // tokenCount claims, later batches get an empty span instead of an invalid one.
        const std::size_t start = std::min(flat.size(), static_cast<std::size_t>(offset) * rowWidth);
        // The conditioning tensor keeps its full batch shape even for a short batch; valid_len
        // tells the model how many of the rows count.
        std::map<std::string, MLFeatureValue> inputs{
            {"conditioning", MLFeatureValue(floatArray({1, batchRows, rowWidth}, flat.subspan(start),
                                                       static_cast<std::size_t>(n) * rowWidth))},
            {"valid_len", MLFeatureValue(scalar(static_cast<float>(n)))},
            {"position", MLFeatureValue(scalar(position_))}};
        const auto outputs =
            models_.prefill->prediction(MLDictionaryFeatureProvider(std::move(inputs)), *mlState_);
        const auto next = outputs->featureValue("new_position");
        // The model's own position wins when it returns one, and the next pass feeds it back as
        // input. An absent or empty output falls back to counting the rows fed.
        if (next && next->multiArrayValue() && next->multiArrayValue()->count() > 0)
            position_ = static_cast<float>(next->multiArrayValue()->value(0));
        else
            position_ += static_cast<float>(n);
        offset += n;
    }
}

PocketTtsStateEngine::Frame PocketTtsStateEngine::generateFrame(std::span<const float> sequence,
                                                                std::span<const float> noise) {
    std::lock_guard lock(mutex_);
    checkedPosition(1);
    std::map<std::string, MLFeatureValue> inputs{
        {"sequence", MLFeatureValue(floatArray({1, 1, latentWidth}, sequence, latentWidth))},
        {"latent_init", MLFeatureValue(floatArray({1, latentWidth}, noise, latentWidth))},
        {"position", MLFeatureValue(scalar(position_))}};
    const auto outputs =
        models_.generate->prediction(MLDictionaryFeatureProvider(std::move(inputs)), *mlState_);
    const auto latent = outputs->featureValue("latent_final");
    // Each output check comes before the position changes, so a missing or too short output throws
    // with position_ as it was.
    if (!latent || !latent->multiArrayValue()) throw StateError::missingOutput("latent_final");
    const auto eos = outputs->featureValue("is_eos");
    if (!eos || !eos->multiArrayValue()) throw StateError::missingOutput("is_eos");
    // Read in logical order and checked for size: the outputs come from a downloaded model.
    PocketTtsSynthesizer::requireElements(*latent->multiArrayValue(), latentWidth, "generate",
                                          "latent_final");
    PocketTtsSynthesizer::requireElements(*eos->multiArrayValue(), 1, "generate", "is_eos");
    Frame frame{PocketTtsSynthesizer::readFloatArray(*latent->multiArrayValue(), latentWidth),
                static_cast<float>(eos->multiArrayValue()->value(0))};
    // Comes last, after both outputs have been read, so only a complete frame advances the
    // position.
    position_ += 1;
    return frame;
}

// Each layer's cache is one float array with all keys first and all values after them, cacheSeqLen
// * rowWidth floats apiece. Two positions give 2048 keys and 2048 values, so 4096 floats are
// required.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(
    const PocketTtsVoiceCacheSnapshot& snapshot, int layers) {
    const auto count = static_cast<int>(snapshot.layers.size());
    if (count != layers)
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(count) +
                                               " != model layer count " + std::to_string(layers));
    const int seqLen = snapshot.cacheSeqLen;
    // Keeps the conversions below inside their buffers: at most capacity rows are written into
    // stateElements values.
    if (seqLen > capacity)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) +
                                               " exceeds capacity " + std::to_string(capacity));
    // A negative length counts as zero, and then only empty caches pass the size check.
    const std::size_t half = static_cast<std::size_t>(std::max(seqLen, 0)) * rowWidth;
    Fp16Snapshot result;
    for (int i = 0; i < layers; ++i) {
        const auto& cache = snapshot.layers[static_cast<std::size_t>(i)].cache;
        if (cache.size() != 2 * half)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(cache.size()) + " floats, expected " +
                                                   std::to_string(2 * half));
        // Starts as zeros at full tensor size, since reset accepts only buffers that match the
        // whole tensor. The conversion fills the front, and positions past cacheSeqLen stay zero.
        std::vector<std::uint16_t> k(static_cast<std::size_t>(stateElements), 0);
        std::vector<std::uint16_t> v(static_cast<std::size_t>(stateElements), 0);
        platform::accelerate::convertFloatToHalf(cache.data(), k.data(), half);
        platform::accelerate::convertFloatToHalf(cache.data() + half, v.data(), half);
        result.kBuffers.push_back(std::move(k));
        result.vBuffers.push_back(std::move(v));
    }
    // Taken from the first layer's offset, not from cacheSeqLen, and the other layers' offsets are
    // not compared with it.
    result.position = layers > 0 ? static_cast<float>(snapshot.layers[0].offset) : 0.0f;
    return result;
}

}  // namespace aurelon
