/*
 * Holds the running state of a small pack's models: the key and value caches inside the model
 * state, the position in them, and the Mimi decoder's convolution state with its frame count. The
 * constructor checks that the models fit the constants before any state is made. A voice is turned
 * into a half-precision snapshot by fp16Snapshot and loaded by reset, while beginUtterance clears
 * only the decoder's side. Methods that read or change the running state hold mutex_; the two
 * buffer helpers rely on their callers for that.
 */
#include "aurelon/tts/pockettts/small/PocketTtsSmallEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"

namespace aurelon {

namespace {

using platform::coreml::MLFeatureDescription;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

using EngineError = PocketTtsSmallEngine::EngineError;

std::string decimal(std::int64_t value) {
    return std::to_string(value);
}

// The product of the dimensions: {1, 32, 5} gives 160. An empty shape gives 1, the count of a
// scalar.
std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (const auto d : shape) count *= d;
    return count;
}

// Layers are numbered from 0, so layer 3 of "k_cache" is the state buffer "k_cache3".
std::string layerName(const char* base, std::int64_t layer) {
    return base + decimal(layer);
}

// The element count of a feature of the Mimi decoder's description; a feature that is absent or no
// multi-array is an input the engine cannot feed (or an output it cannot read).
std::int64_t featureCount(const std::map<std::string, MLFeatureDescription>& features,
                          const std::string& name) {
    const auto found = features.find(name);
    if (found == features.end() || !found->second.multiArrayConstraint)
        throw EngineError::unexpectedInput(name);
    return elementCount(found->second.multiArrayConstraint->shape);
}

// Compares counts and not shapes, so {1, 32} and {32} both satisfy an expected 32.
void expectCount(const std::map<std::string, MLFeatureDescription>& features, const std::string& name,
                 std::int64_t expected) {
    const std::int64_t actual = featureCount(features, name);
    if (actual != expected) throw EngineError::outputShapeMismatch(name, expected, actual);
}

}  // namespace

// The factories below build their message before they move the name in here, because the message
// quotes it. Those with no sizes to report pass 0 for both counts.
EngineError::EngineError(Kind kind, std::string name, std::int64_t expected, std::int64_t actual,
                         const std::string& message)
    : Error(message), kind_(kind), name_(std::move(name)), expected_(expected), actual_(actual) {}

EngineError EngineError::missingOutput(std::string name) {
    const std::string message = "PocketTTS small: model output '" + name + "' missing";
    return {Kind::missingOutput, std::move(name), 0, 0, message};
}

EngineError EngineError::stateBufferMismatch(std::string name, std::int64_t expected, std::int64_t actual) {
    const std::string message = "PocketTTS small: state buffer '" + name + "' has " + decimal(actual) +
                                " elements, expected " + decimal(expected);
    return {Kind::stateBufferMismatch, std::move(name), expected, actual, message};
}

EngineError EngineError::unsupportedStateLayout(std::string name) {
    const std::string message = "PocketTTS small: state buffer '" + name + "' is not fp16";
    return {Kind::unsupportedStateLayout, std::move(name), 0, 0, message};
}

EngineError EngineError::perFrameModelMissing(PocketTtsSmallMimiPrecision precision) {
    // The case's name, not its raw value ("fp16-fused").
    const std::string name = precision == PocketTtsSmallMimiPrecision::fp32 ? "fp32" : "fp16Fused";
    // The name is copied, not moved: the list is evaluated from left to right and the message
    // after it still reads the name.
    return {Kind::perFrameModelMissing, name, 0, 0,
            "PocketTTS small: the per-frame models for mimiPrecision ." + name + " are not loaded"};
}

EngineError EngineError::unexpectedInput(std::string name) {
    const std::string message = "PocketTTS small: mimi_decoder input '" + name + "' is not a multi-array";
    return {Kind::unexpectedInput, std::move(name), 0, 0, message};
}

EngineError EngineError::outputShapeMismatch(std::string name, std::int64_t expected, std::int64_t actual) {
    const std::string message = "PocketTTS small: output '" + name + "' has " + decimal(actual) +
                                " elements, expected " + decimal(expected);
    return {Kind::outputShapeMismatch, std::move(name), expected, actual, message};
}

