/*
 * Turns text into 24 kHz speech samples with the four models of a loaded set. The text ids, set
 * between the voice's conditioning rows and a start token, go through the prefill model, whose
 * key/value outputs seed the state of the decode model. The decode loop then feeds each sampled
 * token back in until a stop token or the step limit. The collected speech tokens, with silences
 * added, pass through the flow to a mel and through the vocoder to samples. One seeded generator
 * serves the sampling, the flow and the vocoder in that order, so the order of draws is part of
 * the result.
 */
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoSynthesizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoConstants.h"
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoModels.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxMLSupport.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxStages.h"
#include "aurelon/tts/chatterbox/tokenizer/ChatterboxNanoTokenizer.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;
using C = ChatterboxNanoConstants;

constexpr std::int64_t kVocab = C::outputVocabSize;  // 6563
// Marks a token as cut: the sampler's later stages give such a logit the weight 0.
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::shared_ptr<MLMultiArray> scalar(std::int32_t value) {
    auto array = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

// The largest logit, NaN passed over (−∞ when there is none).
float largest(std::span<const float> logits) {
    float m = kMinusInfinity;
    for (const float x : logits)
        if (x > m) m = x;
    return m;
}

// The row is not checked here. Text ids are covered by the tokenizer's validation against the
// table at load, and speech tokens come from the sampler, whose results lie below the output
// vocabulary size.
void copyRow(const ChatterboxTables::Table& table, std::int64_t row, float* out) {
    std::memcpy(out, table.values.data() + row * table.cols,
                static_cast<std::size_t>(table.cols) * sizeof(float));
}

}  // namespace

ChatterboxNanoSynthesizer::ChatterboxNanoSynthesizer(std::shared_ptr<const ChatterboxNanoModels> models)
    : models_(std::move(models)) {}

std::vector<std::int32_t> ChatterboxNanoSynthesizer::textIds(std::string_view text) const {
    return models_->tokenizer->encode(ChatterboxNanoTokenizer::puncNorm(text));
}

std::shared_ptr<MLMultiArray> ChatterboxNanoSynthesizer::buildPrefillEmbeds(
    std::span<const std::int32_t> ids) const {
    const auto& tables = models_->tables;
    const auto& cond = models_->voice.condEmb;
    const std::int64_t width = models_->dimensions.hiddenSize;
    const std::int64_t nc = cond.rows;
    const auto n = static_cast<std::int64_t>(ids.size());
    // The window must hold the conditioning rows, the text and one start token. With a window of
    // 512 and 100 conditioning rows, 411 ids just fit (100 + 411 + 1), and the error reports that
    // same limit, 511 − 100.
    if (nc + n + 1 > C::prefillLength) throw ChatterboxError::textTooLong(n, C::prefillLength - 1 - nc);
    auto window = MLMultiArray::create({1, C::prefillLength, width}, MLMultiArrayDataType::float32);
    float* base = window->data<float>();
    // The rows are packed from the front: conditioning, text, start token. Nothing is written
    // behind them, so the caller passes the filled length to the model as input_len. The copy
    // relies on conditioning rows being exactly hiddenSize wide.
    std::memcpy(base, cond.values.data(), static_cast<std::size_t>(nc * width) * sizeof(float));
    for (std::int64_t k = 0; k < n; ++k)
        copyRow(tables.textEmb, ids[static_cast<std::size_t>(k)], base + (nc + k) * width);
    copyRow(tables.speechEmb, C::startSpeechToken, base + (nc + n) * width);
    return window;
}

