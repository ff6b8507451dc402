/*
 * Turns encoder frames into token ids with a recurrent prediction network and a joint network, run
 * as two models or as one fused model. decodeWithEOU() repeats steps on a frame until a blank, the
 * end-of-utterance token or the symbol limit. A step reads the last token and the recurrent state
 * but only returns its proposal; the loop commits it when the token is a real one. This state
 * carries over between calls, so consecutive calls continue one stream until it is reset or
 * restored.
 */
#include "aurelon/asr/parakeet/streaming/eou/RnntDecoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "aurelon/asr/parakeet/streaming/EncoderCacheManager.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"

namespace aurelon {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// Element (0, feature, step) of a [B, F, S] array with B >= 1, through its strides.
float elementAt(const MLMultiArray& array, std::int64_t feature, std::int64_t step) {
    // Strides are used because the layout need not follow from the shape. With strides[1] = 4 and
    // strides[2] = 1, feature 3 of step 2 lies at 3 * 4 + 2 = 14. The batch index is 0 and adds
    // nothing.
    const auto& strides = array.strides();
    const std::int64_t offset = feature * strides[1] + step * strides[2];
    if (array.dataType() == MLMultiArrayDataType::float32) return array.data<float>()[offset];
    return static_cast<float>(array.value({0, feature, step}));
}

// One step of a [B, F, S] array, copied into the [1, F, 1] float array `into`.
void copyStep(const MLMultiArray& source, std::int64_t step, MLMultiArray& into) {
    // `into` must hold at least this many floats, one after another; nothing here checks it.
    const std::int64_t features = source.shape()[1];
    float* out = into.data<float>();
    // Float input is read directly, starting at the wanted step and moving one feature stride at a
    // time. Other element types take the slower path through value().
    if (source.dataType() == MLMultiArrayDataType::float32) {
        const float* in = source.data<float>() + step * source.strides()[2];
        const std::int64_t stride = source.strides()[1];
        for (std::int64_t i = 0; i < features; ++i) out[i] = in[i * stride];
        return;
    }
    for (std::int64_t i = 0; i < features; ++i) out[i] = elementAt(source, i, step);
}

std::shared_ptr<MLMultiArray> requiredArray(const MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    // An absent output and one that is not an array give the same error.
    if (!value || !value->multiArrayValue()) throw RnntDecoderError::missingOutput(name);
    return value->multiArrayValue();
}

std::int32_t tokenOf(const MLMultiArray& tokenId) {
    if (tokenId.count() < 1) throw ASRError::processingFailed("Empty token_id output");
    const double value = tokenId.value(std::int64_t{0});
    // Written as a negated range test so that NaN, which fails both comparisons, is refused as
    // well. Converting a double outside the range to int32 would be undefined behaviour.
    if (!(value >= std::numeric_limits<std::int32_t>::min() &&
          value <= std::numeric_limits<std::int32_t>::max()))
        throw ASRError::processingFailed("token_id is not a 32-bit integer");
    return static_cast<std::int32_t>(value);
}

}  // namespace

// Arrays one call reuses from step to step: a prediction reads its inputs while it runs and keeps
// none of them, so they are rewritten in place for the next step.
struct RnntDecoder::Buffers {
    std::shared_ptr<MLMultiArray> targets = MLMultiArray::create({1, 1}, MLMultiArrayDataType::int32);
    // Stays 1 for the life of the buffers, because a step feeds exactly one token.
    std::shared_ptr<MLMultiArray> targetLength = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    std::shared_ptr<MLMultiArray> encoderStep;
    std::shared_ptr<MLMultiArray> decoderStep;  // the sliced step of a multi-step prediction output

    explicit Buffers(std::int64_t features)
        : encoderStep(MLMultiArray::create({1, features, 1}, MLMultiArrayDataType::float32)) {
        targetLength->data<std::int32_t>()[0] = 1;
    }
};

