#include "aurelon/tts/vesktts/VeskTtsSynthesizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>

#include "aurelon/tts/shared/NoiseAhead.h"
#include "aurelon/tts/styletts2/StyleTTS2NoiseSource.h"
#include "aurelon/tts/vesktts/VeskTtsConstants.h"
#include "aurelon/tts/vesktts/VeskTtsError.h"
#include "aurelon/tts/vesktts/VeskTtsMelExtractor.h"
#include "aurelon/tts/vesktts/VeskTtsModelStore.h"
#include "aurelon/tts/vesktts/VeskTtsSolver.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLFeatureValue.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/DecimalText.h"

namespace aurelon {

namespace {

namespace C = VeskTtsConstants;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

constexpr auto kFloat32 = static_cast<std::int32_t>(MLMultiArrayDataType::float32);
constexpr auto kInt32 = static_cast<std::int32_t>(MLMultiArrayDataType::int32);
// ln(1e-7) as a single-precision value: the mel of silence, which pads the vocoder input.
constexpr float kSilentMel = -16.118095f;

std::string listText(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t k = 0; k < values.size(); ++k) text += (k ? ", " : "") + std::to_string(values[k]);
    return text + "]";
}

ArrayPtr output(const platform::coreml::MLFeatureProvider& provider, const std::string& name,
                const std::string& stage, const std::string& missing) {
    const auto value = provider.featureValue(name);
    if (!value || !value->multiArrayValue()) throw VeskTtsError::inferenceFailed(stage, missing);
    return value->multiArrayValue();
}

// What a prompt gives a pass: its loudness and the mel of it at the target loudness.
struct PromptAnalysis {
    float rms = 0.0f;
    bool raised = false;
    std::vector<float> mel;
};

}  // namespace

// The analyses of the last few prompts seen and the prompts themselves, compared bit for bit, the
// most recently used first: a text of up to three spans in a voice leaves the voice's clip kept for
// the next text in that voice.
struct VeskTtsSynthesizer::PromptMels {
    static constexpr std::size_t kKept = 3;
    struct Entry {
        std::vector<float> prompt;
        std::shared_ptr<const PromptAnalysis> analysis;
    };
    std::mutex mutex;
    std::vector<Entry> entries;

    template <class Analyse>
    std::shared_ptr<const PromptAnalysis> of(std::span<const float> audio, const Analyse& analyse) {
        {
            const std::lock_guard lock(mutex);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const Entry& entry = entries[i];
                if (entry.prompt.size() == audio.size() &&
                    std::memcmp(entry.prompt.data(), audio.data(), audio.size() * sizeof(float)) == 0) {
                    std::rotate(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i),
                                entries.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                    return entries.front().analysis;
                }
            }
        }
        auto made = std::make_shared<const PromptAnalysis>(analyse());
        Entry entry{std::vector<float>(audio.begin(), audio.end()), made};
        const std::lock_guard lock(mutex);
        if (entries.size() == kKept) entries.pop_back();
        entries.insert(entries.begin(), std::move(entry));
        return made;
    }
};

// The models' input arrays of passes done, kept for later passes: a pass writes its own part of each
// and zeroes only what an earlier pass left beyond it, rather than allocating and zero-filling four
// arrays of 1,024 frames every time. One set per pass running at once.
struct VeskTtsSynthesizer::InputSets {
    static constexpr std::size_t kKept = 4;
    struct Set {
        ArrayPtr tokens, tokenMask, textCondition, speechCondition, frameMask, guidance, time, state;
        // The vocoder inputs by bucket; every element is written by each pass.
        std::map<std::int64_t, ArrayPtr> mels;
        // Elements of the conditions and the state from the start that may hold other than zero.
        std::int64_t textWritten = 0, speechWritten = 0, stateWritten = 0;
    };
    std::mutex mutex;
    std::vector<std::unique_ptr<Set>> free;