// Works in place on the logits: temperature, top-k, top-p, repetition penalty, then the draw,
// after which they hold weights and cannot be sampled again. The penalty comes after the cuts, so
// it changes the odds among the survivors but not which tokens survive. Each call takes exactly
// one number from the generator, whatever the settings.
std::int32_t ChatterboxNanoSynthesizer::sample(std::span<float> logits,
                                               std::span<const std::int32_t> generated, float temperature,
                                               std::int64_t topK, float topP, float repetitionPenalty,
                                               SplitMix64& rng, SamplerScratch& scratch) {
    const auto count = static_cast<std::int64_t>(logits.size());
    float* x = logits.data();
    auto& flags = scratch.flags;
    // New flags start at zero, and each stage that sets flags clears them again. A flag left over
    // from one call would make the penalty skip that token in the next.
    flags.resize(static_cast<std::size_t>(count));

    // A temperature of 0.5 doubles the logits and so widens their gaps. Zero and negative values
    // skip the scaling, which avoids a division by zero and a reversed ranking.
    if (temperature > 0 && temperature != 1.0f) {
        const float scale = 1.0f / temperature;
        for (std::int64_t i = 0; i < count; ++i) x[i] *= scale;
    }

    // Top-k by partial selection: the topK-th largest is the threshold, and every logit below it goes.
    // NaN takes part as the smallest value, so the selection's order stays a strict weak one.
    if (topK >= 1 && topK < count) {
        auto& selection = scratch.selection;
        // The selection reorders its input, so it works on a copy and the logits keep their id
        // order.
        selection.assign(logits.begin(), logits.end());
        for (float& v : selection)
            if (std::isnan(v)) v = kMinusInfinity;
        const auto nth = selection.begin() + (topK - 1);
        std::nth_element(selection.begin(), nth, selection.end(), std::greater<float>());
        const float threshold = *nth;
        // The comparison is strict, so ties with the threshold stay. For logits 5, 4, 4, 1 and
        // topK 2 the threshold is 4 and three tokens survive.
        for (std::int64_t i = 0; i < count; ++i)
            if (x[i] < threshold) x[i] = kMinusInfinity;
    }

    // Top-p over the ids with a positive weight only: the others sort after them in the stable order
    // and add nothing to the mass, so they are cut exactly when the mass is reached.
    if (topP < 1.0f) {
        // Subtracting the largest logit keeps every exponent at or below zero for finite logits,
        // so the weights stay within 1 and cannot overflow.
        const float m = largest(logits);
        auto& e = scratch.selection;
        e.resize(static_cast<std::size_t>(count));
        auto& order = scratch.order;
        order.clear();
        float s = 0;
        for (std::int64_t i = 0; i < count; ++i) {
            const float w = x[i] > kMinusInfinity ? std::exp(x[i] - m) : 0.0f;
            e[static_cast<std::size_t>(i)] = w;
            s += w;
            if (w > 0) order.push_back(static_cast<std::int32_t>(i));
        }
        // The ids were collected in ascending order, so the stable sort leaves equal weights in id
        // order and the cut does not depend on the sort's internals.
        std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
            return e[static_cast<std::size_t>(a)] > e[static_cast<std::size_t>(b)];
        });
        float running = 0;
        // Starts as everything kept: if rounding leaves the running sum just under topP, no token
        // is cut.
        std::size_t kept = order.size();
        for (std::size_t k = 0; k < order.size(); ++k) {
            running += e[static_cast<std::size_t>(order[k])] / s;
            // The token that reaches the mass is itself kept. With shares 1/3, 1/3, 1/6, 1/6 and
            // topP 0.67, two tokens give 0.667, which is short, so the third stays as well. A topP
            // of zero or less still keeps the first token.
            if (running >= topP) {
                kept = k + 1;
                break;
            }
        }
        if (kept < order.size()) {
            std::fill(flags.begin(), flags.end(), std::uint8_t{0});
            for (std::size_t k = 0; k < kept; ++k) flags[static_cast<std::size_t>(order[k])] = 1;
            for (std::int64_t i = 0; i < count; ++i)
                if (!flags[static_cast<std::size_t>(i)]) x[i] = kMinusInfinity;
            // The penalty reads these flags as "already handled", so without this reset it would
            // pass over the surviving tokens.
            std::fill(flags.begin(), flags.end(), std::uint8_t{0});
        }
    }

    if (repetitionPenalty != 1.0f) {
        for (const std::int32_t id : generated) {
            // The flag makes an id that was generated several times count once: a logit of 2 with
            // penalty 2 becomes 1, not 0.5, when its id appears twice. Ids outside the logits are
            // ignored.
            if (id < 0 || id >= count || flags[static_cast<std::size_t>(id)]) continue;
            flags[static_cast<std::size_t>(id)] = 1;
            float& logit = x[id];
            if (!std::isfinite(logit)) continue;
            // Dividing a negative logit would raise it, so negative ones are multiplied: with
            // penalty 2, −2 becomes −4. A penalty above 1 thus never raises a logit.
            logit = logit >= 0 ? logit / repetitionPenalty : logit * repetitionPenalty;
        }
        for (const std::int32_t id : generated)
            if (id >= 0 && id < count) flags[static_cast<std::size_t>(id)] = 0;
    }

    // The draw over unnormalised weights: r = W × u, walked in id order.
    const float m = largest(logits);
    float total = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        x[i] = x[i] > kMinusInfinity ? std::exp(x[i] - m) : 0.0f;
        total += x[i];
    }
    float r = total * rng.nextFloat();
    std::int32_t last = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        // Tokens of weight zero are passed over; otherwise a draw of exactly 0 would return a cut
        // token.
        if (x[i] <= 0) continue;
        // Rounding can leave r slightly above zero after the last subtraction, and the last token
        // with a positive weight is then the answer. The test is repeated because a NaN weight,
        // which an infinite logit produces, gets past the line above but must not be remembered.
        // Without any positive weight the result is 0.
        if (x[i] > 0) last = static_cast<std::int32_t>(i);
        r -= x[i];
        if (r <= 0) return static_cast<std::int32_t>(i);
    }
    return last;
}

