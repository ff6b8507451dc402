/*
 * Holds the arithmetic on finished synthesis results: total time, audio length, trimming of a
 * quiet start and joining of several results. Trimming and joining build new results and leave
 * their inputs alone. Both keep samples, frame count and durations in step, because trimming
 * relies on a whole number of samples per frame to find where a frame starts.
 */
#include "aurelon/tts/kokoro/pipeline/KokoroAneSynthesisResult.h"

#include <algorithm>
#include <cmath>

#include "aurelon/tts/kokoro/KokoroAneConstants.h"

namespace aurelon {

// The fields are listed by hand here and again in concatenating(), so a new timing has to be added
// in both places; the defaulted equality picks it up by itself.
double KokoroAneStageTimings::totalMs() const {
    return albert + postAlbert + alignment + prosody + noise + vocoder + tail + nativeSource + decoder +
           generator;
}

// The initializers follow the order in which the members are declared, which puts timings after
// the texts although it is the fifth parameter. Inside them the names in parentheses mean the
// parameters, so the moves take from those.
KokoroAneSynthesisResult::KokoroAneSynthesisResult(std::vector<float> samples, int sampleRate,
                                                   int encoderTokens, int acousticFrames,
                                                   KokoroAneStageTimings timings,
                                                   std::vector<std::int32_t> inputIds,
                                                   std::vector<std::int32_t> predictedDurations,
                                                   std::optional<std::string> normalizedText,
                                                   std::string phonemes, bool usedFastVocoder)
    : samples(std::move(samples)),
      sampleRate(sampleRate),
      encoderTokens(encoderTokens),
      acousticFrames(acousticFrames),
      inputIds(std::move(inputIds)),
      predictedDurations(std::move(predictedDurations)),
      normalizedText(std::move(normalizedText)),
      phonemes(std::move(phonemes)),
      timings(timings),
      usedFastVocoder(usedFastVocoder) {}

double KokoroAneSynthesisResult::durationSeconds() const {
    return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
}

KokoroAneSynthesisResult KokoroAneSynthesisResult::droppingLeadingSilence(float threshold,
                                                                          float burstCeiling) const {
    // The frame count is tested first because the remainder after it would otherwise divide by
    // zero. The same order guards front() against an empty duration list.
    if (acousticFrames <= 0 || samples.size() % static_cast<std::size_t>(acousticFrames) != 0 ||
        predictedDurations.empty() || predictedDurations.front() <= 0)
        return *this;
    const std::size_t frameLength = samples.size() / static_cast<std::size_t>(acousticFrames);
    if (frameLength == 0) return *this;  // no audio: nothing is quiet
    // The first duration may exceed the frames present: 9 against 3 frames walks only 3.
    const int limit = std::min(acousticFrames, predictedDurations.front());

    const auto level = [&](int frame) {
        const float* start = samples.data() + static_cast<std::size_t>(frame) * frameLength;
        float sum = 0;
        for (std::size_t i = 0; i < frameLength; ++i) sum += start[i] * start[i];
        return std::sqrt(sum / static_cast<float>(frameLength));
    };
    const auto quiet = [&](int frame) { return level(frame) < threshold; };  // a NaN level is not quiet

    int k = 0;
    // With a threshold of 0.001 and a ceiling of 0.01, levels 0.005, 0.0005, 0.0005, 0.5 go like
    // this: frame 0 is not quiet but is under the ceiling and frame 1 is quiet, so k becomes 1,
    // then 2 and 3, and the loud frame ends the walk. The burst rule needs a limit of at least 2,
    // which also keeps quiet(1) inside the walked frames.
    while (k < limit) {
        if (quiet(k)) {
            ++k;
        } else if (k == 0 && limit >= 2 && level(0) < burstCeiling && quiet(1)) {
            k = 1;  // a short burst before silence goes with it
        } else {
            break;
        }
    }
    if (k == 0) return *this;

    KokoroAneSynthesisResult trimmed = *this;
    trimmed.samples.erase(
        trimmed.samples.begin(),
        trimmed.samples.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(k) * frameLength));
    trimmed.acousticFrames -= k;
    // Cannot go below 0, as k stops at the first duration; a first token that was quiet throughout
    // keeps its entry with 0 frames, so durations still line up with the ids.
    trimmed.predictedDurations.front() -= k;
    return trimmed;
}

KokoroAneSynthesisResult KokoroAneSynthesisResult::concatenating(
    std::span<const KokoroAneSynthesisResult> results) {
    // The fast-vocoder flag starts true when there is at least one result, so that the AND in the
    // loop below can only clear it; with no results it is false from the start.
    KokoroAneSynthesisResult joined(
        {}, results.empty() ? KokoroAneConstants::sampleRate : results.front().sampleRate, 0, 0, {}, {}, {},
        std::nullopt, {}, !results.empty());
    // Sizes are added up first so that each vector is allocated once before the appending loop.
    std::size_t sampleCount = 0;
    std::size_t idCount = 0;
    std::size_t durationCount = 0;
    for (const auto& result : results) {
        sampleCount += result.samples.size();
        idCount += result.inputIds.size();
        durationCount += result.predictedDurations.size();
    }
    joined.samples.reserve(sampleCount);
    joined.inputIds.reserve(idCount);
    joined.predictedDurations.reserve(durationCount);
    KokoroAneStageTimings& t = joined.timings;
    for (const auto& result : results) {
        joined.samples.insert(joined.samples.end(), result.samples.begin(), result.samples.end());
        joined.inputIds.insert(joined.inputIds.end(), result.inputIds.begin(), result.inputIds.end());
        joined.predictedDurations.insert(joined.predictedDurations.end(), result.predictedDurations.begin(),
                                         result.predictedDurations.end());
        joined.encoderTokens += result.encoderTokens;
        joined.acousticFrames += result.acousticFrames;
        const KokoroAneStageTimings& r = result.timings;
        t.albert += r.albert;
        t.postAlbert += r.postAlbert;
        t.alignment += r.alignment;
        t.prosody += r.prosody;
        t.noise += r.noise;
        t.vocoder += r.vocoder;
        t.tail += r.tail;
        t.nativeSource += r.nativeSource;
        t.decoder += r.decoder;
        t.generator += r.generator;
        joined.usedFastVocoder = joined.usedFastVocoder && result.usedFastVocoder;
    }
    return joined;
}

}  // namespace aurelon