    std::unique_ptr<Set> take() {
        {
            const std::lock_guard lock(mutex);
            if (!free.empty()) {
                auto set = std::move(free.back());
                free.pop_back();
                return set;
            }
        }
        auto set = std::make_unique<Set>();
        const std::vector<std::int64_t> stateShape{1, C::maxFrames, C::featDim};
        set->tokens = makeArray({1, C::maxTokens}, kInt32);
        set->tokenMask = makeArray({1, C::maxTokens}, kFloat32);
        set->textCondition = makeArray(stateShape, kFloat32);
        set->speechCondition = makeArray(stateShape, kFloat32);
        set->frameMask = makeArray({1, C::maxFrames}, kFloat32);
        set->guidance = makeArray({1}, kFloat32);
        set->time = makeArray({1}, kFloat32);
        set->state = makeArray(stateShape, kFloat32);
        return set;
    }
    void give(std::unique_ptr<Set> set) {
        const std::lock_guard lock(mutex);
        if (free.size() < kKept) free.push_back(std::move(set));
    }
};

namespace {

// Zeroes what an earlier pass left from `end` on; the pass then writes only before `end`.
void clearFrom(float* values, std::int64_t end, std::int64_t& written) {
    if (written > end) std::fill(values + end, values + written, 0.0f);
    written = end;
}

// Values [offset, offset + n) of the start noise of a source at `state`: value i takes the
// generator's steps 2i + 1 and 2i + 2.
void fillStartNoise(std::uint64_t state, std::size_t offset, std::span<float> values) {
    constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;
    StyleTTS2NoiseSource source(state);
    source.state = state + 2 * static_cast<std::uint64_t>(offset) * kGamma;
    source.fill(values);
}

}  // namespace

VeskTtsSynthesizer::VeskTtsSynthesizer(std::shared_ptr<VeskTtsModelStore> store)
    : logger_("VeskTtsSynthesizer"),
      store_(std::move(store)),
      promptMels_(std::make_shared<PromptMels>()),
      noiseAhead_(std::make_shared<NoiseAhead>(&fillStartNoise)),
      inputSets_(std::make_shared<InputSets>()) {}

ArrayPtr VeskTtsSynthesizer::makeArray(const std::vector<std::int64_t>& shape, std::int32_t dataType) {
    try {
        return MLMultiArray::create(shape, static_cast<MLMultiArrayDataType>(dataType));
    } catch (const std::exception& error) {
        throw VeskTtsError::inferenceFailed("allocation", error.what());
    }
}

std::shared_ptr<platform::coreml::MLFeatureProvider> VeskTtsSynthesizer::predict(
    const std::string& stage, const platform::coreml::MLModel& model,
    const std::map<std::string, MLFeatureValue>& inputs) {
    try {
        const platform::coreml::MLDictionaryFeatureProvider provider(inputs);
        return model.prediction(provider);
    } catch (const std::exception& error) {
        throw VeskTtsError::inferenceFailed(stage, error.what());
    }
}

namespace {

// The first row of an output and the distance between rows, after the checks of copyRows.
struct Rows {
    const float* first;
    std::int64_t stride;
};

Rows checkedRows(const MLMultiArray& from, std::int64_t rowCount, std::int64_t rowLength, const std::string& stage) {
    const auto& shape = from.shape();
    const auto& strides = from.strides();
    const std::size_t rank = shape.size();
    const bool fits = from.dataType() == MLMultiArrayDataType::float32 && rank >= 2 && strides[rank - 1] == 1 &&
                      shape[rank - 1] >= rowLength && shape[rank - 2] >= rowCount;
    if (!fits)
        throw VeskTtsError::inferenceFailed(
            stage, "unexpected output layout: shape " + listText(shape) + " strides " + listText(strides) +
                       " dtype " + std::to_string(static_cast<std::int32_t>(from.dataType())) + " for " +
                       std::to_string(rowCount) + "\u00D7" + std::to_string(rowLength) + " read");
    return {from.data<float>(), strides[rank - 2]};
}

}  // namespace

void VeskTtsSynthesizer::copyRows(const MLMultiArray& from, float* into, std::int64_t rowCount,
                                  std::int64_t rowLength, const std::string& stage) {
    const Rows rows = checkedRows(from, rowCount, rowLength, stage);
    for (std::int64_t i = 0; i < rowCount; ++i)
        std::copy_n(rows.first + i * rows.stride, rowLength, into + i * rowLength);
}

