/*
 * Runs the encoder once over a padded mel window, then decodes greedily, one token per decoder
 * call. The key and value caches live outside the model: a Session passes them in as inputs and
 * replaces them with the outputs of each step. For every step p, counted up from 0, the order is
 * prepareStep(p), prediction, finishStep(p). The prompt goes through the same loop as the
 * generated tokens, and its scores are ignored until its last token has been fed.
 */
#include "aurelon/asr/cohere/CohereDecoding.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "aurelon/asr/cohere/CohereAsrError.h"
#include "aurelon/asr/cohere/CoherePipeline.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/accelerate/VectorOps.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// Mask value of a position the decoder may not attend to; open positions hold 0.
constexpr float kClosed = -10000.0f;

}  // namespace

CohereDecoding::EncoderOutput CohereDecoding::runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                         int featureLength, const MLModel& encoder,
                                                         CohereAsrConfig::Model model) {
    std::size_t shortest = paddedMel.empty() ? 0 : paddedMel.front().size();
    // The shortest row decides, because the copy below reads melFrames floats from each row and
    // would run past a shorter one. Longer rows are accepted and their surplus is dropped.
    for (const auto& row : paddedMel) shortest = std::min(shortest, row.size());
    if (paddedMel.size() != static_cast<std::size_t>(melBands) ||
        shortest < static_cast<std::size_t>(melFrames))
        throw CohereAsrError::invalidInput("Encoder needs 128 mel bands of 3500 frames, got " +
                                           std::to_string(paddedMel.size()) + " bands of " +
                                           std::to_string(shortest) + " frames");

    auto features = MLMultiArray::create({1, melBands, melFrames}, MLMultiArrayDataType::float32);
    float* destination = features->data<float>();
    // Bands lie one after another, so band 2 starts at float 2 * 3500 = 7000.
    for (std::size_t band = 0; band < paddedMel.size(); ++band)
        std::memcpy(destination + band * melFrames, paddedMel[band].data(), melFrames * sizeof(float));
    auto length = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    length->data<std::int32_t>()[0] = featureLength;

    const auto outputs = encoder.prediction(MLDictionaryFeatureProvider(
        {{"input_features", MLFeatureValue(features)}, {"feature_length", MLFeatureValue(length)}}));
    const auto value = outputs->featureValue("hidden_states");
    if (!value || !value->multiArrayValue())
        throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    EncoderOutput output;
    output.hidden = value->multiArrayValue();
    // The frame count is read from dimension 1 below, which needs a rank of at least 2.
    if (output.hidden->rank() < 2)
        throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has shape " +
                                             ModelOutputs::shapeText(output.hidden->shape()) +
                                             "; [1, frames, hidden] is needed");
    const auto frames = static_cast<int>(output.hidden->shape()[1]);
    output.encoderValidFrames = CohereAsrConfig::encoderValidFrames(model, featureLength, frames);
    return output;
}

// The flag returned with the tokens is false when the end token was chosen and true when the steps
// ran out first. The end token itself is not among the tokens.
CohereDecoding::DecodeOutput CohereDecoding::decodeCacheExternal(
    const std::shared_ptr<MLMultiArray>& encoderHidden, int encoderValidFrames, std::span<const int> prompt,
    int maxNewTokens, float repetitionPenalty, int noRepeatNgram, const MLModel& decoder, int numLayers,
    int kvHeads, int headDim, int cacheLength, MLMultiArrayDataType cacheDType, bool useStaticSelfMask,
    std::stop_token stop) {
    Session session(encoderHidden, encoderValidFrames, prompt, maxNewTokens, repetitionPenalty, noRepeatNgram,
                    numLayers, kvHeads, headDim, cacheLength, cacheDType, useStaticSelfMask);
    for (int p = 0; p < session.stepCount(); ++p) {
        // Looked at before each prediction, so a stop request takes effect between steps.
        platform::dispatch::checkCancellation(stop);
        const auto outputs = decoder.prediction(session.prepareStep(p));
        if (session.finishStep(p, *outputs)) return {session.takeTokens(), false};
    }
    return {session.takeTokens(), true};
}

