/*
 * Runs the two model calls of a decode loop, the decoder step and the joint step, and turns their
 * outputs into plain values. Both calls pass through one predict helper and share one set of
 * prediction options, whose output backings are rebound just before a prediction so results land
 * in arrays the caller holds. The loop feeds a token to the decoder, has its projection copied
 * into the joint's decoder input, then asks the joint for a decision at a frame. Missing outputs
 * and unexpected shapes end in an ASRError; absent top-K outputs are accepted.
 */
#include "aurelon/asr/parakeet/tdt/TdtModelInference.h"

#include <cblas.h>

#include <limits>
#include <string>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/ANEMemoryUtils.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/foundation/CompilerWarnings.h"

namespace aurelon {

using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// Both limits are included: 2147483647 passes and 2147483648 does not. It guards the casts to int
// before the BLAS copy, where a larger stride would be cut to a different value.
bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
}

// The decoder's input, over arrays the caller owns: no dictionary per step.
class DecoderStepInput final : public MLFeatureProvider {
public:
    // Keeps references and copies nothing, so the arrays and the state must outlive this object.
    // runDecoderStep meets that by building it on its own stack for one prediction.
    DecoderStepInput(const TdtModelInference::Array& targets, const TdtModelInference::Array& targetLength,
                     const TdtDecoderState& state)
        : targets_(targets), targetLength_(targetLength), state_(state) {}
    std::set<std::string> featureNames() const override {
        return {"targets", "target_length", "h_in", "c_in"};
    }
    // The state's arrays are looked up when the feature is asked for, not when the object is
    // built. A name outside the four inputs yields nullopt.
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
        if (name == "targets") return MLFeatureValue(targets_);
        if (name == "target_length") return MLFeatureValue(targetLength_);
        if (name == "h_in") return MLFeatureValue(state_.hiddenState);
        if (name == "c_in") return MLFeatureValue(state_.cellState);
        return std::nullopt;
    }

private:
    const TdtModelInference::Array& targets_;
    const TdtModelInference::Array& targetLength_;
    const TdtDecoderState& state_;
};

// Null when the provider has no feature under this key, which lets callers decide whether absence
// is an error (token_id) or allowed (top_k_ids).
std::shared_ptr<MLMultiArray> multiArrayFeature(const MLFeatureProvider& provider, const std::string& key) {
    auto value = provider.featureValue(key);
    if (!value) return nullptr;
    return value->multiArrayValue();
}

// Every element in memory order, ignoring strides; none when the feature is missing.
std::optional<std::vector<std::int64_t>> extractInt32Array(const MLFeatureProvider& provider,
                                                           const std::string& key) {
    auto array = multiArrayFeature(provider, key);
    if (!array) return std::nullopt;
    // The raw memory is about to be read as 32-bit integers, so another element type is refused
    // rather than converted.
    if (array->dataType() != MLMultiArrayDataType::int32) {
        throw ASRError::processingFailed("Expected Int32 for " + key + ", got " +
                                         std::to_string(static_cast<std::int32_t>(array->dataType())));
    }
    const auto* data = static_cast<const std::int32_t*>(array->dataPointer());
    // Reads count() consecutive elements from the start and widens them to 64 bits. This gives the
    // logical order only for an array without gaps between its elements.
    return std::vector<std::int64_t>(data, data + array->count());
}

// The float counterpart of extractInt32Array: a missing feature gives nullopt, while a present one
// of another type, float16 included, throws.
std::optional<std::vector<float>> extractFloat32Array(const MLFeatureProvider& provider,
                                                      const std::string& key) {
    auto array = multiArrayFeature(provider, key);
    if (!array) return std::nullopt;
    if (array->dataType() != MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed("Expected Float32 for " + key + ", got " +
                                         std::to_string(static_cast<std::int32_t>(array->dataType())));
    }
    const auto* data = static_cast<const float*>(array->dataPointer());
    return std::vector<float>(data, data + array->count());
}

void bind(platform::coreml::MLPredictionOptions& options, const char* name,
          const TdtModelInference::Array& array) {
    // The keys stay in the map between steps, so rebinding allocates nothing.
    auto it = options.outputBackings.find(name);
    if (it != options.outputBackings.end()) {
        // A null array replaces an existing entry, so an earlier step's array does not linger
        // under that name. A null for a name not yet in the map adds no entry.
        it->second = array;
    } else if (array) {
        options.outputBackings.emplace(name, array);
    }
}

}  // namespace