VeskTtsSynthesisResult VeskTtsSynthesizer::synthesize(std::span<const std::int32_t> promptTokenIds,
                                                      std::span<const std::int32_t> textTokenIds,
                                                      std::span<const float> promptAudio24k, float speed,
                                                      std::uint64_t seed,
                                                      std::optional<std::uint64_t> nextSeed) const {
    // 1. Inputs.
    if (promptTokenIds.empty()) throw VeskTtsError::tokenizerFailed("prompt produced no tokens");
    if (textTokenIds.empty()) throw VeskTtsError::tokenizerFailed("text produced no tokens");
    if (promptAudio24k.empty()) throw VeskTtsError::invalidPromptAudio("no samples");
    if (!(speed > 0.0f))
        throw VeskTtsError::invalidPromptAudio("speed must be > 0 (got " +
                                               platform::foundation::shortestFloatDecimal(speed) + ")");
    store_->requireKnownIds(promptTokenIds, "prompt");
    store_->requireKnownIds(textTokenIds, "text");

    // 2. Only the first five seconds condition the model.
    const std::span<const float> prompt =
        promptAudio24k.first(std::min<std::size_t>(promptAudio24k.size(), C::maxPromptSamples));

    constexpr std::int64_t D = C::featDim;
    const std::uint64_t noiseState = StyleTTS2NoiseSource(seed).state;

    // 3–4. Loudness and mel of the prompt; those of the last prompts are kept, as the passes of one
    // span and the first spans of texts read in one voice share them.
    const std::shared_ptr<const PromptAnalysis> analysis = promptMels_->of(prompt, [&] {
        // A quiet prompt is raised to the target, and the output returns to its level.
        double sumSquares = 0.0;
        bool finite = true;
        for (const float s : prompt) {
            finite = finite && std::isfinite(s);
            sumSquares += static_cast<double>(s) * s;
        }
        if (!finite) throw VeskTtsError::invalidPromptAudio("prompt audio holds non-finite samples");
        const auto meanSquare = static_cast<float>(sumSquares / static_cast<double>(prompt.size()));
        if (!(meanSquare > 0.0f)) throw VeskTtsError::invalidPromptAudio("prompt audio is silent");
        PromptAnalysis made;
        made.rms = std::sqrt(meanSquare);
        made.raised = made.rms < C::targetRms;
        // Only a raised prompt is copied: the mel of one at its own level reads it where it is.
        if (made.raised) {
            std::vector<float> scaled(prompt.begin(), prompt.end());
            const float gain = C::targetRms / made.rms;
            for (float& s : scaled) s *= gain;
            made.mel = VeskTtsMelExtractor().extract(scaled);
        } else {
            made.mel = VeskTtsMelExtractor().extract(prompt);
        }
        // Finite samples loud enough for their spectrum to pass the float range give a mel that is
        // infinite or not a number, which the models would turn into noise reported as speech.
        if (!std::all_of(made.mel.begin(), made.mel.end(), [](float v) { return std::isfinite(v); }))
            throw VeskTtsError::invalidPromptAudio("prompt audio is too loud for its mel spectrogram");
        return made;
    });
    const float rms = analysis->rms;
    const bool raised = analysis->raised;
    const std::vector<float>& promptMel = analysis->mel;
    const auto P = static_cast<std::int64_t>(promptMel.size() / C::nMels);
    if (P == 0) throw VeskTtsError::invalidPromptAudio("prompt too short for one mel frame");

    // 5. Tokens.
    const auto Q = static_cast<std::int64_t>(promptTokenIds.size());
    const auto T = static_cast<std::int64_t>(textTokenIds.size());
    const std::int64_t N = Q + T;
    if (N > C::maxTokens - 1)
        throw VeskTtsError::inputTooLong("prompt + text tokens " + std::to_string(N) + " + pad slot > " +
                                         std::to_string(C::maxTokens));

    // 6. Duration and bucket.
    const std::int64_t F = VeskTtsSolver::featuresLength(P, Q, T, static_cast<double>(speed));
    const std::int64_t G = F - P;
    if (F > C::maxFrames)
        throw VeskTtsError::inputTooLong("features length " + std::to_string(F) + " > " +
                                         std::to_string(C::maxFrames) +
                                         " frames (shorter text or shorter prompt required)");
    if (G <= 1)
        throw VeskTtsError::tokenizerFailed("estimated only " + std::to_string(G) +
                                            " generated frames \u2014 text too short");
    std::int64_t B = 0;
    for (const int bucket : C::vocoderBuckets)
        if (bucket >= G) {
            B = bucket;
            break;
        }
    if (B == 0)
        throw VeskTtsError::inputTooLong("generated frames " + std::to_string(G) +
                                         " exceed the largest vocoder bucket (" +
                                         std::to_string(C::vocoderBuckets.back()) + ")");

    // The input arrays, each written whole or past what is zero already.
    struct Lease {
        InputSets& sets;
        std::unique_ptr<InputSets::Set> set;
        ~Lease() { sets.give(std::move(set)); }
    } lease{*inputSets_, inputSets_->take()};
    InputSets::Set& inputs = *lease.set;

    // 7. Text encoder.
    const ArrayPtr& tokens = inputs.tokens;
    const ArrayPtr& tokenMask = inputs.tokenMask;
    {
        std::int32_t* ids = tokens->data<std::int32_t>();
        std::copy(promptTokenIds.begin(), promptTokenIds.end(), ids);
        std::copy(textTokenIds.begin(), textTokenIds.end(), ids + Q);
        std::fill(ids + N, ids + C::maxTokens, 0);
        std::fill(tokenMask->data<float>(), tokenMask->data<float>() + N, 0.0f);
        std::fill(tokenMask->data<float>() + N, tokenMask->data<float>() + C::maxTokens, 1.0f);
    }
    const auto encoder = store_->textEncoder();
    const auto encoded = predict("TextEncoder", *encoder,
                                 {{"tokens", MLFeatureValue(tokens)}, {"padding_mask", MLFeatureValue(tokenMask)}});
    std::vector<float> embeds(static_cast<std::size_t>((N + 1) * D));
    copyRows(*output(*encoded, "token_embeds", "TextEncoder", "no token_embeds"), embeds.data(), N + 1, D,
             "TextEncoder");

    // 8. Conditions.
    const std::vector<std::int32_t> layout = VeskTtsSolver::tokensIndex(N, F);
    const ArrayPtr& textCondition = inputs.textCondition;
    const ArrayPtr& speechCondition = inputs.speechCondition;
    const ArrayPtr& frameMask = inputs.frameMask;
    const ArrayPtr& guidance = inputs.guidance;
    const ArrayPtr& time = inputs.time;
    const ArrayPtr& state = inputs.state;
    {
        float* text = textCondition->data<float>();
        clearFrom(text, F * D, inputs.textWritten);
        for (std::int64_t f = 0; f < F; ++f)
            std::copy_n(embeds.data() + static_cast<std::int64_t>(layout[static_cast<std::size_t>(f)]) * D, D,
                        text + f * D);
        float* speech = speechCondition->data<float>();
        clearFrom(speech, P * D, inputs.speechWritten);
        for (std::int64_t i = 0; i < P * D; ++i) speech[i] = promptMel[static_cast<std::size_t>(i)] * C::featScale;
        std::fill(frameMask->data<float>(), frameMask->data<float>() + F, 0.0f);
        std::fill(frameMask->data<float>() + F, frameMask->data<float>() + C::maxFrames, 1.0f);
        guidance->data<float>()[0] = C::guidanceScale;
    }

    // 9. Start noise, the initial state: what was drawn ahead for this seed, the rest drawn where the
    // decoder reads it. The next seed's is drawn while the decoder runs.
    {
        const auto count = static_cast<std::size_t>(F * D);
        NoiseAhead::Scratch ahead = noiseAhead_->take(noiseState, count);
        float* x0 = state->data<float>();
        clearFrom(x0, F * D, inputs.stateWritten);
        std::copy_n(ahead.values.get(), ahead.drawn, x0);
        fillStartNoise(noiseState, ahead.drawn, std::span(x0 + ahead.drawn, count - ahead.drawn));
        if (nextSeed) noiseAhead_->drawAhead(StyleTTS2NoiseSource(*nextSeed).state, count, std::move(ahead));
    }

    // 10–11. Four Euler steps; the state lives in the decoder's "x" input and is updated in place.
    const std::vector<double> times = VeskTtsSolver::timeSteps(C::numSteps, C::tShift);
    const auto decoder = store_->fmDecoder();
    const std::map<std::string, MLFeatureValue> fixedInputs{
        {"x", MLFeatureValue(state)},
        {"text_condition", MLFeatureValue(textCondition)},
        {"speech_condition", MLFeatureValue(speechCondition)},
        {"guidance_scale", MLFeatureValue(guidance)},
        {"padding_mask", MLFeatureValue(frameMask)},
        {"t", MLFeatureValue(time)}};
    const std::span<float> x(state->data<float>(), static_cast<std::size_t>(F * D));
    for (int k = 0; k < C::numSteps; ++k) {
        const std::string stage = "FmDecoder step " + std::to_string(k);
        const auto tau = static_cast<float>(times[static_cast<std::size_t>(k)]);
        const auto tauNext = static_cast<float>(times[static_cast<std::size_t>(k) + 1]);
        time->data<float>()[0] = tau;
        const auto moved = predict(stage, *decoder, fixedInputs);
        // The velocity is read where the decoder wrote it, row by row unless its rows are packed.
        const Rows velocity = checkedRows(*output(*moved, "v", stage, "no v output"), F, D, stage);
        const bool last = k == C::numSteps - 1;
        if (velocity.stride == D) {
            VeskTtsSolver::anchorEulerUpdate(x, std::span(velocity.first, x.size()), tau, tauNext, last);
        } else {
            for (std::int64_t f = 0; f < F; ++f)
                VeskTtsSolver::anchorEulerUpdate(x.subspan(static_cast<std::size_t>(f * D), D),
                                                 std::span(velocity.first + f * velocity.stride, D), tau, tauNext,
                                                 last);
        }
    }

    // 12. Vocoder input: the generated frames bin-major, × 10 to undo the feature scale.
    ArrayPtr& mel = inputs.mels[B];
    if (!mel) mel = makeArray({1, D, B}, kFloat32);
    {
        float* m = mel->data<float>();
        const float scale = 1.0f / C::featScale;
        // In blocks of frames, whose rows stay in the first-level cache while every bin reads them.
        constexpr std::int64_t kBlock = 16;
        const float* generated = x.data() + P * D;
        for (std::int64_t first = 0; first < G; first += kBlock) {
            const std::int64_t last = std::min(first + kBlock, G);
            for (std::int64_t b = 0; b < D; ++b) {
                float* row = m + b * B;
                for (std::int64_t j = first; j < last; ++j) row[j] = scale * generated[j * D + b];
            }
        }
        for (std::int64_t b = 0; b < D; ++b) std::fill(m + b * B + G, m + (b + 1) * B, kSilentMel);
    }

    // 13. Vocoder.
    const std::string stage = "Vocoder" + std::to_string(B);
    const auto vocoder = store_->vocoder(static_cast<int>(B));
    const auto voiced = predict(stage, *vocoder, {{"mel", MLFeatureValue(mel)}});
    const auto audio = output(*voiced, "audio", stage, "no audio output");
    const std::int64_t L = audio->shape().empty() ? audio->count() : audio->shape().back();
    const std::int64_t n = std::min(L, (G - 1) * C::hop48k);
    VeskTtsSynthesisResult result;
    result.samples.resize(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    // 14. Clipped on the way out, and given the prompt's own loudness back.
    if (n > 0) {
        const float* from = checkedRows(*audio, 1, n, stage).first;
        const float restore = raised ? rms / C::targetRms : 1.0f;
        float* to = result.samples.data();
        for (std::int64_t i = 0; i < n; ++i) to[i] = std::clamp(from[i], -1.0f, 1.0f) * restore;
    }

    if (AppLogger::minimumLevel() <= AppLogger::Level::info)
        logger_.info("VeskTTS synth: prompt " + std::to_string(P) + " frames, generated " + std::to_string(G) +
                 " frames (bucket " + std::to_string(B) + "), " + std::to_string(n) + " samples @48kHz");
    result.sampleRate = C::outputSampleRate;
    result.promptFrames = static_cast<int>(P);
    result.generatedFrames = static_cast<int>(G);
    result.featuresLength = static_cast<int>(F);
    return result;
}

}  // namespace aurelon
