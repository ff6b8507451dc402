#pragma once

// Random but reproducible speaker activity for the timeline's tests and benchmarks. Header-only.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "aurelon/diarizer/timeline/DiarizerTimelineConfig.h"

namespace testing::diarizer {

// Frame-major probabilities of `speakers` slots: each slot switches between talking and silence
// after a random number of frames; values hover around the thresholds, some sit exactly on them,
// and a few are NaN.
inline std::vector<float> randomActivity(std::mt19937& random, std::int64_t frames, std::int64_t speakers,
                                         const aurelon::DiarizerTimelineConfig& config) {
    std::vector<float> values(static_cast<std::size_t>(frames * speakers));
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> turn(1, 12);
    for (std::int64_t s = 0; s < speakers; ++s) {
        bool talking = false;
        int left = turn(random);
        for (std::int64_t f = 0; f < frames; ++f) {
            if (--left == 0) {
                talking = !talking;
                left = turn(random);
            }
            const float roll = unit(random);
            float p = talking ? 0.45f + 0.55f * unit(random) : 0.6f * unit(random);
            if (roll < 0.03f)
                p = config.onsetThreshold;
            else if (roll < 0.06f)
                p = config.offsetThreshold;
            else if (roll < 0.07f)
                p = NAN;
            values[static_cast<std::size_t>(f * speakers + s)] = p;
        }
    }
    return values;
}

// A random configuration of 1 to 4 slots with small paddings, minimum durations and storage.
inline aurelon::DiarizerTimelineConfig randomConfig(std::mt19937& random) {
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    aurelon::DiarizerTimelineConfig config;
    config.numSpeakers = pick(1, 4);
    config.onsetThreshold = pick(0, 1) ? 0.5f : 0.6f;
    config.offsetThreshold = pick(0, 1) ? 0.5f : 0.35f;
    config.onsetPadFrames = pick(0, 3);
    config.offsetPadFrames = pick(0, 3);
    config.minFramesOn = pick(0, 4);
    config.minFramesOff = pick(0, 6);
    config.activityType =
        pick(0, 1) ? aurelon::DiarizerActivityType::logits : aurelon::DiarizerActivityType::sigmoids;
    if (pick(0, 2) == 0) config.maxStoredFrames = pick(0, 60);
    return config;
}

}  // namespace testing::diarizer
