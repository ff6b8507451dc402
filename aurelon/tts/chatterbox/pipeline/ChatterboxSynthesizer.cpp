/*
 * Turns text into speech samples by running a prefill, a decode, a flow and a vocoder model in
 * turn, with synthesize driving the whole path. The text becomes ids, the ids become a window of
 * embeddings, and the prefill's outputs fill the decode state that the token loop then extends.
 * For a drawn token, guidance, the alignment analyzer and the sampler work one after another on
 * the same logits buffer, so their order matters. The decode state, the token list and one random
 * generator carry over from step to step and belong to a single call; calls share just the model
 * set.
 */
#include "aurelon/tts/chatterbox/pipeline/ChatterboxSynthesizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "aurelon/tts/chatterbox/ChatterboxConstants.h"
#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "aurelon/tts/chatterbox/ChatterboxModels.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxAlignmentAnalyzer.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxMLSupport.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxStages.h"
#include "aurelon/tts/chatterbox/tokenizer/ChatterboxTokenizer.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;
using C = ChatterboxConstants;

// Also the distance between the conditional and the unconditional row of a logits output, which is
// why such an output must hold 2 × 8194 = 16388 values.
constexpr std::int64_t kVocab = C::outputVocabSize;  // 8194
constexpr std::int64_t kContext = C::maxContext;     // 1024

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// buildPrefillEmbeds never writes the tail of its window, so it relies on a new array starting out
// as zeros.
std::shared_ptr<MLMultiArray> floats(std::vector<std::int64_t> shape) {
    return MLMultiArray::create(std::move(shape), MLMultiArrayDataType::float32);
}

std::shared_ptr<MLMultiArray> scalar(std::int32_t value) {
    auto array = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

// The arrays come back in the order of `names`, and callers index them by that order. An absent
// output fails with `missing` as the error's detail.
std::vector<std::shared_ptr<MLMultiArray>> outputs(const MLFeatureProvider& provider,
                                                   std::initializer_list<const char*> names,
                                                   const char* missing) {
    return ChatterboxStages::outputs(provider, names, missing);
}

// Returns the values as a float vector of its own, so the source array can be dropped afterwards.
// An output with fewer than `needed` values fails with an error naming the model and the output.
std::vector<float> checkedValues(const MLMultiArray& array, const char* model, const char* name,
                                 std::int64_t needed) {
    return ChatterboxStages::checkedValues(array, model, name, needed);
}

// The width is taken from `a` alone, so `b` must have rows at least as wide and `out` room for
// a.cols values. Row numbers are not checked here.
void addRows(const ChatterboxTables::Table& a, std::int64_t rowA, const ChatterboxTables::Table& b,
             std::int64_t rowB, float* out) {
    const float* x = a.values.data() + rowA * a.cols;
    const float* y = b.values.data() + rowB * b.cols;
    for (std::int64_t d = 0; d < a.cols; ++d) out[d] = x[d] + y[d];
}

}  // namespace

ChatterboxSynthesizer::ChatterboxSynthesizer(std::shared_ptr<const ChatterboxModels> models)
    : models_(std::move(models)) {}

float ChatterboxSynthesizer::piPrime() {
    return ChatterboxStages::piPrime();
}

float ChatterboxSynthesizer::fadeFactor(std::int64_t i) {
    return ChatterboxStages::fadeFactor(i);
}

// The lower-cased form is what gets looked up and returned, so "EN" passes as "en" and an error
// carries the lower-cased code too.
std::string ChatterboxSynthesizer::acceptedLanguage(std::string_view language) {
    std::string code = platform::foundation::unicode::lowercased(language);
    if (!C::supportedLanguages().contains(code)) throw ChatterboxError::unsupportedLanguage(code);
    return code;
}

// Punctuation is normalised before encoding and can add to the text: "hello world" gains a full
// stop, so its 12 characters, the language tag and the two frame tokens make 15 ids.
std::vector<std::int32_t> ChatterboxSynthesizer::textIds(std::string_view text, std::string_view code) const {
    std::vector<std::int32_t> ids{static_cast<std::int32_t>(C::startTextToken)};
    const auto encoded = models_->tokenizer->encode(ChatterboxTokenizer::puncNorm(text), code);
    ids.insert(ids.end(), encoded.begin(), encoded.end());
    ids.push_back(static_cast<std::int32_t>(C::stopTextToken));
    return ids;
}

