/*
 * Builds timeline configurations from settings given in frames or in seconds, and keeps them as
 * whole frame counts. withSeconds turns its four durations into counts through framesForSeconds
 * and hands them to withFrames, which the default factories also go through. The seconds getters
 * and setters store nothing of their own: they work from the frame counts and the current
 * frameDurationSeconds. Speaker count, thresholds and storage limit pass through as given; a
 * duration that yields no 64-bit frame count is refused with an exception.
 */
#include "aurelon/diarizer/timeline/DiarizerTimelineConfig.h"

#include <cmath>

#include "aurelon/diarizer/timeline/DiarizerTimelineError.h"

namespace aurelon {

namespace {

float identity(float probability) {
    return probability;
}

// Clamping keeps the result finite: p = 0 would take the logarithm of 0, and p = 1 would divide by
// 0. The output therefore stays within about -13.8 to 13.8, with 0.5 giving 0. A NaN fails both
// comparisons and passes through as NaN.
float logit(float probability) {
    constexpr float lowest = 1e-6f;
    constexpr float highest = 0.999999f;
    const float p = probability <= lowest ? lowest : (probability > highest ? highest : probability);
    return std::log(p / (1.0f - p));
}

}  // namespace

ActivityFunction evaluationFunction(DiarizerActivityType type) {
    return type == DiarizerActivityType::logits ? &logit : &identity;
}

std::int64_t framesForSeconds(float seconds, float frameDurationSeconds) {
    // With 0.08 s frames, 0.1 s gives 1.25 and becomes 1 frame, while a negative duration gives a
    // negative count. A zero frame duration makes the quotient infinite or NaN, which the next
    // check catches.
    const float quotient = std::round(seconds / frameDurationSeconds);
    // 2^63 is exactly representable as a float; every float below it converts without overflow.
    constexpr float limit = 9223372036854775808.0f;
    // This must come before the cast, because converting a float outside the target range is
    // undefined behaviour. The bounds differ on purpose: -2^63 fits in 64 bits, 2^63 does not.
    if (!std::isfinite(quotient) || quotient >= limit || quotient < -limit)
        throw DiarizerTimelineError::unrepresentableFrameCount(seconds, frameDurationSeconds);
    return static_cast<std::int64_t>(quotient);
}

DiarizerTimelineConfig DiarizerTimelineConfig::withFrames(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, std::int64_t onsetPadFrames, std::int64_t offsetPadFrames,
    std::int64_t minFramesOn, std::int64_t minFramesOff, DiarizerActivityType activityType,
    std::optional<std::int64_t> maxStoredFrames, bool storeSegments) {
    DiarizerTimelineConfig config;
    config.numSpeakers = numSpeakers.value_or(1);
    config.frameDurationSeconds = frameDurationSeconds.value_or(0.08f);
    config.onsetThreshold = onsetThreshold;
    config.offsetThreshold = offsetThreshold;
    config.onsetPadFrames = onsetPadFrames;
    config.offsetPadFrames = offsetPadFrames;
    config.minFramesOn = minFramesOn;
    config.minFramesOff = minFramesOff;
    config.maxStoredFrames = maxStoredFrames;
    config.activityType = activityType;
    config.storeSegments = storeSegments;
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::withSeconds(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds, float minDurationOn,
    float minDurationOff, DiarizerActivityType activityType, std::optional<std::int64_t> maxStoredFrames,
    bool storeSegments) {
    // The default is resolved here as well as in withFrames, because the conversions below need
    // the actual duration first.
    const float frame = frameDurationSeconds.value_or(0.08f);
    return withFrames(numSpeakers, frame, onsetThreshold, offsetThreshold,
                      framesForSeconds(onsetPadSeconds, frame), framesForSeconds(offsetPadSeconds, frame),
                      framesForSeconds(minDurationOn, frame), framesForSeconds(minDurationOff, frame),
                      activityType, maxStoredFrames, storeSegments);
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(std::int64_t numSpeakers,
                                                             float frameDurationSeconds) {
    return withFrames(numSpeakers, frameDurationSeconds, 0.5f, 0.5f, 0, 0, 0, 0,
                      DiarizerActivityType::sigmoids, std::nullopt, true);
}

DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault() {
    return defaultConfig(4, 0.08f);
}

float DiarizerTimelineConfig::onsetPadSeconds() const {
    // Uses the frame duration as it is now: 3 frames read as 0.24 s at 0.08, and as 0.12 s once
    // the field is changed to 0.04.
    return frameDurationSeconds * static_cast<float>(onsetPadFrames);
}
void DiarizerTimelineConfig::setOnsetPadSeconds(float seconds) {
    // The value read back may differ from the one set: 0.1 s is stored as 1 frame and reads as
    // 0.08 s. If the conversion throws, the assignment never happens and the old count stays.
    onsetPadFrames = framesForSeconds(seconds, frameDurationSeconds);
}
float DiarizerTimelineConfig::offsetPadSeconds() const {
    return frameDurationSeconds * static_cast<float>(offsetPadFrames);
}
void DiarizerTimelineConfig::setOffsetPadSeconds(float seconds) {
    offsetPadFrames = framesForSeconds(seconds, frameDurationSeconds);
}
float DiarizerTimelineConfig::minDurationOn() const {
    return frameDurationSeconds * static_cast<float>(minFramesOn);
}
void DiarizerTimelineConfig::setMinDurationOn(float seconds) {
    minFramesOn = framesForSeconds(seconds, frameDurationSeconds);
}
float DiarizerTimelineConfig::minDurationOff() const {
    return frameDurationSeconds * static_cast<float>(minFramesOff);
}
void DiarizerTimelineConfig::setMinDurationOff(float seconds) {
    minFramesOff = framesForSeconds(seconds, frameDurationSeconds);
}

}  // namespace aurelon
