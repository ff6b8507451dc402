/*
 * Runs a sequence of token ids through the seven stages and returns the audio with its ids,
 * durations and timings. Six stages are model predictions; alignment runs on the CPU in between.
 * Each stage's output is converted to the element type that the next one is given, and large
 * arrays are released once used. Pause spans act twice: on the durations before alignment and on
 * the F0 and N curves after prosody. Stop requests are checked between stages, and errors carry
 * the name of the stage that raised them.
 */
#include "aurelon/tts/kokoro/pipeline/KokoroAneSynthesizer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aurelon/tts/kokoro/KokoroAneConstants.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneArrays.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStore.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Alignment.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace cm = platform::coreml;
using platform::dispatch::CancellationError;
using platform::dispatch::checkCancellation;
using Array = KokoroAneArrays::Array;
using Inputs = std::map<std::string, Array>;

namespace {

constexpr std::size_t kStyleWidth = 128;
constexpr std::int32_t kMaxDuration = 2000;

// For 2.5 s this gives 2 × 1,000 plus 500,000,000 ns / 1,000,000, which is 2,500 ms.
double millisecondsBetween(platform::dispatch::Clock::TimePoint start, platform::dispatch::Clock::TimePoint end) {
    const auto elapsed = end - start;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    // Whole seconds × 1,000 plus the remainder in milliseconds.
    return static_cast<double>(seconds.count()) * 1000.0 + static_cast<double>(rest.count()) / 1e6;
}

// What the predictions of one run share. It refers to the caller's store and clock without owning
// them, so it must not outlive the synthesize() call that creates it.
struct Chain {
    KokoroAneModelStore& store;
    std::stop_token stop;
    platform::dispatch::Clock& clock;

    // Runs one prediction; `timing` gets the prediction's own time.
    std::shared_ptr<cm::MLFeatureProvider> predict(KokoroAneStage stage, const KokoroAneModelStore::Model& model,
                                                   const Inputs& inputs, double& timing) const {
        std::map<std::string, cm::MLFeatureValue> features;
        for (const auto& [name, array] : inputs) features.emplace(name, cm::MLFeatureValue(array));
        const cm::MLDictionaryFeatureProvider provider(std::move(features));
        // The clock starts after the inputs are packed, so packing is not counted. If the
        // prediction throws, `timing` keeps its previous value.
        const auto start = clock.now();
        std::shared_ptr<cm::MLFeatureProvider> output;
        try {
            output = model->prediction(provider, cm::MLPredictionOptions());
        } catch (const CancellationError&) {
            // Handled ahead of the catch-all, which would wrap a cancellation as a failed
            // prediction whenever this run's own stop token is not set.
            throw CancellationError();
        } catch (...) {
            // A prediction cut short by the stop request ends as the cancellation it is.
            if (stop.stop_requested()) throw CancellationError();
            // Carries the original exception along as the cause, together with the stage's name.
            throw KokoroAneError::predictionFailed(std::string(stage.rawValue()), std::current_exception());
        }
        timing = millisecondsBetween(start, clock.now());
        return output;
    }