std::set<std::string> CohereDecoding::Session::Inputs::featureNames() const {
    std::set<std::string> names;
    for (const auto& [name, value] : values) names.insert(name);
    return names;
}

std::optional<MLFeatureValue> CohereDecoding::Session::Inputs::featureValue(const std::string& name) const {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
}

// Creates the inputs that last for the whole decode. Later steps rewrite the token, the position
// and the mask in place or swap the value held under the same name.
CohereDecoding::Session::Session(std::shared_ptr<MLMultiArray> encoderHidden, int encoderValidFrames,
                                 std::span<const int> prompt, int maxNewTokens, float repetitionPenalty,
                                 int noRepeatNgram, int numLayers, int kvHeads, int headDim, int cacheLength,
                                 MLMultiArrayDataType cacheDType, bool useStaticSelfMask)
    : prompt_(prompt.begin(), prompt.end()),
      repetitionPenalty_(repetitionPenalty),
      noRepeatNgram_(noRepeatNgram),
      cacheDType_(cacheDType),
      useStaticSelfMask_(useStaticSelfMask),
      penalties_(repetitionPenalty != 1.0f || noRepeatNgram > 0) {
    if (prompt_.empty()) throw std::invalid_argument("CohereDecoding: the prompt is empty");
    if (!encoderHidden || encoderHidden->rank() < 2)
        throw std::invalid_argument("CohereDecoding: the encoder states need a frame dimension");
    // The step that feeds the last prompt token already yields the first new one, hence the -1: 10
    // prompt tokens and 5 new ones take 14 steps, with tokens chosen at steps 9 to 13.
    const long long budget = static_cast<long long>(prompt_.size()) + maxNewTokens - 1;
    // Each step takes one cache position, so cacheLength caps the run: 108 positions and a
    // 10-token prompt leave room for 99 new tokens.
    steps_ = static_cast<int>(std::min<long long>(cacheLength, budget));
    nextToken_ = prompt_.front();

    // Read here because encoderHidden is moved into the inputs a few lines down.
    const auto frames = static_cast<int>(encoderHidden->shape()[1]);
    inputId_ = MLMultiArray::create({1, 1}, MLMultiArrayDataType::int32);
    positionId_ = MLMultiArray::create({1, 1}, MLMultiArrayDataType::int32);
    auto& values = inputs_.values;
    values["input_id"] = MLFeatureValue(inputId_);
    values["position_id"] = MLFeatureValue(positionId_);
    values["encoder_hidden_states"] = MLFeatureValue(std::move(encoderHidden));
    values["cross_attention_mask"] =
        MLFeatureValue(CoherePipeline::buildCrossAttentionMask(frames, encoderValidFrames, cacheDType));
    // The static mask has a fixed length and starts fully closed; prepareStep opens one position
    // per step. Otherwise the entry is a placeholder until prepareStep fills it.
    if (useStaticSelfMask_) {
        selfMask_ = MLMultiArray::create({1, 1, 1, std::max(cacheLength, 0)}, cacheDType);
        CoherePipeline::fill(*selfMask_, 0, selfMask_->count(), kClosed);
        values["attention_mask"] = MLFeatureValue(selfMask_);
    } else {
        values["attention_mask"] = MLFeatureValue();
    }
    // This pointer and those in cacheValues_ refer to entries inside inputs_.values, so the
    // entries must stay where they are while others are added and for as long as the session is
    // used.
    selfMaskValue_ = &values["attention_mask"];

    const std::vector<std::int64_t> cacheShape{1, kvHeads, cacheLength, headDim};
    for (int i = 0; i < numLayers; ++i) {
        const std::string layer = std::to_string(i);
        // Key before value for each layer, with names and pointers pushed together: index k means
        // the same cache in both lists, and k / 2 is its layer.
        for (const char* kind : {"k_cache_", "v_cache_"}) {
            // New arrays start at zero.
            auto& value = values[kind + layer];
            value = MLFeatureValue(MLMultiArray::create(cacheShape, cacheDType));
            cacheValues_.push_back(&value);
            outputNames_.push_back(kind + layer + "_out");
        }
    }
    // At most cacheLength tokens are fed or chosen, so neither list has to grow during decoding.
    const auto reserve = static_cast<std::size_t>(std::max(cacheLength, 0));
    history_.reserve(reserve);
    tokens_.reserve(reserve);
}

