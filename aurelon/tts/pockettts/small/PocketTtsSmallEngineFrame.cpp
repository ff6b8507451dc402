// The two operations of PocketTtsSmallEngine that run the model: prefill and one frame.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallEngine.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLFeatureValue.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"

namespace aurelon {

namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

using EngineError = PocketTtsSmallEngine::EngineError;

std::string decimal(std::int64_t value) {
    return std::to_string(value);
}

// std::to_chars gives the shortest text that reads back as the same float, so 18.0f prints as "18"
// and a NaN as "nan". It writes no terminating zero, which is why the string is built from the
// range up to result.ptr.
std::string floatText(float value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// A float32 array of `shape` holding the first values of `values` and zeros after them.
std::shared_ptr<MLMultiArray> floats(std::vector<std::int64_t> shape, std::span<const float> values) {
    auto array = MLMultiArray::create(std::move(shape), MLMultiArrayDataType::float32);
    // Surplus values are dropped and a short span fills just the front. The rest keeps what
    // create() put there, so the zero padding depends on a new array starting at zero.
    const std::size_t count = std::min(values.size(), static_cast<std::size_t>(array->count()));
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (count > 0) std::memcpy(array->data<float>(), values.data(), count * sizeof(float));
    return array;
}

std::shared_ptr<MLMultiArray> scalar(float value) {
    auto array = MLMultiArray::create({1}, MLMultiArrayDataType::float32);
    array->data<float>()[0] = value;
    return array;
}

// The output under `name` as a multi-array, or missingOutput.
std::shared_ptr<MLMultiArray> required(const MLFeatureProvider& outputs, const std::string& name) {
    // An absent output and one that is present but holds no multi-array end in the same
    // missingOutput error, so callers can use the result without a null check.
    const auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue()) throw EngineError::missingOutput(name);
    return value->multiArrayValue();
}

}  // namespace

std::vector<float> PocketTtsSmallEngine::readFloats(const MLMultiArray& array, std::int64_t count,
                                                    const std::string& name) {
    // A larger array is accepted and cut: 21 audio elements read with a count of 16 give the first
    // 16.
    if (array.count() < count) throw EngineError::outputShapeMismatch(name, count, array.count());
    std::vector<float> values(static_cast<std::size_t>(count));
    // A block copy is right just for gap-free storage, where the memory order is the logical
    // order. Padded arrays and other element types go through value(k), which takes the logical
    // index.
    if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float32) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    } else if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float16) {
        platform::accelerate::convertHalfToFloat(static_cast<const std::uint16_t*>(array.dataPointer()),
                                                 values.data(), values.size());
    } else {
        for (std::int64_t k = 0; k < count; ++k)
            values[static_cast<std::size_t>(k)] = static_cast<float>(array.value(k));
    }
    return values;
}

void PocketTtsSmallEngine::prefill(std::span<const float> flat, std::int64_t tokenCount) {
    std::lock_guard lock(mutex_);
    // This comes before the capacity check, so a call with no rows succeeds even on a full cache.
    if (tokenCount < 1) return;
    const auto& state = constants_->state;
    const std::int64_t width = constants_->arch.dModel;
    const auto p = static_cast<std::int64_t>(position_);
    // Comparing with the free slots avoids adding p to an unchecked tokenCount, which could
    // overflow. With 16 slots and p = 12, 4 rows pass and 5 are refused.
    if (tokenCount > state.kvCacheLen - p)
        throw PocketTTSError::processingFailed("PocketTTS small: conditioning (" + decimal(p) + " + " +
                                               decimal(tokenCount) + ") exceeds the " +
                                               decimal(state.kvCacheLen) + "-slot KV cache");
    // tokenCount is at most the cache length here, so the product fits.
    const std::int64_t needed = tokenCount * width;
    // The subspan calls below do no bounds check of their own. Testing the whole span here also
    // keeps a short input from failing after some slices are already in the cache.
    if (static_cast<std::int64_t>(flat.size()) < needed)
        throw PocketTTSError::processingFailed("PocketTTS small: conditioning holds " +
                                               decimal(static_cast<std::int64_t>(flat.size())) + " values, " +
                                               decimal(tokenCount) + " rows need " + decimal(needed));
    const std::int64_t sliceRows = state.condPrefillTMax;
    // With slices of 3, 4 rows run as offset 0 with 3 rows and then offset 3 with 1 row.
    for (std::int64_t offset = 0; offset < tokenCount;) {
        const std::int64_t rows = std::min(tokenCount - offset, sliceRows);
        // The conditioning array has the full slice shape in every call, and "valid_len" tells the
        // model how many of its rows are real. "position" is read anew for each slice, so a slice
        // continues where the one before it ended.
        std::map<std::string, MLFeatureValue> inputs{
            {"conditioning", MLFeatureValue(floats({1, sliceRows, width},
                                                   flat.subspan(static_cast<std::size_t>(offset * width),
                                                                static_cast<std::size_t>(rows * width))))},
            {"valid_len", MLFeatureValue(scalar(static_cast<float>(rows)))},
            {"position", MLFeatureValue(scalar(position_))}};
        const auto outputs =
            models_.prefill->prediction(MLDictionaryFeatureProvider(std::move(inputs)), *mlState_);
        const auto next = outputs->featureValue("new_position");
        if (next && next->multiArrayValue() && next->multiArrayValue()->count() > 0) {
            // NaN compares false with both bounds, so the range test alone would let it through;
            // hence the separate isfinite check below. A refusal in a later slice leaves the
            // position that the earlier slices reached.
            const auto moved = static_cast<float>(next->multiArrayValue()->value(0));
            // A position outside the cache would address slots that do not exist in every later call.
            if (!std::isfinite(moved) || moved < 0 || moved > static_cast<float>(state.kvCacheLen))
                throw PocketTTSError::processingFailed("PocketTTS small: prefill returned new_position " +
                                                       floatText(moved) + " outside 0 ... " +
                                                       decimal(state.kvCacheLen));
            position_ = moved;
        } else {
            position_ += static_cast<float>(rows);
        }
        // The loop advances by the rows fed and not by the model's position, so it ends whatever
        // "new_position" says.
        offset += rows;
    }
}

