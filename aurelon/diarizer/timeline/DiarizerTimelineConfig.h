#pragma once

#include <cstdint>
#include <optional>

namespace aurelon {

// How a segment's activity value is computed from the probabilities of its active frames.
enum class DiarizerActivityType {
    sigmoids,  // the probabilities themselves
    logits,    // ln(p / (1 - p)), p clamped to [1e-6, 0.999999]
};

// The function applied to each active frame's probability before averaging. Thresholds always
// compare the raw probabilities; only a segment's activity value goes through this.
using ActivityFunction = float (*)(float probability);
ActivityFunction evaluationFunction(DiarizerActivityType type);

// How a timeline interprets frame probabilities. Aggregate initialisation takes the fields in
// declaration order; the defaults are those of defaultConfig(1, 0.08).
struct DiarizerTimelineConfig {
    std::int64_t numSpeakers = 1;        // speaker slots per frame
    float frameDurationSeconds = 0.08f;  // seconds per frame
    float onsetThreshold = 0.5f;         // a silent speaker starts above this (strictly)
    float offsetThreshold = 0.5f;        // a speaking speaker continues at or above this
    std::int64_t onsetPadFrames = 0;     // frames added before every speech run
    std::int64_t offsetPadFrames = 0;    // frames added after every speech run
    std::int64_t minFramesOn = 0;        // shorter speech runs are dropped
    std::int64_t minFramesOff = 0;       // gaps of at most this many frames are bridged
    // At most this many finalized frames of probabilities are kept: none keeps all, 0 keeps none.
    std::optional<std::int64_t> maxStoredFrames;
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true;  // whether the timeline keeps speakers with their segment lists

    // The frame-count form, with absent speaker count and frame duration becoming 1 and 0.08 s.
    static DiarizerTimelineConfig withFrames(std::optional<std::int64_t> numSpeakers,
                                             std::optional<float> frameDurationSeconds, float onsetThreshold,
                                             float offsetThreshold, std::int64_t onsetPadFrames,
                                             std::int64_t offsetPadFrames, std::int64_t minFramesOn,
                                             std::int64_t minFramesOff, DiarizerActivityType activityType,
                                             std::optional<std::int64_t> maxStoredFrames, bool storeSegments);
    // The seconds form: each duration is divided by the frame duration and rounded, halves away from
    // zero. Throws DiarizerTimelineError when a quotient is not a finite 64-bit frame count.
    static DiarizerTimelineConfig withSeconds(std::optional<std::int64_t> numSpeakers,
                                              std::optional<float> frameDurationSeconds, float onsetThreshold,
                                              float offsetThreshold, float onsetPadSeconds,
                                              float offsetPadSeconds, float minDurationOn,
                                              float minDurationOff, DiarizerActivityType activityType,
                                              std::optional<std::int64_t> maxStoredFrames,
                                              bool storeSegments);

    // Thresholds 0.5, no padding or minimum durations, unlimited storage, sigmoids, stored segments.
    static DiarizerTimelineConfig defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds);
    // defaultConfig with 4 slots of 80 ms.
    static DiarizerTimelineConfig sortformerDefault();

    // The frame counts in seconds. A setter rounds to whole frames (halves away from zero) and
    // throws DiarizerTimelineError when the quotient is not a finite 64-bit frame count.
    float onsetPadSeconds() const;
    void setOnsetPadSeconds(float seconds);
    float offsetPadSeconds() const;
    void setOffsetPadSeconds(float seconds);
    float minDurationOn() const;
    void setMinDurationOn(float seconds);
    float minDurationOff() const;
    void setMinDurationOff(float seconds);

    bool operator==(const DiarizerTimelineConfig&) const = default;
};

// `seconds` / `frameDurationSeconds` rounded to the nearest frame, halves away from zero; throws
// DiarizerTimelineError when the quotient is not finite or lies outside the 64-bit range.
std::int64_t framesForSeconds(float seconds, float frameDurationSeconds);

}  // namespace aurelon