// Returns the session's own inputs, which the next call overwrites, so the prediction must be made
// before then.
const MLFeatureProvider& CohereDecoding::Session::prepareStep(int p) {
    const int promptLength = static_cast<int>(prompt_.size());
    // nextToken_ is first used at p == promptLength, after finishStep has set it at the last
    // prompt position.
    const int token = p < promptLength ? prompt_[static_cast<std::size_t>(p)] : nextToken_;
    inputId_->data<std::int32_t>()[0] = token;
    positionId_->data<std::int32_t>()[0] = p;
    // The token fed now belongs to the history its own step's scores are judged against: the
    // n-gram rule then sees the true suffix of the sequence.
    history_.push_back(token);
    if (useStaticSelfMask_) {
        // Opens position p only; earlier ones stay open from their own steps, so after step 3
        // positions 0 to 3 are open.
        CoherePipeline::fill(*selfMask_, p, p + 1, 0.0f);
    } else {
        *selfMaskValue_ = MLFeatureValue(MLMultiArray::create({1, 1, 1, p + 1}, cacheDType_));
    }
    return inputs_;
}

bool CohereDecoding::Session::finishStep(int p, const MLFeatureProvider& outputs) {
    // With a ten-token prompt, scores first count at p = 9. Before that the next token is already
    // known and only the caches matter.
    if (p >= static_cast<int>(prompt_.size()) - 1) {
        const auto logits = outputs.featureValue("logits");
        if (!logits || !logits->multiArrayValue())
            throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        const int token = chooseToken(*logits->multiArrayValue());
        // Returns before the caches are taken over, since no further step will read them.
        if (token == CohereAsrConfig::SpecialTokens::eosToken) return true;
        tokens_.push_back(token);
        nextToken_ = token;
    }
    // This step's caches become the next step's inputs. A missing one is an error, because the
    // next step would otherwise run on a stale cache: k = 5 reports layer 2.
    for (std::size_t k = 0; k < cacheValues_.size(); ++k) {
        const auto updated = outputs.featureValue(outputNames_[k]);
        if (!updated || !updated->multiArrayValue())
            throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(k / 2));
        *cacheValues_[k] = *updated;
    }
    return false;
}

// Greedy choice: the index of the highest score is the token id, so the array must hold the scores
// of a single position.
int CohereDecoding::Session::chooseToken(const MLMultiArray& logits) {
    const auto count = static_cast<std::size_t>(logits.count());
    if (count == 0) return 0;
    // Without penalties, contiguous float32 scores can be searched where they lie, which saves a
    // copy per step.
    if (!penalties_ && logits.dataType() == MLMultiArrayDataType::float32 && logits.isContiguous())
        return static_cast<int>(platform::accelerate::maxvi(logits.data<float>(), count).second);
    CoherePipeline::copyLogitsFloat32(logits, scores_);
    // Both rules work on the copy in scores_ and see the prompt as well as the generated tokens,
    // since history_ holds every token fed so far.
    if (penalties_) {
        CoherePipeline::applyRepetitionPenalty(scores_, history_, repetitionPenalty_);
        CoherePipeline::applyNoRepeatNgram(scores_, history_, noRepeatNgram_);
    }
    return static_cast<int>(platform::accelerate::maxvi(scores_.data(), count).second);
}

}  // namespace aurelon