// Runs after the caller has fetched the audio output, so a frame without audio leaves convState_
// as it was. A missing "_out" tensor throws with the names before it already replaced. Just the
// shared pointers move; no tensor data is copied.
void PocketTtsSmallEngine::collectConvOutputs(const MLFeatureProvider& outputs) {
    // Each tensor is replaced as it is found: the model state has already moved on.
    for (const auto& name : convNames_) convState_[name] = required(outputs, name + "_out");
}

PocketTtsSmallEngine::Frame PocketTtsSmallEngine::generateDecodeFrame(std::span<const float> sequence,
                                                                      std::span<const float> noise) {
    std::lock_guard lock(mutex_);
    const auto& arch = constants_->arch;
    const auto& state = constants_->state;
    const auto p = static_cast<std::int64_t>(position_);
    // A frame takes one slot. With 16 slots, position 15 still runs and ends at 16, where the next
    // call is refused.
    if (p + 1 > state.kvCacheLen)
        throw PocketTTSError::processingFailed("PocketTTS small: KV cache exhausted at position " +
                                               decimal(p));
    const std::int64_t phase = state.mimiPhase(mimiFrame_);
    // The phase is used below as an unchecked index into an array of mimiPhases elements, so it
    // has to be in range here.
    if (phase < 0 || phase >= state.mimiPhases) throw EngineError::phaseOutOfRange(phase, state.mimiPhases);

    std::map<std::string, MLFeatureValue> inputs{
        {"sequence", MLFeatureValue(floats({1, 1, arch.ldim}, sequence))},
        {"latent_init", MLFeatureValue(floats({1, arch.ldim}, noise))},
        {"position", MLFeatureValue(scalar(position_))}};
    auto oneHot = MLMultiArray::create({1, state.mimiPhases}, MLMultiArrayDataType::float32);
    oneHot->data<float>()[phase] = 1.0f;

    std::vector<float> latent;
    std::shared_ptr<MLMultiArray> eos;
    std::shared_ptr<MLMultiArray> audio;
    // The fused model makes the latent and the audio in one call, so it takes the phase and the
    // convolution tensors along with the generator's inputs.
    if (models_.generateDecode) {
        inputs.emplace("phase", MLFeatureValue(oneHot));
        for (const auto& [name, tensor] : convState_) inputs.emplace(name, MLFeatureValue(tensor));
        // The prediction writes to mlState_ before any output is looked at. An exception after
        // this point cannot take the new key and value back, but the position stays, so a further
        // frame would run at the same slot.
        const auto outputs =
            models_.generateDecode->prediction(MLDictionaryFeatureProvider(std::move(inputs)), *mlState_);
        const auto latentFinal = required(*outputs, "latent_final");
        eos = required(*outputs, "is_eos");
        latent = readFloats(*latentFinal, arch.ldim, "latent_final");
        audio = required(*outputs, "audio");
        collectConvOutputs(*outputs);
    } else {
        if (!models_.generate || !models_.mimiDecoder)
            throw EngineError::perFrameModelMissing(PocketTtsSmallMimiPrecision::fp32);
        const auto generated =
            models_.generate->prediction(MLDictionaryFeatureProvider(std::move(inputs)), *mlState_);
        const auto latentFinal = required(*generated, "latent_final");
        eos = required(*generated, "is_eos");
        latent = readFloats(*latentFinal, arch.ldim, "latent_final");
        // The latent goes to the decoder as a fresh dense float32 array, so the element type and
        // layout of "latent_final" do not matter to it.
        std::map<std::string, MLFeatureValue> decoderInputs{
            {"latent", MLFeatureValue(floats({1, arch.ldim}, latent))}, {"phase", MLFeatureValue(oneHot)}};
        for (const auto& [name, tensor] : convState_) decoderInputs.emplace(name, MLFeatureValue(tensor));
        // This call gets no MLState: what the decoder carries between frames passes through
        // convState_ alone.
        const auto decoded =
            models_.mimiDecoder->prediction(MLDictionaryFeatureProvider(std::move(decoderInputs)));
        audio = required(*decoded, "audio");
        collectConvOutputs(*decoded);
    }
    // Both counters move after the required outputs are found and the convolution tensors
    // replaced. The two size checks below come later, so an empty "is_eos" or a short "audio" is
    // reported with the frame already counted.
    position_ += 1;
    mimiFrame_ += 1;
    if (eos->count() < 1) throw EngineError::outputShapeMismatch("is_eos", 1, 0);
    const auto eosLogit = static_cast<float>(eos->value(0));
    return {std::move(latent), readFloats(*audio, arch.frameSize, "audio"), eosLogit};
}

}  // namespace aurelon