// Hands out the arrays the provider currently holds, so values written into them before a
// prediction are what the joint reads.
std::optional<MLFeatureValue> ReusableJointInputProvider::featureValue(const std::string& name) const {
    if (name == "encoder_step") return MLFeatureValue(encoderStep);
    if (name == "decoder_step") return MLFeatureValue(decoderStep);
    return std::nullopt;
}

std::shared_ptr<MLFeatureProvider> TdtModelInference::predict(const MLModel& model,
                                                              const MLFeatureProvider& input, bool decoder) {
    // Without statistics the clock is never read.
    if (!statistics) return model.prediction(input, predictionOptions);
    const auto started = std::chrono::steady_clock::now();
    auto output = model.prediction(input, predictionOptions);
    statistics->predictionTime += std::chrono::steady_clock::now() - started;
    // The conditional yields the chosen counter itself, not a copy, so the increment reaches the
    // statistics. A prediction that throws leaves before this point and adds neither time nor a
    // call.
    ++(decoder ? statistics->decoderCalls : statistics->jointCalls);
    return output;
}

std::shared_ptr<MLFeatureProvider> TdtModelInference::runDecoderStep(std::int64_t token,
                                                                     TdtDecoderState& state,
                                                                     const MLModel& model,
                                                                     const Array& targets,
                                                                     const Array& targetLength) {
    // Overwrites the first element of the caller's int32 array, so this must come before the
    // prediction. targetLength is not written here and has to be filled by the caller.
    static_cast<std::int32_t*>(targets->dataPointer())[0] = static_cast<std::int32_t>(token);
    DecoderStepInput input(targets, targetLength, state);
    // The model writes the new LSTM state into the arrays it read: no state arrays per step.
    bind(predictionOptions, "h_out", state.hiddenState);
    // Bound anew at every step because the state passed in may hold different arrays from the one
    // before.
    bind(predictionOptions, "c_out", state.cellState);
    auto output = predict(model, input, true);
    // Runs after the prediction has succeeded; if it throws, update is skipped. The output is
    // still returned because the caller needs its projection.
    state.update(*output);
    return output;
}

TdtModelInference::Array TdtModelInference::normalizeDecoderProjection(const MLMultiArray& projection,
                                                                       Array into) {
    const auto& shape = projection.shape();
    if (shape.size() != 3)
        throw ASRError::processingFailed("Invalid decoder projection rank: " +
                                         ModelOutputs::shapeText(shape));
    if (shape[0] != 1)
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (projection.dataType() != MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed(std::string("Unsupported decoder projection type: ") +
                                         platform::coreml::dataTypeName(projection.dataType()));
    }
    std::size_t hiddenAxis, timeAxis;
    // Tells the two layouts apart by where the width of 640 sits: [1, 1, 640] gives hidden axis 2
    // and time axis 1, [1, 640, 1] the reverse. The last axis is tested first, so [1, 640, 640]
    // takes axis 2 and is then refused for a time axis of 640.
    if (shape[2] == decoderWidth) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == decoderWidth) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " +
                                         ModelOutputs::shapeText(shape));
    }
    // The copy below moves one step's 640 values, so a projection holding several steps is refused
    // instead of losing all but the first.
    if (shape[timeAxis] != 1)
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " +
                                         ModelOutputs::shapeText(shape));
    if (into) {
        const std::vector<std::int64_t> expected{1, decoderWidth, 1};
        // A prepared array must match exactly, since the copy writes 640 floats into it without
        // further bounds checks.
        if (into->dataType() != MLMultiArrayDataType::float32 || into->shape() != expected) {
            std::string dims;
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            for (std::size_t k = 0; k < into->shape().size(); ++k)
                dims += (k ? "x" : "") + std::to_string(into->shape()[k]);
            VOXTIL_GCC12_WARNINGS_END
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + dims);
        }
    } else {
        into = ANEMemoryUtils::createAlignedArray({1, decoderWidth, 1}, MLMultiArrayDataType::float32, true);
    }
    // Strides count elements between neighbouring hidden values. With a source stride of 16, value
    // k is read from element 16 * k, the last from 639 * 16 = 10224; a dense [1, 640, 1]
    // destination has stride 1.
    const std::int64_t destinationStride = into->strides()[1];
    const std::int64_t sourceStride = projection.strides()[hiddenAxis];
    if (!fitsInt32(destinationStride))
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    if (!fitsInt32(sourceStride))
        throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    cblas_scopy(static_cast<int>(decoderWidth), static_cast<const float*>(projection.dataPointer()),
                static_cast<int>(sourceStride), static_cast<float*>(into->dataPointer()),
                static_cast<int>(destinationStride));
    return into;
}