// The number of phases is stored as the expected value and the phase as the actual one. The upper
// bound is exclusive: phase 16 of 16 reads "outside [0, 16)".
EngineError EngineError::phaseOutOfRange(std::int64_t phase, std::int64_t phases) {
    return {Kind::phaseOutOfRange,
            {},
            phases,
            phase,
            "PocketTTS small: Mimi phase " + decimal(phase) + " outside [0, " + decimal(phases) + ")"};
}

EngineError EngineError::fusedFunctionMissing() {
    return {Kind::fusedFunctionMissing,
            {},
            0,
            0,
            "PocketTTS small: pocket_state.mlmodelc has no generate_decode function"};
}

// Any throw in here leaves no engine behind, so a constructed one has the models its precision
// needs and, for the per-frame decoder, matching sizes.
PocketTtsSmallEngine::PocketTtsSmallEngine(PocketTtsSmallModels models,
                                           std::shared_ptr<const PocketTtsSmallConstants> constants)
    : constants_(std::move(constants)), models_(std::move(models)) {
    const auto& arch = constants_->arch;
    const auto& state = constants_->state;
    // The size of one layer's key or value buffer: 64 positions, 2 heads and a head size of 8 make
    // 1024 elements. Resets and voice conversion fill buffers of exactly this count.
    kvBufferElements_ = state.kvCacheLen * arch.numKvHeads * arch.headDim;
    // The fused mode has no separate decoder description to inspect, so the convolution shapes
    // come from the pack's constants; otherwise they are read from the decoder model itself.
    if (models_.mimiPrecision == PocketTtsSmallMimiPrecision::fp16Fused) {
        if (!models_.generateDecode) throw EngineError::perFrameModelMissing(models_.mimiPrecision);
        convShapes_ = state.mimiConvIO;
    } else {
        // Both models are tested before the decoder's description is read through the pointer.
        if (!models_.mimiDecoder || !models_.generate)
            throw EngineError::perFrameModelMissing(models_.mimiPrecision);
        const auto& description = models_.mimiDecoder->modelDescription();
        const auto& inputs = description.inputDescriptionsByName;
        const auto& outputs = description.outputDescriptionsByName;
        expectCount(inputs, "latent", arch.ldim);
        expectCount(inputs, "phase", state.mimiPhases);
        expectCount(outputs, "audio", arch.frameSize);
        for (const auto& [name, feature] : inputs) {
            // These two were checked against the constants above and are not convolution state.
            // Every other input is.
            if (name == "latent" || name == "phase") continue;
            if (!feature.multiArrayConstraint) throw EngineError::unexpectedInput(name);
            const auto& shape = feature.multiArrayConstraint->shape;
            // Each state input needs an output of equal size under its name plus "_out": an input
            // "a" of shape {1, 4, 6} needs "a_out" with 24 elements.
            expectCount(outputs, name + "_out", elementCount(shape));
            convShapes_[name] = shape;
        }
    }
    // Needed in both modes, so it is tested after the branch and before stateSource is used.
    if (!models_.stateSource || !models_.prefill)
        throw EngineError::perFrameModelMissing(models_.mimiPrecision);
    mlState_ = models_.stateSource->makeState();
    for (const auto& entry : convShapes_) convNames_.push_back(entry.first);  // a map: already in name order
    convState_ = makeZeroConvState(convShapes_);
}

PocketTtsSmallEngine::~PocketTtsSmallEngine() = default;

float PocketTtsSmallEngine::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

// Counts from the last beginUtterance, which sets it back to 0; resetting the caches does not
// touch it.
std::int64_t PocketTtsSmallEngine::mimiFrame() const {
    std::lock_guard lock(mutex_);
    return mimiFrame_;
}

PocketTtsSmallEngine::ConvState PocketTtsSmallEngine::convState() const {
    std::lock_guard lock(mutex_);
    return convState_;
}

