/*
 * Checks segmentation settings, derives the speech and silence thresholds from them, converts
 * segment times to sample positions, and builds the zeroed starting states and the error texts.
 * The nine-value constructor runs validate(), which tests the fields in turn and throws at the
 * first broken rule. Threshold derivation does no checking of its own, so its bounds rely on
 * settings that were validated earlier.
 */
#include "aurelon/vad/VadTypes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "aurelon/shared/DecimalText.h"
#include "aurelon/vad/VadSampleMath.h"

namespace aurelon {

namespace {

[[noreturn]] void reject(const char* field, const std::string& rule, double value) {
    throw std::invalid_argument(std::string("VadSegmentationConfig.") + field + " " + rule + ", got " +
                                shortestDecimal(value));
}

// At least 0 and, at 16 kHz, a sample count that fits 64 bits. Not-a-number fails both.
void requireDuration(const char* field, double seconds) {
    // Written as a negated test because comparisons with not-a-number are false; `seconds < 0`
    // would let it through.
    if (!(seconds >= 0)) reject(field, "must be at least 0", seconds);
    // Infinity passes the test above and is caught here, as is any finite time from about 5.76e14
    // s (2^63 samples) up.
    if (!vad::fitsSampleCount(seconds)) reject(field, "is too long to count in samples", seconds);
}

void requireProbability(const char* field, double value) {
    if (!(value >= 0 && value <= 1)) reject(field, "must lie in [0, 1]", value);
}

}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit,
                                             std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration(minSpeechDuration),
      minSilenceDuration(minSilenceDuration),
      maxSpeechDuration(maxSpeechDuration),
      speechPadding(speechPadding),
      silenceThresholdForSplit(silenceThresholdForSplit),
      negativeThreshold(negativeThreshold),
      negativeThresholdOffset(negativeThresholdOffset),
      minSilenceAtMaxSpeech(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilenceAtMaxSpeech) {
    // Has to come after the members are set, since it reads them and not the parameters.
    validate();
}

void VadSegmentationConfig::validate() const {
    requireDuration("minSpeechDuration", minSpeechDuration);
    requireDuration("minSilenceDuration", minSilenceDuration);
    if (!(maxSpeechDuration > 0)) reject("maxSpeechDuration", "must be greater than 0", maxSpeechDuration);
    // Positive infinity skips the sample count; negative infinity was already refused by the test
    // above.
    if (!std::isinf(maxSpeechDuration) && !vad::fitsSampleCount(maxSpeechDuration))
        reject("maxSpeechDuration", "is too long to count in samples (use infinity for no limit)",
               maxSpeechDuration);
    requireDuration("speechPadding", speechPadding);
    requireProbability("silenceThresholdForSplit", silenceThresholdForSplit);
    if (negativeThreshold) requireProbability("negativeThreshold", *negativeThreshold);
    // No upper limit is needed: however large the offset, the derived thresholds are capped at 1
    // or floored at 0.01.
    if (!(negativeThresholdOffset >= 0))
        reject("negativeThresholdOffset", "must be at least 0", negativeThresholdOffset);
    requireDuration("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech);
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (negativeThreshold) return *negativeThreshold;
    const float difference = baseThreshold - negativeThresholdOffset;
    // Also yields 0.01 when the difference is not a number, as the comparison is then false.
    return difference > 0.01f ? difference : 0.01f;
}

VadThresholds VadThresholds::derive(const VadSegmentationConfig& config, float defaultThreshold) {
    // A given negative threshold puts the default out of play for both values: 0.3 with offset
    // 0.15 gives speech 0.45, while 0.9 gives 1.05, cut to 1. With validated settings speech
    // cannot fall below silence on this branch.
    if (config.negativeThreshold) {
        const float sum = *config.negativeThreshold + config.negativeThresholdOffset;
        return {sum < 1.0f ? sum : 1.0f, *config.negativeThreshold};
    }
    return {defaultThreshold, config.effectiveNegativeThreshold(defaultThreshold)};
}

VadState VadState::initial() {
    // Parentheses ask for a length and a fill value; braces would make a list of two floats.
    return VadState(std::vector<float>(stateLength, 0.0f), std::vector<float>(stateLength, 0.0f),
                    std::vector<float>(contextLength, 0.0f));
}

std::int64_t VadSegment::startSample(int sampleRate) const {
    return vad::samplesAt("VadSegment.startTime", startTime, sampleRate);
}

std::int64_t VadSegment::endSample(int sampleRate) const {
    return vad::samplesAt("VadSegment.endTime", endTime, sampleRate);
}

std::int64_t VadSegment::sampleCount(int sampleRate) const {
    std::int64_t count;
    // Both ends can fit while their difference does not: -5e14 s and 5e14 s at 16 kHz are -8e18
    // and 8e18, which lie 1.6e19 apart. An end before the start gives a negative count, not an
    // error.
    if (__builtin_sub_overflow(endSample(sampleRate), startSample(sampleRate), &count))
        throw std::invalid_argument("VadSegment sample count does not fit a 64-bit integer");
    return count;
}

VadStreamState VadStreamState::initial() {
    return VadStreamState(VadState::initial(), false, std::nullopt, 0);
}

// The base is initialized before the members, so the text is built before detail is moved from.
VadError::VadError(Kind kind, std::string detail)
    : Error(describe(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

std::string VadError::describe(Kind kind, const std::string& detail) {
    switch (kind) {
        case Kind::modelProcessingFailed:
            return "Model processing failed: " + detail;
        case Kind::notInitialized:
            return "VAD system not initialized";
        case Kind::modelLoadingFailed:
            return "Failed to load VAD model";
    }
    // Reached only by a value outside the named kinds, since each of those returns above.
    return detail;
}

}  // namespace aurelon
