/*
 * Gives a model set its own prediction options and the small arrays for single decoding steps. The
 * models and set.config must be in place first, because the options are built from the models and
 * one array takes its size from the configuration. Calling it again replaces the earlier options
 * and arrays. The window of a batched joint is read separately, from the model's description of
 * its inputs.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualPerStreamParts.h"

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualModelFiles.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// Turns a failed creation into null, so that one array that cannot be made does not keep the
// others from being made.
Array optionalArray(std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
    try {
        return MLMultiArray::create(std::move(shape), type);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

std::optional<std::int64_t> batchedJointWindow(const platform::coreml::MLModel& batched) {
    const auto& inputs = batched.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find("encoder_proj");
    if (found == inputs.end() || !found->second.multiArrayConstraint) return std::nullopt;
    const auto& shape = found->second.multiArrayConstraint->shape;
    // The rank is tested first, so that shape[1] is read only where it exists: [1, 8, 640] gives
    // 8, [640] gives nothing.
    if (shape.size() < 2 || shape[1] < 1) return std::nullopt;
    return shape[1];
}

void makePerStreamBuffers(NemotronMultilingualModelSet& set) {
    using Files = NemotronMultilingualModelFiles;
    // singleModel() is called only on an encoder that exists and is not split; otherwise the
    // options are made from a null model.
    const platform::coreml::MLModel* encoder =
        set.encoder && !set.encoder->isSplit() ? set.encoder->singleModel().get() : nullptr;
    set.encoderPredictionOptions = Files::makePredictionOptions(encoder);
    set.decoderPredictionOptions = Files::makePredictionOptions(set.decoder.get());
    set.jointPredictionOptions = Files::makePredictionOptions(set.joint.get());
    set.decoderJointPredictionOptions = Files::makePredictionOptions(set.decoderJoint.get());
    set.decoderJointArgmaxPredictionOptions = Files::makePredictionOptions(set.decoderJointArgmax.get());
    set.decoderJointNoEncProjPredictionOptions =
        Files::makePredictionOptions(set.decoderJointNoEncProj.get());
    set.jointNoEncProjBatchedPredictionOptions =
        Files::makePredictionOptions(set.jointNoEncProjBatched.get());
    set.encoderStepBuf = optionalArray({1, set.config.encoderDim, 1}, MLMultiArrayDataType::float32);
    // Fixed at 640, unlike the encoder frame, which follows the configuration.
    set.encoderProjStepBuf = optionalArray({1, 1, 640}, MLMultiArrayDataType::float32);
    set.tokenInputBuf = optionalArray({1, 1}, MLMultiArrayDataType::int32);
    set.tokenLenBuf = optionalArray({1}, MLMultiArrayDataType::int32);
    // The token array holds one token, so the length is written once, here.
    if (set.tokenLenBuf) set.tokenLenBuf->data<std::int32_t>()[0] = 1;
}

}  // namespace aurelon