// Expects nc + n + 2 to fit in the prefill length; synthesize checks this before calling, and
// nothing here does. With 34 conditioning rows and 15 ids, the text fills positions 34 to 48, the
// two starts 49 and 50, and the padding begins at 51.
std::shared_ptr<MLMultiArray> ChatterboxSynthesizer::buildPrefillEmbeds(
    std::span<const std::int32_t> ids) const {
    const auto& tables = models_->tables;
    const auto& cond = models_->voice.condEmb;
    const std::int64_t width = models_->dimensions.hiddenSize;
    const std::int64_t nc = cond.rows;
    const auto n = static_cast<std::int64_t>(ids.size());
    auto window = floats({2, C::prefillLength, width});
    float* base = window->data<float>();
    std::vector<float> start(static_cast<std::size_t>(width));
    // Both start positions use speech position 0, so the first sampled token continues at position
    // 1 in the decode loop.
    addRows(tables.speechEmb, C::startSpeechToken, tables.speechPos, 0, start.data());
    for (std::int64_t row = 0; row < 2; ++row) {
        float* rowBase = base + row * C::prefillLength * width;
        // Copies the conditioning as one block, which needs its table to be exactly as wide as the
        // model's hidden size.
        std::memcpy(rowBase, cond.values.data(), static_cast<std::size_t>(nc * width) * sizeof(float));
        for (std::int64_t k = 0; k < n; ++k) {
            float* position = rowBase + (nc + k) * width;
            if (row == 0)
                addRows(tables.textEmb, ids[static_cast<std::size_t>(k)], tables.textPos, k, position);
            else
                std::memcpy(position, tables.textPos.values.data() + k * width,
                            static_cast<std::size_t>(width) * sizeof(float));
        }
        for (std::int64_t p = nc + n; p < nc + n + 2; ++p)
            std::memcpy(rowBase + p * width, start.data(), static_cast<std::size_t>(width) * sizeof(float));
    }
    return window;
}

// A weight of 0 leaves the conditional row as it is. With a weight of 0.5, a conditional 2 and an
// unconditional 1 give 2 + 0.5 × 1 = 2.5.
void ChatterboxSynthesizer::combineGuidance(std::span<const float> logits, float cfgWeight,
                                            std::span<float> out) {
    const float* cond = logits.data();
    const float* uncond = logits.data() + kVocab;
    for (std::int64_t i = 0; i < kVocab; ++i) out[i] = cond[i] + cfgWeight * (cond[i] - uncond[i]);
}