// Allocates new arrays on each call, so the arrays of an earlier utterance are replaced and not
// overwritten.
PocketTtsSmallEngine::ConvState PocketTtsSmallEngine::makeZeroConvState(
    const std::map<std::string, std::vector<std::int64_t>>& dims) {
    ConvState tensors;
    for (const auto& [name, shape] : dims)
        tensors.emplace(name, MLMultiArray::create(shape, MLMultiArrayDataType::float32));  // zero-filled
    return tensors;
}

// Takes no lock itself; resetToZero, reset and beginUtterance call it with mutex_ held. The buffer
// is checked for type, count and layout before the first byte is copied, so a rejected buffer
// keeps its content.
void PocketTtsSmallEngine::writeStateBuffer(std::span<const std::uint16_t> values, const std::string& name) {
    mlState_->withMultiArray(name, [&](MLMultiArray& buffer) {
        if (buffer.dataType() != MLMultiArrayDataType::float16)
            throw EngineError::unsupportedStateLayout(name);
        const auto expected = static_cast<std::int64_t>(values.size());
        // The copy below takes its length from values, so a smaller buffer would be overrun and a
        // larger one left partly old.
        if (buffer.count() != expected)
            throw EngineError::stateBufferMismatch(name, expected, buffer.count());
        // A padded or strided buffer cannot take the values as one block.
        if (!PocketTtsStateEngine::isContiguous(buffer.shape(), buffer.strides()))
            throw EngineError::unsupportedStateLayout(name);
        std::memcpy(buffer.dataPointer(), values.data(), values.size() * sizeof(std::uint16_t));
    });
}

// Makes the same type and layout checks as the write, but takes the count from the buffer, so
// there is no size to mismatch. The values are copied out and stay valid after the callback ends.
std::vector<std::uint16_t> PocketTtsSmallEngine::readStateBuffer(const std::string& name) const {
    std::vector<std::uint16_t> values;
    mlState_->withMultiArray(name, [&](MLMultiArray& buffer) {
        if (buffer.dataType() != MLMultiArrayDataType::float16)
            throw EngineError::unsupportedStateLayout(name);
        if (!PocketTtsStateEngine::isContiguous(buffer.shape(), buffer.strides()))
            throw EngineError::unsupportedStateLayout(name);
        values.resize(static_cast<std::size_t>(buffer.count()));
        std::memcpy(values.data(), buffer.dataPointer(), values.size() * sizeof(std::uint16_t));
    });
    return values;
}

// Empties the caches for a start without a voice. The decoder's state is left alone;
// beginUtterance clears that.
void PocketTtsSmallEngine::resetToZero() {
    std::lock_guard lock(mutex_);
    // One block of zeros serves the key and value buffers of all layers, since they share one
    // size.
    const std::vector<std::uint16_t> zeros(static_cast<std::size_t>(kvBufferElements_), 0);
    for (std::int64_t i = 0; i < constants_->arch.numLayers; ++i) {
        writeStateBuffer(zeros, layerName("k_cache", i));
        writeStateBuffer(zeros, layerName("v_cache", i));
    }
    // Set last, so a write that throws leaves the old position in place.
    position_ = 0;
}

// Loads a snapshot into the caches. The layer counts and the position are checked before the first
// write; the size of each buffer is checked only as it is written.
void PocketTtsSmallEngine::reset(const Fp16Snapshot& snapshot) {
    std::lock_guard lock(mutex_);
    const std::int64_t layers = constants_->arch.numLayers;
    const auto keys = static_cast<std::int64_t>(snapshot.kBuffers.size());
    const auto values = static_cast<std::int64_t>(snapshot.vBuffers.size());
    // Surplus buffers are accepted and ignored, as the loop below stops at the model's layer
    // count.
    if (keys < layers || values < layers)
        throw PocketTTSError::processingFailed("PocketTTS small: snapshot has " + decimal(keys) +
                                               " key and " + decimal(values) + " value buffers, model has " +
                                               decimal(layers) + " layers");
    const float position = snapshot.position;
    // The finite test is needed because NaN would pass both comparisons. The upper bound is
    // inclusive: with 64 cache positions 64 is accepted, which means a full cache.
    if (!std::isfinite(position) || position < 0 ||
        position > static_cast<float>(constants_->state.kvCacheLen))
        throw PocketTTSError::processingFailed("PocketTTS small: snapshot position outside 0 ... " +
                                               decimal(constants_->state.kvCacheLen));
    for (std::int64_t i = 0; i < layers; ++i) {
        writeStateBuffer(snapshot.kBuffers[static_cast<std::size_t>(i)], layerName("k_cache", i));
        writeStateBuffer(snapshot.vBuffers[static_cast<std::size_t>(i)], layerName("v_cache", i));
    }
    position_ = position;
}

