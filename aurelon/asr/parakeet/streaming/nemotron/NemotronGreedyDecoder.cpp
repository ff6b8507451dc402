/*
 * Turns one chunk of encoder output into tokens, timings and the next decoder state. decode()
 * copies one frame at a time into a reused buffer, runs either the fused model or the decoder
 * followed by the joint, and takes the argmax of the logits. Only a non-blank choice replaces
 * result.state, which the next prediction reads as its input. Passing the returned state as the
 * start of the next chunk continues the stream.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronGreedyDecoder.h"

#include <cmath>
#include <limits>
#include <string>

#include "aurelon/asr/parakeet/streaming/Tokenizer.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMetadata.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;
using nemotron_metadata::shapeText;

namespace {

// Column `step` of a [B, F, S] array, B >= 1, into the contiguous float32 [1, F, 1] array `into`.
void copyColumn(const MLMultiArray& source, std::int64_t step, MLMultiArray& into) {
    const std::int64_t features = source.shape()[1];
    // Strides count elements, not bytes. With strides {40, 10, 2}, feature i of step 1 lies at
    // offset 10 * i + 2. Only batch entry 0 is read, so the first stride is not needed.
    const std::int64_t stride = source.strides()[1];
    float* out = into.data<float>();
    if (source.dataType() == MLMultiArrayDataType::float32) {
        const float* in = source.data<float>() + step * source.strides()[2];
        for (std::int64_t i = 0; i < features; ++i) out[i] = in[i * stride];
        return;
    }
    // Other element types are read by logical index and converted to float32, the type of the
    // target array.
    for (std::int64_t i = 0; i < features; ++i) out[i] = static_cast<float>(source.value({0, i, step}));
}

// Zero frames pass this check: decode() returns early for them and extractEncoderStep() finds no
// valid index.
void requireEncoded(const MLMultiArray& encoded) {
    const auto& shape = encoded.shape();
    if (shape.size() != 3 || shape[0] != 1)
        throw ASRError::processingFailed("Unexpected encoder output shape " + shapeText(shape));
}

// Looser than the encoder check: a larger batch and several steps are accepted because only entry
// 0 and step 0 are read, but one of each must exist.
void requireDecoderOutput(const MLMultiArray& decoderOut) {
    const auto& shape = decoderOut.shape();
    if (shape.size() != 3 || shape[0] < 1 || shape[2] < 1)
        throw ASRError::processingFailed("Unexpected decoder output shape " + shapeText(shape));
}

// The arrays one chunk rewrites from step to step: a prediction reads its inputs while it runs and
// keeps none of them.
struct StepBuffers {
    std::shared_ptr<MLMultiArray> token = MLMultiArray::create({1, 1}, MLMultiArrayDataType::int32);
    std::shared_ptr<MLMultiArray> tokenLength = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    std::shared_ptr<MLMultiArray> encoderStep;
    std::shared_ptr<MLMultiArray> decoderStep;

    // The encoder width is fixed for the chunk. decoderStep stays null until the first decoder
    // output shows its width, and the fused path does not allocate it.
    explicit StepBuffers(std::int64_t features)
        : encoderStep(MLMultiArray::create({1, features, 1}, MLMultiArrayDataType::float32)) {
        tokenLength->data<std::int32_t>()[0] = 1;
    }
};

// The logits pick the token; h and c become the new state only if that token is not the blank.
struct StepResult {
    std::shared_ptr<MLMultiArray> logits;
    std::shared_ptr<MLMultiArray> h;
    std::shared_ptr<MLMultiArray> c;
};

}  // namespace

NemotronGreedyDecoder::Array NemotronGreedyDecoder::extractEncoderStep(const MLMultiArray& encoded,
                                                                       std::int64_t timeIndex) {
    requireEncoded(encoded);
    if (timeIndex < 0 || timeIndex >= encoded.shape()[2])
        throw std::out_of_range("no encoder frame " + std::to_string(timeIndex));
    auto step = MLMultiArray::create({1, encoded.shape()[1], 1}, MLMultiArrayDataType::float32);
    copyColumn(encoded, timeIndex, *step);
    return step;
}

NemotronGreedyDecoder::Array NemotronGreedyDecoder::sliceDecoderOutput(const MLMultiArray& decoderOut) {
    requireDecoderOutput(decoderOut);
    auto step = MLMultiArray::create({1, decoderOut.shape()[1], 1}, MLMultiArrayDataType::float32);
    copyColumn(decoderOut, 0, *step);
    return step;
}

std::int64_t NemotronGreedyDecoder::argmax(const MLMultiArray& logits) {
    const std::int64_t count = logits.count();
    if (count < 1) throw ASRError::processingFailed("Empty logits " + shapeText(logits.shape()));
    std::int64_t best = 0;
    float bestValue = -std::numeric_limits<float>::infinity();
    // Lets a score of -infinity be chosen: {NaN, -infinity} gives position 1, which a comparison
    // with the initial bestValue alone would miss.
    bool found = false;
    const auto consider = [&](std::int64_t k, float value) {
        if (std::isnan(value)) return;
        // The strict comparison keeps the earlier position on a tie, so {0.5, 3, -1, 3} gives 1.
        if (!found || value > bestValue) {
            best = k;
            bestValue = value;
            found = true;
        }
    };
    // Walking the raw pointer matches the logical order only for contiguous data; otherwise
    // value(k) has to resolve position k.
    if (logits.dataType() == MLMultiArrayDataType::float32 && logits.isContiguous()) {
        const float* values = logits.data<float>();
        for (std::int64_t k = 0; k < count; ++k) consider(k, values[k]);
    } else {
        for (std::int64_t k = 0; k < count; ++k) consider(k, static_cast<float>(logits.value(k)));
    }
    return best;
}

NemotronChunkDecoding NemotronGreedyDecoder::decode(const NemotronDecoderModels& models,
                                                    const MLMultiArray& encoded,
                                                    const NemotronDecoderState& start, std::int64_t blankIdx,
                                                    std::int64_t absoluteFrameBase,
                                                    const Tokenizer* tokenizer) {
    requireEncoded(encoded);
    const std::int64_t frames = encoded.shape()[2];
    NemotronChunkDecoding result;
    // Shares the start's arrays by pointer. Later steps replace these pointers instead of writing
    // into the arrays, so the caller's start remains usable if a prediction throws.
    result.state = start;
    // Comes before the model check, so an empty chunk succeeds even without models.
    if (frames == 0) return result;
    if (!models.decoderJoint && (!models.decoder || !models.joint)) throw ASRError::notInitialized();

    StepBuffers buffers(encoded.shape()[1]);
    // Both kinds of step run their models through here, which keeps the call count and the time
    // consistent. A prediction that throws adds to neither.
    const auto predict = [&](const platform::coreml::MLModel& model, const MLFeatureProvider& input) {
        const auto started = Clock::now();
        auto output = model.prediction(input);
        result.predictionTime += Clock::now() - started;
        ++result.modelCalls;
        return output;
    };
    // Returns the new h and c instead of storing them, because a blank must discard them and that
    // is known only after the argmax.
    const auto fusedStep = [&]() -> StepResult {
        const MLDictionaryFeatureProvider input({{"token", MLFeatureValue(buffers.token)},
                                                 {"token_length", MLFeatureValue(buffers.tokenLength)},
                                                 {"h_in", MLFeatureValue(result.state.hState)},
                                                 {"c_in", MLFeatureValue(result.state.cState)},
                                                 {"encoder", MLFeatureValue(buffers.encoderStep)}});
        const auto output = predict(*models.decoderJoint, input);
        StepResult step{ModelOutputs::optionalArray(*output, "logits"),
                        ModelOutputs::optionalArray(*output, "h_out"),
                        ModelOutputs::optionalArray(*output, "c_out")};
        if (!step.logits || !step.h || !step.c)
            throw ASRError::processingFailed("Fused decoder_joint failed");
        return step;
    };
    const auto separateSteps = [&]() -> StepResult {
        const MLDictionaryFeatureProvider decoderInput({{"token", MLFeatureValue(buffers.token)},
                                                        {"token_length", MLFeatureValue(buffers.tokenLength)},
                                                        {"h_in", MLFeatureValue(result.state.hState)},
                                                        {"c_in", MLFeatureValue(result.state.cState)}});
        const auto decoderOutput = predict(*models.decoder, decoderInput);
        const auto decoderOut = ModelOutputs::optionalArray(*decoderOutput, "decoder_out");
        // The logits stay null until the joint has run on this decoder output.
        StepResult step{nullptr, ModelOutputs::optionalArray(*decoderOutput, "h_out"),
                        ModelOutputs::optionalArray(*decoderOutput, "c_out")};
        if (!decoderOut || !step.h || !step.c) throw ASRError::processingFailed("Decoder failed");
        requireDecoderOutput(*decoderOut);
        // The width is known only after a prediction; the buffer is then reused for as long as the
        // width stays the same.
        if (!buffers.decoderStep || buffers.decoderStep->shape()[1] != decoderOut->shape()[1])
            buffers.decoderStep =
                MLMultiArray::create({1, decoderOut->shape()[1], 1}, MLMultiArrayDataType::float32);
        copyColumn(*decoderOut, 0, *buffers.decoderStep);
        const MLDictionaryFeatureProvider jointInput({{"encoder", MLFeatureValue(buffers.encoderStep)},
                                                      {"decoder", MLFeatureValue(buffers.decoderStep)}});
        const auto jointOutput = predict(*models.joint, jointInput);
        step.logits = ModelOutputs::optionalArray(*jointOutput, "logits");
        if (!step.logits) throw ASRError::processingFailed("Joint failed");
        return step;
    };

    for (std::int64_t t = 0; t < frames; ++t) {
        copyColumn(encoded, t, *buffers.encoderStep);
        // Only emitted tokens advance the counter; a blank leaves by the break. A frame that
        // reaches the cap ends without a blank, and the next frame continues from its last token.
        for (std::int64_t symbols = 0; symbols < maxSymbolsPerFrame;) {
            buffers.token->data<std::int32_t>()[0] = result.state.lastToken;
            // Blanks count too: two tokens and a blank on one frame make 3 steps, which are 3
            // model calls when fused and 6 when separate.
            ++result.steps;
            StepResult step = models.decoderJoint ? fusedStep() : separateSteps();
            const std::int64_t k = argmax(*step.logits);
            // A blank leaves token and state as they were and moves on to the next frame.
            if (k == blankIdx) break;
            // Positions are 64-bit, but lastToken and the model's token input are int32, so the
            // range is checked before narrowing.
            if (k > std::numeric_limits<std::int32_t>::max())
                throw ASRError::processingFailed("Token " + std::to_string(k) + " is not a 32-bit id");
            const auto id = static_cast<std::int32_t>(k);
            // With base 28, frame 1 starts at 29 * 0.08 = 2.32 s. Further tokens on the same frame
            // get the same times.
            const double startTime = static_cast<double>(absoluteFrameBase + t) * frameSeconds;
            std::string piece;
            // An id without a piece is still emitted, with empty text, so tokenIds and
            // tokenTimings stay the same length.
            if (tokenizer) piece = tokenizer->rawToken(k).value_or(std::string());
            result.tokenIds.push_back(k);
            result.tokenTimings.emplace_back(std::move(piece), id, startTime, startTime + frameSeconds, 1.0f);
            // Token, h and c change together, so the next prediction sees the state that belongs
            // to this token. The arrays are moved out of step, which must not be read after this.
            result.state = {std::move(step.h), std::move(step.c), id};
            ++symbols;
        }
    }
    return result;
}

}  // namespace aurelon