    KokoroAneModelStore::Model model(KokoroAneStage stage) const { return store.model(stage); }
};

// Fetches a named output that must be an array. An absent output and one of another kind raise the
// same error, naming the stage and the key, so callers can dereference the result.
Array outputArray(const cm::MLFeatureProvider& provider, const std::string& key, KokoroAneStage stage) {
    const auto value = provider.featureValue(key);
    if (!value || !value->multiArrayValue())
        throw KokoroAneError::unexpectedOutputShape(std::string(stage.rawValue()), "MLMultiArray for '" + key + "'",
                                                    "nil");
    return value->multiArrayValue();
}

// Gives a stage output in half precision with its shape kept, as input for a later stage.
Array rebuild16(const cm::MLFeatureProvider& provider, const std::string& key, KokoroAneStage stage) {
    const Array output = outputArray(provider, key, stage);
    return KokoroAneArrays::float16Array(output->shape(), *output);
}

// The single-precision counterpart, used for the vocoder output that feeds the tail.
Array rebuild32(const cm::MLFeatureProvider& provider, const std::string& key, KokoroAneStage stage) {
    const Array output = outputArray(provider, key, stage);
    return KokoroAneArrays::float32Array(output->shape(), *output);
}

// Frames per token: every value finite, rounded half away from zero, clamped to 1 ... 2,000.
std::vector<std::int32_t> predictedDurations(const std::vector<float>& values) {
    // All values are checked before any is converted. Clamping would turn an infinity into an
    // ordinary duration, and a NaN would pass through the clamp into an integer cast with no
    // defined result.
    for (const float value : values)
        if (!std::isfinite(value)) throw KokoroAneError::nonFiniteModelOutput("postAlbert", "duration");
    std::vector<std::int32_t> durations;
    durations.reserve(values.size());
    for (const float value : values) {
        // So 2.5 becomes 3, 0.2 rounds to 0 and is raised to 1, and 5,000 is cut to 2,000.
        // Clamping while still in float keeps the cast within the integer's range.
        const float rounded = std::round(value);
        durations.push_back(static_cast<std::int32_t>(std::clamp(rounded, 1.0f, static_cast<float>(kMaxDuration))));
    }
    return durations;
}

// PostAlbert takes the speed as a half-precision value: above 65504 it becomes infinity and below the
// smallest half (2^-24) it becomes 0, so the model divides by infinity or by zero and its durations
// come back collapsed to one frame or non-finite, which would then read as a runtime fault.
void checkSpeed(float speed) {
    if (KokoroAneConstants::speedFitsHalfPrecision(speed)) return;
    char buffer[32];
    // Writes the shortest digits that read back as the same float, independent of locale; 32
    // characters are ample for that.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, speed).ptr;
    throw KokoroAneError::inputProcessingFailed(
        "Speed must be a finite number from 2^-24 to 65504 (the half-precision range), got " +
        std::string(buffer, end));
}

}  // namespace

KokoroAneSynthesisResult KokoroAneSynthesizer::synthesize(std::span<const std::int32_t> inputIds,
                                                          std::span<const float> styleS,
                                                          std::span<const float> styleTimbre, float speed,
                                                          KokoroAneModelStore& store, std::stop_token stop,
                                                          platform::dispatch::Clock* clock) {
    // The form without pauses is the same run with an empty span list.
    return synthesize(inputIds, styleS, styleTimbre, speed, {}, store, std::move(stop), clock);
}