ChatterboxNanoSynthesizer::Result ChatterboxNanoSynthesizer::synthesize(std::string_view text,
                                                                        float temperature, std::int64_t topK,
                                                                        float topP, float repetitionPenalty,
                                                                        std::uint64_t seed,
                                                                        std::stop_token stop) const {
    const ChatterboxNanoModels& models = *models_;
    const auto& dims = models.dimensions;
    const auto& voice = models.voice;
    Result result;

    // Stage 1: ids. Stage 2: the prefill (the window refuses a text past its budget).
    const std::vector<std::int32_t> ids = textIds(text);
    // A text of white space normalises to nothing: without a text id the model would still speak,
    // conditioned on the voice alone.
    if (ids.empty()) throw ChatterboxError::processingFailed("no text to speak");
    // L counts the filled rows of the window: conditioning, text and start token. It is also the
    // position at which decoding continues.
    const std::int64_t L = voice.condEmb.rows + static_cast<std::int64_t>(ids.size()) + 1;
    const auto window = buildPrefillEmbeds(ids);
    const MLDictionaryFeatureProvider prefillInput(
        {{"inputs_embeds", MLFeatureValue(window)},
         {"input_len", MLFeatureValue(scalar(static_cast<std::int32_t>(L)))}});
    const auto prefillStart = Clock::now();
    auto prefillOut = models.prefill->prediction(prefillInput);
    auto prefillArrays =
        ChatterboxStages::outputs(*prefillOut, {"logits", "kv_k", "kv_v"}, "prefill outputs missing");
    result.prefillSeconds = secondsSince(prefillStart);
    // The prefill runs once a synthesis: its working memory goes back before the state is made, and
    // its key/value outputs once they are in the state, so neither is held with the state and the
    // flow and vocoder arrays.
    models.prefill->releaseIdleMemory();

    // Stage 3: seeding.
    const auto state = models.decode->makeState();
    // The state is filled from these outputs, so they can be released only after this call. The
    // last argument is the number of elements one layer's cache holds: heads × context length ×
    // head width.
    ChatterboxMLSupport::seedState(*state, *prefillArrays[1], *prefillArrays[2], dims.layerCount,
                                   dims.kvHeads * C::maxContext * dims.headDim);
    const auto prefillLogits = ChatterboxStages::checkedValues(*prefillArrays[0], "prefill", "logits", kVocab);
    prefillArrays.clear();
    prefillOut.reset();
    const auto decodeStart = Clock::now();
    SplitMix64 rng{seed};
    std::vector<std::int32_t> sampled;
    std::vector<std::int32_t> speech;
    // The steps are bounded by the room left in the context as well as by the fixed limit. With a
    // context of 1536 and L = 400, the first bound is 1135.
    const std::int64_t maxSteps = std::min(C::maxContext - 1 - L, C::maxNewTokens);
    const auto promptTokens = static_cast<std::int64_t>(voice.promptTokens.size());
    const std::int64_t budget = generationBudget(models.capacity, promptTokens);
    sampled.reserve(static_cast<std::size_t>(maxSteps));
    speech.reserve(static_cast<std::size_t>(maxSteps + C::silenceTokenCount));
    // The two input arrays are made once and held by the feature provider. The loop overwrites
    // their contents, so each prediction reads the new token and position without a new
    // allocation.
    const auto stepEmbeds = MLMultiArray::create({1, 1, dims.hiddenSize}, MLMultiArrayDataType::float32);
    const auto curLen = scalar(0);
    const MLDictionaryFeatureProvider decodeInput(
        {{"inputs_embeds", MLFeatureValue(stepEmbeds)}, {"cur_len", MLFeatureValue(curLen)}});
    std::vector<float> logits(static_cast<std::size_t>(kVocab));
    SamplerScratch scratch;

    // Stage 4: the decode loop.
    {
        std::copy_n(prefillLogits.begin(), kVocab, logits.begin());
        // For the first draw the penalty sees just the start token. Later draws use the sampled
        // tokens, which do not include it.
        const std::int32_t start[] = {static_cast<std::int32_t>(C::startSpeechToken)};
        sampled.push_back(sample(logits, start, temperature, topK, topP, repetitionPenalty, rng, scratch));
    }
    // Each pass handles the token sampled before it, then runs the model to get logits for the
    // next one. A cancellation is noticed between predictions, not during one.
    for (std::int64_t i = 1;; ++i) {
        if (stop.stop_requested()) throw platform::dispatch::CancellationError();
        const std::int32_t token = sampled.back();
        if (token == C::stopSpeechToken) break;
        // An id at or above the speech vocabulary is not sound and is kept from the flow. It is
        // still fed to the decoder below, so the model's context matches what was sampled.
        if (token < C::speechVocabSize) speech.push_back(token);
        // Checked as tokens arrive, so an overlong text fails here and not after the whole decode;
        // the speech is refused, not shortened.
        if (static_cast<std::int64_t>(speech.size()) > budget)
            throw ChatterboxError::generationTooLong(static_cast<std::int64_t>(speech.size()), budget);
        copyRow(models.tables.speechEmb, token, stepEmbeds->data<float>());
        // The prefill took positions 0 to L − 1, so the first decoded token, at i = 1, goes to
        // position L.
        curLen->data<std::int32_t>()[0] = static_cast<std::int32_t>(L + i - 1);
        const auto out = models.decode->prediction(decodeInput, *state);
        const auto arrays = ChatterboxStages::outputs(*out, {"logits"}, "decode outputs missing");
        // The last allowed pass ends before sampling. With maxSteps 3, one token comes from the
        // prefill and two from the loop, so the count never passes the reserved size.
        if (i == maxSteps) break;
        const auto raw = ChatterboxStages::checkedValues(*arrays[0], "decode", "logits", kVocab);
        std::copy_n(raw.begin(), kVocab, logits.begin());
        sampled.push_back(sample(logits, sampled, temperature, topK, topP, repetitionPenalty, rng, scratch));
    }
    result.decodeSeconds = secondsSince(decodeStart);
    result.generatedTokenCount = static_cast<std::int64_t>(sampled.size());
    // Reached when the first token is already the stop token, or when no sampled id was a speech
    // code.
    if (speech.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    // The silences are added after the budget check and count as speech tokens. Twelve spoken
    // tokens and a stop token give a generated count of 13 and, with three silences, a speech
    // count of 15.
    speech.insert(speech.end(), C::silenceTokenCount, static_cast<std::int32_t>(C::silenceToken));
    result.speechTokenCount = static_cast<std::int64_t>(speech.size());

    // Stages 5 and 6: the flow and the vocoder at the capacity's buckets.
    const ChatterboxStages::Buckets buckets{flowTokenBucket(models.capacity),
                                            melFrameBucket(models.capacity)};
    const auto flowStart = Clock::now();
    const auto mel = ChatterboxStages::runFlow(*models.flow, voice, speech, buckets, rng);
    result.flowSeconds = secondsSince(flowStart);
    const auto vocoderStart = Clock::now();
    // The vocoder is asked for two mel frames for each speech token, so 15 tokens make 30 frames.
    // The prompt length goes along because the flow was conditioned on the same voice.
    result.samples = ChatterboxStages::runVocoder(*models.vocoder, *mel, promptTokens,
                                                  2 * result.speechTokenCount, buckets, rng);
    result.vocoderSeconds = secondsSince(vocoderStart);
    return result;
}

}  // namespace aurelon