// The fused model may be null; decodeWithEOU() then uses the other two. Resetting here gives the
// first step its zero state and start token.
RnntDecoder::RnntDecoder(Model decoderModel, Model jointModel, Model fusedModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      fusedModel_(std::move(fusedModel)) {
    resetState();
}

RnntDecoder::Array RnntDecoder::makeZeroState(std::int64_t stateLayers, std::int64_t stateHiddenSize) {
    return EncoderCacheManager::createZeroArray({stateLayers, 1, stateHiddenSize},
                                                MLMultiArrayDataType::float32);
}

// Both arrays are made before a member changes, so a failed allocation leaves the old state whole.
// The blank serves as the previous token when there is none yet.
void RnntDecoder::resetState() {
    auto h = makeZeroState(layers, hiddenSize);
    auto c = makeZeroState(layers, hiddenSize);
    hState_ = std::move(h);
    cState_ = std::move(c);
    lastToken_ = blankId;
}

void RnntDecoder::restoreState(State state) {
    hState_ = std::move(state.hState);
    cState_ = std::move(state.cState);
    lastToken_ = state.lastToken;
}

// Runs the prediction network, then the joint network on its output, which counts as two model
// calls against one for the fused step. hState_, cState_ and lastToken_ are left alone, so the
// caller can still discard the result.
RnntDecoder::Step RnntDecoder::runReferenceStep(Buffers& buffers) {
    buffers.targets->data<std::int32_t>()[0] = lastToken_;
    const MLDictionaryFeatureProvider decoderInput({{"targets", MLFeatureValue(buffers.targets)},
                                                    {"target_length", MLFeatureValue(buffers.targetLength)},
                                                    {"h_in", MLFeatureValue(hState_)},
                                                    {"c_in", MLFeatureValue(cState_)}});
    const auto started = std::chrono::steady_clock::now();
    const auto decoderOutput = decoderModel_->prediction(decoderInput);
    ++statistics_.modelCalls;
    const auto decoder = requiredArray(*decoderOutput, "decoder");

    // A prediction output of several steps passes only its last one to the joint network; any other
    // form goes on unchanged (the joint network checks what it is given).
    std::shared_ptr<MLMultiArray> decoderStep = decoder;
    const auto& shape = decoder->shape();
    if (shape.size() == 3 && shape[2] >= 2) {
        // copyStep() reads batch 0, so an empty batch has to be stopped first.
        if (shape[0] < 1)
            throw ASRError::processingFailed("Unexpected decoder output shape " +
                                             ModelOutputs::shapeText(shape));
        // The buffer is made on first need and again only when the feature count changes.
        if (!buffers.decoderStep || buffers.decoderStep->shape()[1] != shape[1])
            buffers.decoderStep = MLMultiArray::create({1, shape[1], 1}, MLMultiArrayDataType::float32);
        copyStep(*decoder, shape[2] - 1, *buffers.decoderStep);
        decoderStep = buffers.decoderStep;
    }

    const MLDictionaryFeatureProvider jointInput({{"encoder_step", MLFeatureValue(buffers.encoderStep)},
                                                  {"decoder_step", MLFeatureValue(decoderStep)}});
    const auto jointOutput = jointModel_->prediction(jointInput);
    ++statistics_.modelCalls;
    statistics_.predictionTime += std::chrono::steady_clock::now() - started;

    const std::int32_t token = tokenOf(*requiredArray(*jointOutput, "token_id"));
    // The new state comes from the prediction network, not the joint one. It is required even when
    // the token is a blank and the state will be dropped.
    auto h = requiredArray(*decoderOutput, "h_out");
    auto c = requiredArray(*decoderOutput, "c_out");
    return {token, std::move(h), std::move(c)};
}

// Same contract as runReferenceStep(), but one prediction does both parts and takes no
// target_length.
RnntDecoder::Step RnntDecoder::runFusedStep(Buffers& buffers) {
    buffers.targets->data<std::int32_t>()[0] = lastToken_;
    const MLDictionaryFeatureProvider input({{"targets", MLFeatureValue(buffers.targets)},
                                             {"h_in", MLFeatureValue(hState_)},
                                             {"c_in", MLFeatureValue(cState_)},
                                             {"encoder_step", MLFeatureValue(buffers.encoderStep)}});
    const auto started = std::chrono::steady_clock::now();
    const auto output = fusedModel_->prediction(input);
    ++statistics_.modelCalls;
    statistics_.predictionTime += std::chrono::steady_clock::now() - started;
    const std::int32_t token = tokenOf(*requiredArray(*output, "token_id"));
    auto h = requiredArray(*output, "h_out");
    auto c = requiredArray(*output, "c_out");
    return {token, std::move(h), std::move(c)};
}

DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, std::int64_t timeOffset,
                                        std::int64_t skipFrames, std::optional<std::int64_t> validOutLen) {
    (void)timeOffset;  // frames are reported relative to the given output; the caller places them
    if (skipFrames < 0) throw std::invalid_argument("skipFrames must not be negative");
    const auto& shape = encoderOutput.shape();
    if (shape.size() != 3 || shape[0] != 1)
        throw ASRError::processingFailed("Unexpected encoder output shape " + ModelOutputs::shapeText(shape));
    const std::int64_t features = shape[1];
    const std::int64_t frames = shape[2];
    // The valid length can shorten the output but not extend it. With 4 frames, a valid length of
    // 3 and skipFrames = 1, frames 1 and 2 are decoded.
    const std::int64_t end = validOutLen ? std::min(frames, *validOutLen) : frames;

    DecodeResult result;
    if (skipFrames >= end) return result;

    // Taken for the catch block below. Steps replace the state arrays with new ones and do not
    // write into the old ones.
    const State before = state();
    try {
        Buffers buffers(features);
        for (std::int64_t t = skipFrames; t < end; ++t) {
            copyStep(encoderOutput, t, *buffers.encoderStep);
            // The limit keeps a joint network that never answers blank from holding the loop on
            // one frame; decoding then moves on with the state it has reached.
            for (std::int64_t symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
                ++statistics_.steps;
                Step step = fusedModel_ ? runFusedStep(buffers) : runReferenceStep(buffers);
                // Ends the call at once: later frames are not looked at, the token is not added to
                // the result, and the state stays at the last real token. It is not reset here, so
                // that is up to the caller.
                if (step.token == eouId) {
                    result.eouDetected = true;
                    return result;
                }
                // A blank drops the step's h and c, so the network advances only on real tokens.
                // If frame 5 answers 100, 101, blank, the result gains ids {100, 101} with frames
                // {5, 5} after three steps.
                if (step.token == blankId) break;
                result.tokenIds.push_back(step.token);
                result.tokenFrames.push_back(t);
                lastToken_ = step.token;
                hState_ = std::move(step.h);
                cState_ = std::move(step.c);
            }
        }
    } catch (...) {
        // Undoes the tokens committed in this call, whose ids are lost with the result, so the
        // same frames can be decoded again from the same state. The statistics keep what was
        // counted.
        restoreState(before);
        throw;
    }
    return result;
}

}  // namespace aurelon