// The lock is held across all reads, so the buffers and the position belong to the same moment.
// The result can be handed back to reset.
PocketTtsSmallEngine::Fp16Snapshot PocketTtsSmallEngine::captureSnapshot() const {
    std::lock_guard lock(mutex_);
    const auto layers = static_cast<std::size_t>(constants_->arch.numLayers);
    Fp16Snapshot snapshot;
    snapshot.kBuffers.reserve(layers);
    snapshot.vBuffers.reserve(layers);
    for (std::size_t i = 0; i < layers; ++i) {
        snapshot.kBuffers.push_back(readStateBuffer(layerName("k_cache", static_cast<std::int64_t>(i))));
        snapshot.vBuffers.push_back(readStateBuffer(layerName("v_cache", static_cast<std::int64_t>(i))));
    }
    snapshot.position = position_;
    return snapshot;
}

// Converts a voice without touching the running state, so it needs no lock; the result takes
// effect only when given to reset.
PocketTtsSmallEngine::Fp16Snapshot PocketTtsSmallEngine::fp16Snapshot(
    const PocketTtsSmallVoice& voice) const {
    const std::int64_t layers = constants_->arch.numLayers;
    // Stricter than reset: keys and values must each have exactly the model's number of layers.
    for (const auto* list : {&voice.kLayers, &voice.vLayers})
        if (static_cast<std::int64_t>(list->size()) != layers)
            throw PocketTTSError::processingFailed("voice " + voice.name + " has " +
                                                   decimal(static_cast<std::int64_t>(list->size())) +
                                                   " layers, model has " + decimal(layers));
    if (voice.promptLength > constants_->state.kvCacheLen)
        throw PocketTTSError::processingFailed("voice " + voice.name + " prompt length " +
                                               decimal(voice.promptLength) + " exceeds the KV cache");
    const auto size = static_cast<std::size_t>(kvBufferElements_);
    const auto convert = [&](const std::vector<std::vector<float>>& source) {
        std::vector<std::vector<std::uint16_t>> buffers;
        buffers.reserve(source.size());
        for (const auto& layer : source) {
            // Each buffer starts as zeros at full size. For 1024 elements a layer of 48 floats
            // fills the first 48 and leaves 976 at zero, while a longer layer is cut at 1024.
            std::vector<std::uint16_t> buffer(size, 0);
            platform::accelerate::convertFloatToHalf(layer.data(), buffer.data(),
                                                     std::min(layer.size(), size));
            buffers.push_back(std::move(buffer));
        }
        return buffers;
    };
    // The prompt length becomes the position, so generation goes on right after the voice's part
    // of the cache.
    return {convert(voice.kLayers), convert(voice.vLayers), static_cast<float>(voice.promptLength)};
}

// Starts the decoder afresh. The key and value caches and position_ are not changed, so a voice
// loaded by reset stays in place.
void PocketTtsSmallEngine::beginUtterance() {
    std::lock_guard lock(mutex_);
    // In fused mode part of the decoder's state lives in the model state under the names in
    // mimiState and must be zeroed there too. The convolution arrays below are renewed in both
    // modes.
    if (models_.mimiPrecision == PocketTtsSmallMimiPrecision::fp16Fused)
        for (const auto& [name, shape] : constants_->state.mimiState)
            writeStateBuffer(std::vector<std::uint16_t>(static_cast<std::size_t>(elementCount(shape)), 0),
                             name);
    convState_ = makeZeroConvState(convShapes_);
    mimiFrame_ = 0;
}

}  // namespace aurelon
