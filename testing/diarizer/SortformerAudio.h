#pragma once

// Audio for the scripted Sortformer models (testing/diarizer/SortformerModelSet.h): speaker slot s
// talks while tone s sounds. Header-only, because only the speech library's tests know the mel
// filterbank the tones are placed on.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "testing/diarizer/SortformerModelSet.h"
#include "testing/streaming/ToneAudio.h"

namespace testing::diarizer {

// `slot` talks from `start` to `end` seconds (slot kSwapMarkerTone sounds the whole-file model's swap
// marker).
struct Turn {
    double start = 0;
    double end = 0;
    int slot = 0;
};

inline double slotFrequency(int slot) {
    return testing::streaming::toneFrequency(slot);
}

// `seconds` of audio at `sampleRate` in which every turn's tone sounds (overlapping turns add up). At the
// default amplitude a tone's band reads about 4 in log-mel, so its slot's probability is above 0.999.
inline std::vector<float> speakerAudio(double seconds, const std::vector<Turn>& turns,
                                       double sampleRate = 16000, float amplitude = 0.8f) {
    std::vector<float> audio(static_cast<std::size_t>(std::llround(seconds * sampleRate)), 0.0f);
    for (const auto& turn : turns) {
        const double frequency = slotFrequency(turn.slot);
        const auto first =
            static_cast<std::size_t>(std::max<long long>(0, std::llround(turn.start * sampleRate)));
        const auto last =
            std::min(audio.size(), static_cast<std::size_t>(std::llround(turn.end * sampleRate)));
        for (std::size_t k = first; k < last; ++k) {
            audio[k] += amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency *
                                                                static_cast<double>(k) / sampleRate));
        }
    }
    return audio;
}

}  // namespace testing::diarizer