// On return `logits` holds probabilities, not logits, so the caller must refill it before the next
// draw.
std::int32_t ChatterboxSynthesizer::sample(std::span<float> logits, std::span<const std::int32_t> generated,
                                           float temperature, float repetitionPenalty, float minP, float topP,
                                           SplitMix64& rng, SamplerScratch& scratch) {
    const auto count = static_cast<std::int64_t>(logits.size());
    float* p = logits.data();
    if (repetitionPenalty != 1.0f) {
        // The marks must be all zero on entry. The first resize creates them as zeros, and later
        // calls rely on the clean-up loop below.
        scratch.seen.resize(static_cast<std::size_t>(count));
        for (const std::int32_t id : generated) {
            if (id < 0 || id >= count || scratch.seen[static_cast<std::size_t>(id)]) continue;
            scratch.seen[static_cast<std::size_t>(id)] = 1;
            float& logit = p[id];
            // Dividing a negative logit would raise it, so the sign picks the operation. With a
            // penalty of 2, a logit of 3 drops to 1.5 and one of -3 drops to -6.
            logit = logit >= 0 ? logit / repetitionPenalty : logit * repetitionPenalty;
        }
        // Clears just the entries that were marked, which spares a pass over the whole vocabulary
        // for each token.
        for (const std::int32_t id : generated)
            if (id >= 0 && id < count) scratch.seen[static_cast<std::size_t>(id)] = 0;
    }
    if (temperature != 1.0f) {
        // The floor avoids a division by zero. A temperature of 0 scales by about a million, so
        // nearly all the probability lands on the largest logit.
        const float scale = 1.0f / std::max(temperature, 0.000001f);
        for (std::int64_t i = 0; i < count; ++i) p[i] *= scale;
    }
    // Subtracting the maximum before the exponential keeps it from overflowing: the largest term
    // becomes exp(0) = 1 and the others lie below it.
    float m = -std::numeric_limits<float>::infinity();
    for (std::int64_t i = 0; i < count; ++i) m = std::max(m, p[i]);
    float sum = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        p[i] = std::exp(p[i] - m);
        sum += p[i];
    }
    for (std::int64_t i = 0; i < count; ++i) p[i] /= sum;
    if (minP > 0) {
        float pmax = 0;
        for (std::int64_t i = 0; i < count; ++i) pmax = std::max(pmax, p[i]);
        // The cut is relative to the likeliest token: with minP 0.05 and a top probability of 0.6,
        // anything under 0.03 goes. The rest is scaled back to a sum of 1, which top-p and the
        // draw count on.
        const float threshold = minP * pmax;
        float kept = 0;
        for (std::int64_t i = 0; i < count; ++i) {
            if (p[i] < threshold) p[i] = 0;
            kept += p[i];
        }
        for (std::int64_t i = 0; i < count; ++i) p[i] /= kept;
    }
    if (topP < 1.0f) {
        auto& order = scratch.order;
        // The previous call left this buffer sorted by its own probabilities, so the ids are
        // written afresh. Equal probabilities then stay in id order, which keeps the result
        // reproducible.
        order.resize(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            order[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
        // A NaN sorts as the smallest probability, so the order stays a strict weak one.
        const auto key = [&](std::int32_t id) { return std::isnan(p[id]) ? -1.0f : p[id]; };
        std::stable_sort(order.begin(), order.end(),
                         [&](std::int32_t a, std::int32_t b) { return key(a) > key(b); });
        // The token that reaches topP is kept. With 0.5, 0.3, 0.2 and topP 0.7, the sum stops at
        // 0.8 on the second token, the third is zeroed and the rest is divided by 0.8. If rounding
        // keeps the sum below topP, k runs to the end and nothing is cut.
        float running = 0;
        std::size_t k = 0;
        for (; k < order.size(); ++k) {
            running += p[order[k]];
            if (running >= topP) break;
        }
        for (std::size_t j = k + 1; j < order.size(); ++j) p[order[j]] = 0;
        for (std::int64_t i = 0; i < count; ++i) p[i] /= running;
    }
    // Walks the ids in ascending order, taking each probability off u until it is used up. With
    // 0.2 at id 3, 0.8 at id 7 and u = 0.5, u falls to 0.3 and then below zero, so 7 is drawn.
    // Skipping zero entries matters when u is 0, which would otherwise pick id 0 even if it had
    // been filtered out.
    float u = rng.nextFloat();
    std::int32_t last = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        if (!(p[i] > 0)) {
            // Skipped: zero, negative or NaN.
            continue;
        }
        last = static_cast<std::int32_t>(i);
        u -= p[i];
        if (u <= 0) return last;
    }
    // Reached when rounding makes the probabilities sum to slightly less than u. The last id with
    // a positive probability is returned, or 0 if there was none.
    return last;
}

// The highest index read is 5120 + contextLen - 1, in the third head's second row. The caller must
// have checked that many values.
std::vector<std::vector<float>> ChatterboxSynthesizer::prefillAlignRows(std::span<const float> a,
                                                                        std::int64_t contextLen) {
    std::vector<std::vector<float>> rows(2, std::vector<float>(static_cast<std::size_t>(contextLen)));
    for (std::int64_t r = 0; r < 2; ++r)
        for (std::int64_t j = 0; j < contextLen; ++j) {
            const std::int64_t at = j + r * kContext;
            rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)] =
                (0.0f + a[at] + a[at + 2048] + a[at + 4096]) / 3.0f;
        }
    return rows;
}

// Reads up to index 2048 + contextLen - 1, since a decode step yields one row per head instead of
// two.
std::vector<float> ChatterboxSynthesizer::decodeAlignRow(std::span<const float> a, std::int64_t contextLen) {
    std::vector<float> row(static_cast<std::size_t>(contextLen));
    for (std::int64_t j = 0; j < contextLen; ++j)
        row[static_cast<std::size_t>(j)] = (0.0f + a[j] + a[j + 1024] + a[j + 2048]) / 3.0f;
    return row;
}