KokoroAneSynthesisResult KokoroAneSynthesizer::synthesize(std::span<const std::int32_t> inputIds,
                                                          std::span<const float> styleS,
                                                          std::span<const float> styleTimbre, float speed,
                                                          std::span<const KokoroAnePauses::Span> pauses,
                                                          KokoroAneModelStore& store, std::stop_token stop,
                                                          platform::dispatch::Clock* clock) {
    // Arguments are checked before any model is asked for, and before the stop token, so a bad
    // argument is reported even if a stop was already requested.
    if (styleS.size() != kStyleWidth)
        throw KokoroAneError::invalidVoicePack("style_s must be length 128, got " + std::to_string(styleS.size()));
    if (styleTimbre.size() != kStyleWidth)
        throw KokoroAneError::invalidVoicePack("style_timbre must be length 128, got " +
                                               std::to_string(styleTimbre.size()));
    checkSpeed(speed);
    checkCancellation(stop);
    // A null clock means the shared system clock; passing one lets the caller control the measured
    // times.
    Chain chain{store, stop, clock ? *clock : platform::dispatch::SystemClock::shared()};
    KokoroAneStageTimings timings;

    const auto tokens = static_cast<std::int64_t>(inputIds.size());
    const std::vector<std::int64_t> idShape{1, tokens};
    const std::vector<std::int64_t> styleShape{1, static_cast<std::int64_t>(kStyleWidth)};
    const std::vector<std::int64_t> scalarShape{1};
    // The attention mask: all ones, because the ids are passed at their own length without
    // padding.
    const std::vector<std::int32_t> ones(inputIds.size(), 1);
    const float speedValue[] = {speed};
    const Array ids = KokoroAneArrays::int32Array(idShape, inputIds);
    const Array mask = KokoroAneArrays::int32Array(idShape, ones);
    const Array styleS16 = KokoroAneArrays::float16Array(styleShape, styleS);
    // The timbre is needed in two precisions: the noise stage takes it as float32, the vocoder as
    // float16.
    const Array timbre32 = KokoroAneArrays::float32Array(styleShape, styleTimbre);
    const Array timbre16 = KokoroAneArrays::float16Array(styleShape, styleTimbre);
    const Array speed16 = KokoroAneArrays::float16Array(scalarShape, speedValue);

    // Albert.
    Array bertDur;
    {
        const auto out = chain.predict(KokoroAneStage::albert, chain.model(KokoroAneStage::albert),
                                       {{"input_ids", ids}, {"attention_mask", mask}}, timings.albert);
        bertDur = rebuild16(*out, "bert_dur", KokoroAneStage::albert);
    }
    // A stop that arrives while a stage runs without interrupting it takes effect here, before the
    // next stage starts.
    checkCancellation(stop);

    // PostAlbert: durations, then the pauses, then the frame cap.
    std::vector<std::int32_t> durations;
    std::vector<HalfOpenRange> pauseFrames;
    Array d, tEn;
    {
        const auto out = chain.predict(KokoroAneStage::postAlbert, chain.model(KokoroAneStage::postAlbert),
                                       {{"bert_dur", bertDur},
                                        {"input_ids", ids},
                                        {"style_s", styleS16},
                                        {"speed", speed16},
                                        {"attention_mask", mask}},
                                       timings.postAlbert);
        const std::vector<float> values =
            KokoroAneArrays::readFloats(*outputArray(*out, "duration", KokoroAneStage::postAlbert));
        // Rounding and clamping come before the pauses, so the pause targets are met in whole
        // frames and are not themselves limited to the per-token maximum.
        durations = predictedDurations(values);
        // The pauses address durations by token; a table of another length would place them wrong.
        if (static_cast<std::int64_t>(durations.size()) != tokens)
            throw KokoroAneError::unexpectedOutputShape("postAlbert", std::to_string(tokens) + " values for 'duration'",
                                                        std::to_string(durations.size()));
        // Changes `durations` in place and returns the frame ranges to silence, counted in the
        // changed durations. From here on, only the adjusted values are used.
        pauseFrames = KokoroAnePauses::apply(pauses, durations);
        // Summed after the pauses, since these can push a sequence over the cap that the model's
        // own durations would have met. The sum is 64-bit so that many long tokens cannot overflow
        // it, and failing here spares the later stages.
        std::int64_t frames = 0;
        for (const std::int32_t duration : durations) frames += duration;
        if (frames > KokoroAneConstants::maxAcousticFrames)
            throw KokoroAneError::acousticFramesExceedCap(frames, KokoroAneConstants::maxAcousticFrames);
        d = rebuild16(*out, "d", KokoroAneStage::postAlbert);
        tEn = rebuild16(*out, "t_en", KokoroAneStage::postAlbert);
    }
    checkCancellation(stop);
    // The count is needed again for the vocoder and the result, and the one above ended with its
    // block.
    std::int64_t frames = 0;
    for (const std::int32_t duration : durations) frames += duration;

    // Alignment on the CPU.
    Array en, asr;
    {
        const auto start = chain.clock.now();
        // Uses the adjusted durations, so the lengthened pauses are part of what the later stages
        // see. One output, en, goes to prosody; the other, asr, waits for the vocoder. The time is
        // taken by hand, as no prediction is involved.
        auto expanded = KokoroAneV3Alignment::expand(*d, *tEn, durations);
        timings.alignment = millisecondsBetween(start, chain.clock.now());
        en = std::move(expanded.first);
        asr = std::move(expanded.second);
        // Drops the references to the token-level arrays now, so that they need not stay in memory
        // for the remaining stages.
        d.reset();
        tEn.reset();
    }
    checkCancellation(stop);

    // Prosody: F0 and N, silenced over the pause frames.
    Array f0, n;
    {
        const auto out = chain.predict(KokoroAneStage::prosody, chain.model(KokoroAneStage::prosody),
                                       {{"en", en}, {"style_s", styleS16}}, timings.prosody);
        f0 = outputArray(*out, "F0", KokoroAneStage::prosody);
        n = outputArray(*out, "N", KokoroAneStage::prosody);
        en.reset();
        // Without pause frames the curves stay as the model returned them. Otherwise they are read
        // out, silenced and rebuilt in their old shapes. silence() must get the same adjusted
        // durations that the ranges were counted in, and it throws if the curves do not fit them.
        if (!pauseFrames.empty()) {
            std::vector<float> f0Values = KokoroAneArrays::readFloats(*f0);
            std::vector<float> nValues = KokoroAneArrays::readFloats(*n);
            KokoroAnePauses::silence(f0Values, nValues, pauseFrames, durations);
            f0 = KokoroAneArrays::float32Array(f0->shape(), f0Values);
            n = KokoroAneArrays::float32Array(n->shape(), nValues);
        }
    }
    checkCancellation(stop);
    // Made after the silencing, so the noise stage and the vocoder both work from the silenced
    // curve.
    const Array f0Curve32 = KokoroAneArrays::float32Array(f0->shape(), *f0);

    // Noise.
    Array source0, source1;
    {
        const auto out = chain.predict(KokoroAneStage::noise, chain.model(KokoroAneStage::noise),
                                       {{"F0_curve", f0Curve32}, {"style_timbre", timbre32}}, timings.noise);
        // Checked before the two conversions, so a stopped run does not spend time on them.
        checkCancellation(stop);
        source0 = rebuild16(*out, "x_source_0", KokoroAneStage::noise);
        source1 = rebuild16(*out, "x_source_1", KokoroAneStage::noise);
    }
    // The vocoder takes both curves in half precision; once converted, the originals are let go.
    const Array f0Curve16 = KokoroAneArrays::float16Array(f0->shape(), *f0);
    const Array n16 = KokoroAneArrays::float16Array(n->shape(), *n);
    f0.reset();
    n.reset();

    // Vocoder: the time to obtain the model (the float32 one may load now) counts with its prediction.
    Array xPre;
    {
        const auto requested = chain.clock.now();
        // The store picks the model by the frame count, pauses included, and gets the stop token
        // because obtaining the model may take a while.
        const auto vocoder = store.vocoderModel(static_cast<int>(frames), stop);
        const double acquisition = millisecondsBetween(requested, chain.clock.now());
        const auto out = chain.predict(KokoroAneStage::vocoder, vocoder,
                                       {{"asr", asr},
                                        {"F0_curve", f0Curve16},
                                        {"N_pred", n16},
                                        {"x_source_0", source0},
                                        {"x_source_1", source1},
                                        {"style_timbre", timbre16}},
                                       timings.vocoder);
        // Added only now because predict() assigns the timing; an earlier value would be
        // overwritten.
        timings.vocoder += acquisition;
        checkCancellation(stop);
        xPre = rebuild32(*out, "x_pre", KokoroAneStage::vocoder);
    }

    // Tail.
    std::vector<float> samples;
    {
        const auto out = chain.predict(KokoroAneStage::tail, chain.model(KokoroAneStage::tail), {{"x_pre", xPre}},
                                       timings.tail);
        // No stop check follows: once the tail has returned, the finished audio is handed over
        // even if a stop came in meanwhile.
        samples = KokoroAneArrays::readFloats(*outputArray(*out, "audio", KokoroAneStage::tail));
    }

    // The ids are copied out of the caller's span, so the result does not depend on it. Both texts
    // are left empty, and the last argument says that the fast vocoder was not used.
    return KokoroAneSynthesisResult(std::move(samples), KokoroAneConstants::sampleRate, static_cast<int>(tokens),
                                    static_cast<int>(frames), timings,
                                    std::vector<std::int32_t>(inputIds.begin(), inputIds.end()), std::move(durations),
                                    std::nullopt, "", false);
}

}  // namespace aurelon