std::map<std::string, TdtModelInference::Array> TdtModelInference::topKOutputBackings(
    const MLModel& jointModel) {
    const auto& outputs = jointModel.modelDescription().outputDescriptionsByName;
    std::map<std::string, Array> backings;
    for (const char* name : {"top_k_ids", "top_k_logits"}) {
        auto it = outputs.find(name);
        // One missing output, or one without an array constraint, drops both backings, even if the
        // first was already created. The empty map makes runJointPrepared bind no top-K arrays.
        if (it == outputs.end() || !it->second.multiArrayConstraint) return {};
        const auto& constraint = *it->second.multiArrayConstraint;
        // Shape and type come from the model's own description, so the array fits what the model
        // declares.
        backings[name] = MLMultiArray::create(constraint.shape, constraint.dataType);
    }
    return backings;
}

TdtJointDecision TdtModelInference::runJointPrepared(
    const EncoderFrameView& encoderFrames, std::int64_t timeIndex, const MLModel& model,
    float* encoderDestPtr, std::int64_t encoderDestStride, const ReusableJointInputProvider& inputProvider,
    const Array& tokenIdBacking, const Array& tokenProbBacking, const Array& durationBacking,
    const std::map<std::string, Array>& topKBackings, bool needsTopK) {
    // The frame must be in place before the prediction, and encoderDestPtr has to point into
    // inputProvider's encoderStep, as that is the array the model is given. The provider's
    // decoderStep is left alone here and must already hold the current projection.
    encoderFrames.copy(timeIndex, encoderDestPtr, encoderDestStride);
    bind(predictionOptions, "token_id", tokenIdBacking);
    bind(predictionOptions, "token_prob", tokenProbBacking);
    bind(predictionOptions, "duration", durationBacking);
    for (const auto& [name, array] : topKBackings) bind(predictionOptions, name.c_str(), array);
    auto output = predict(model, inputProvider, false);

    // Results are fetched from the returned output by name, not from the backing arrays passed in.
    auto tokenId = multiArrayFeature(*output, "token_id");
    if (!tokenId) throw ASRError::processingFailed("Joint decision output missing token_id");
    auto tokenProb = multiArrayFeature(*output, "token_prob");
    if (!tokenProb) throw ASRError::processingFailed("Joint decision output missing token_prob");
    auto duration = multiArrayFeature(*output, "duration");
    if (!duration) throw ASRError::processingFailed("Joint decision output missing duration");
    // Just element 0 of each is read below, so the element count matters and the rank does not:
    // [1] and [1, 1, 1] both pass.
    if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1)
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");

    TdtJointDecision decision;
    decision.token = static_cast<const std::int32_t*>(tokenId->dataPointer())[0];
    decision.probability = static_cast<const float*>(tokenProb->dataPointer())[0];
    // This is a class index, not a number of frames, and its range is not checked here.
    decision.durationBin = static_cast<const std::int32_t*>(duration->dataPointer())[0];
    if (needsTopK) {
        auto ids = extractInt32Array(*output, "top_k_ids");
        auto logits = extractFloat32Array(*output, "top_k_logits");
        // Both absent is fine and leaves the decision's top-K fields unset; one without the other
        // is an error.
        if (ids.has_value() != logits.has_value()) {
            throw ASRError::processingFailed(
                "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        }
        if (ids) {
            // Entry k of one list belongs to entry k of the other, so 5 ids with 4 logits are
            // refused with "5 vs 4".
            if (ids->size() != logits->size()) {
                throw ASRError::processingFailed(
                    "Joint decision top-K length mismatch: " + std::to_string(ids->size()) + " vs " +
                    std::to_string(logits->size()));
            }
            decision.topKIds = std::move(ids);
            decision.topKLogits = std::move(logits);
        }
    }
    return decision;
}

}  // namespace aurelon