ChatterboxSynthesizer::Result ChatterboxSynthesizer::synthesize(std::string_view text,
                                                                std::string_view language, float cfgWeight,
                                                                float temperature, float repetitionPenalty,
                                                                float minP, float topP, std::uint64_t seed,
                                                                std::stop_token stop) const {
    const ChatterboxModels& models = *models_;
    const auto& dims = models.dimensions;
    const auto& tables = models.tables;
    const auto& voice = models.voice;
    Result result;

    // Stage 1: ids.
    const std::string code = acceptedLanguage(language);
    // A weight, temperature or penalty that is not a number makes every probability one too: each draw
    // then falls to token 0 and the stop token is never drawn (the loop runs to its limit for nothing),
    // or a repeated token stops it after noise. (Min-p and top-p that are no number just stay off.)
    for (const auto& [value, name] :
         {std::pair{cfgWeight, "cfgWeight"}, std::pair{temperature, "temperature"},
          std::pair{repetitionPenalty, "repetitionPenalty"}})
        if (std::isnan(value))
            throw ChatterboxError::processingFailed(std::string(name) + " is not a number");
    const std::vector<std::int32_t> ids = textIds(text, code);
    const std::int64_t nc = voice.condEmb.rows;
    const auto n = static_cast<std::int64_t>(ids.size());
    // L counts the filled positions of the prefill window. With 34 conditioning rows, 256 - 2 - 34
    // leaves room for 220 ids, frame tokens and language tag included.
    const std::int64_t L = nc + n + 2;
    if (L > C::prefillLength) throw ChatterboxError::textTooLong(n, C::prefillLength - 2 - nc);

    // Stage 2: prefill.
    const auto window = buildPrefillEmbeds(ids);
    const MLDictionaryFeatureProvider prefillInput(
        {{"inputs_embeds", MLFeatureValue(window)},
         {"input_len", MLFeatureValue(scalar(static_cast<std::int32_t>(L)))}});
    const auto prefillStart = Clock::now();
    auto prefillOut = models.prefill->prediction(prefillInput);
    auto prefillArrays =
        outputs(*prefillOut, {"logits", "align_attn", "kv_k", "kv_v"}, "prefill outputs missing");
    result.prefillSeconds = secondsSince(prefillStart);
    // The prefill runs once a synthesis: its working memory goes back before the state is made, and
    // its key/value outputs once they are in the state, so neither is held with the state and the
    // flow and vocoder arrays.
    models.prefill->releaseIdleMemory();

    // Stage 3: seeding.
    const auto state = models.decode->makeState();
    // Values in one layer's keys, or in its values: two guidance rows × heads × 1024 positions ×
    // head width.
    const std::int64_t layerElements = 2 * dims.kvHeads * kContext * dims.headDim;
    ChatterboxMLSupport::seedState(*state, *prefillArrays[2], *prefillArrays[3], dims.layerCount,
                                   layerElements);
    // Both checks copy what the loop needs, so the prefill's arrays can be let go right after.
    const auto prefillLogits = checkedValues(*prefillArrays[0], "prefill", "logits", 2 * kVocab);
    const auto prefillAttention = checkedValues(*prefillArrays[1], "prefill", "align_attn", 5120 + L);
    prefillArrays.clear();
    prefillOut.reset();
    const auto decodeStart = Clock::now();
    // The text occupies attention columns nc up to, but not including, nc + n.
    ChatterboxAlignmentAnalyzer analyzer(nc, nc + n, C::stopSpeechToken);
    SplitMix64 rng{seed};
    // The start token opens the list, so the repetition penalty applies to it from the first draw
    // and the final count has to subtract it.
    std::vector<std::int32_t> generated{static_cast<std::int32_t>(C::startSpeechToken)};
    std::vector<std::int32_t> speech;
    // Bounded by the cache and by the token limit: L = 256 gives 1023 - 256 = 767 steps, while L =
    // 18 gives 1000 and not 1005.
    const std::int64_t maxSteps = std::min(kContext - 1 - L, C::maxNewTokens);
    // These two arrays and the provider over them are made once; the loop rewrites their contents
    // before each prediction.
    const auto stepEmbeds = floats({2, 1, dims.hiddenSize});
    const auto curLen = scalar(0);
    const MLDictionaryFeatureProvider decodeInput(
        {{"inputs_embeds", MLFeatureValue(stepEmbeds)}, {"cur_len", MLFeatureValue(curLen)}});
    std::vector<float> logits(static_cast<std::size_t>(kVocab));
    SamplerScratch scratch;

    // Stage 4: the decode loop.
    {
        // The first token is drawn from the prefill's own logits, so no decode step precedes it.
        // The analyzer must run before the sampler, which overwrites the logits.
        combineGuidance(prefillLogits, cfgWeight, logits);
        const auto rows = prefillAlignRows(prefillAttention, L);
        analyzer.step(logits, rows, generated.back());
        generated.push_back(
            sample(logits, generated, temperature, repetitionPenalty, minP, topP, rng, scratch));
    }
    // At the top of pass i, `generated` holds the start token and i sampled ones, so i is also the
    // speech position of the token about to be fed.
    for (std::int64_t i = 1;; ++i) {
        if (stop.stop_requested()) throw platform::dispatch::CancellationError();
        const std::int32_t token = generated.back();
        if (token == C::stopSpeechToken) break;
        // Ids from the speech vocabulary size upwards are left out of the speech but still fed
        // back and counted. The sequence 100, 6561, 101, 7000, 8193, 102, 6562 keeps three tokens
        // out of seven generated.
        if (token < C::speechVocabSize) speech.push_back(token);
        float* embeds = stepEmbeds->data<float>();
        addRows(tables.speechEmb, token, tables.speechPos, i, embeds);
        // The guidance rows differ in their text alone, so both receive the same speech embedding.
        std::memcpy(embeds + dims.hiddenSize, embeds,
                    static_cast<std::size_t>(dims.hiddenSize) * sizeof(float));
        // The cache slot for this token. The prefill filled 0 to L - 1, so the first pass writes
        // at L; a wrong value would overwrite earlier entries or leave a gap.
        curLen->data<std::int32_t>()[0] = static_cast<std::int32_t>(L + i - 1);
        const auto out = models.decode->prediction(decodeInput, *state);
        const auto arrays = outputs(*out, {"logits", "align_attn"}, "decode outputs missing");
        // Ends the loop without another draw, so at most maxSteps tokens are sampled.
        if (i == maxSteps) break;
        const auto raw = checkedValues(*arrays[0], "decode", "logits", 2 * kVocab);
        combineGuidance(raw, cfgWeight, logits);
        // The fed token has added a column, so the row is now L + i wide.
        const auto attention = checkedValues(*arrays[1], "decode", "align_attn", 2048 + L + i);
        const std::vector<std::vector<float>> rows{decodeAlignRow(attention, L + i)};
        analyzer.step(logits, rows, token);
        generated.push_back(
            sample(logits, generated, temperature, repetitionPenalty, minP, topP, rng, scratch));
    }
    result.decodeSeconds = secondsSince(decodeStart);
    result.generatedTokenCount = static_cast<std::int64_t>(generated.size()) - 1;
    const auto p = static_cast<std::int64_t>(voice.promptTokens.size());
    if (speech.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    // Prompt and speech tokens share one fixed flow input: with 150 prompt tokens, 350 speech
    // tokens fit and 351 fail. A loop that ran to its limit without a stop token is also caught
    // here when its speech is too long.
    if (p + static_cast<std::int64_t>(speech.size()) > C::flowTokenBucket)
        throw ChatterboxError::generationTooLong(static_cast<std::int64_t>(speech.size()),
                                                 C::flowTokenBucket - p);
    result.speechTokenCount = static_cast<std::int64_t>(speech.size());

    // Stage 5: flow.
    const ChatterboxStages::Buckets buckets{C::flowTokenBucket, C::melFrameBucket};
    const auto flowStart = Clock::now();
    // Continues the generator the sampler used, so the noise depends on how many tokens were
    // drawn. The flow has to run before the vocoder for a seed to give the same samples.
    const auto mel = ChatterboxStages::runFlow(*models.flow, voice, speech, buckets, rng);
    result.flowSeconds = secondsSince(flowStart);

    // Stage 6: vocoder.
    const auto vocoderStart = Clock::now();
    // Each speech token stands for two mel frames, and 350 tokens come out as 350 × 960 samples.
    result.samples =
        ChatterboxStages::runVocoder(*models.vocoder, *mel, p, 2 * result.speechTokenCount, buckets, rng);
    result.vocoderSeconds = secondsSince(vocoderStart);
    return result;
}

}  // namespace aurelon
