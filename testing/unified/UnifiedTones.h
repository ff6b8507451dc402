#pragma once

// Audio that spells a scripted unified model set's symbols, one stream frame (1280 samples) at a
// time. Header-only, because only the speech library's tests know the mel filterbank.
//
// The unified encoders see the log-mel normalised per band over the window, which keeps only how a
// band changes over time, not how loud it is. So every tone band carries a quiet background whose
// level swings the same way in every frame (its frame mean is the band's window mean, so it
// normalises to about 0), and a symbol is its tone played loud over the frame: its band then stands
// out of the window by far more than any neighbour that only leaks. A symbol still needs quieter
// frames around it in the window: a band that holds one level throughout normalises to 0.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "testing/streaming/ToneAudio.h"

namespace testing::unified {

inline constexpr std::int64_t kFrameSamples = 1280;

struct ToneStyle {
    float onAmplitude = 0.25f;          // a symbol's tone
    float backgroundAmplitude = 0.02f;  // every tone's background, on average
    float swing = 0.5f;                 // the background's amplitude swings by this fraction each frame
    // A symbol's tone sounds in the middle of its frame, `lead` samples clear of each edge (so the
    // mel frames a frame shares with its neighbours hear nothing of it), fading over `ramp` samples.
    int lead = 240;
    int ramp = 160;
};

// Audio whose stream frame n carries tone frames[n] (-1: background only).
inline std::vector<float> spell(const std::vector<int>& frames, const ToneStyle& style = {}) {
    using testing::streaming::kTones;
    const std::size_t total = frames.size() * static_cast<std::size_t>(kFrameSamples);
    std::vector<float> audio(total, 0.0f);
    // How much of a symbol's tone sounds at an offset into its frame: 0 near the edges, 1 in the
    // middle, raised-cosine fades between.
    std::vector<double> envelope(static_cast<std::size_t>(kFrameSamples), 0.0);
    for (std::int64_t k = 0; k < kFrameSamples; ++k) {
        const double fromEdge =
            static_cast<double>(std::min<std::int64_t>(k, kFrameSamples - 1 - k)) - style.lead;
        const double u = std::clamp(fromEdge / std::max(1, style.ramp) + 0.5, 0.0, 1.0);
        envelope[static_cast<std::size_t>(k)] = 0.5 - 0.5 * std::cos(std::numbers::pi * u);
    }
    for (int tone = 0; tone < kTones; ++tone) {
        const double step = 2.0 * std::numbers::pi * testing::streaming::toneFrequency(tone) / 16000.0;
        for (std::size_t n = 0; n < total; ++n) {
            const std::size_t frame = n / kFrameSamples;
            const double weight = frames[frame] == tone ? envelope[n % kFrameSamples] : 0.0;
            const double background = style.backgroundAmplitude *
                                      (1.0 + style.swing * std::sin(2.0 * std::numbers::pi *
                                                                    static_cast<double>(n) / kFrameSamples));
            const double amplitude = weight * style.onAmplitude + (1.0 - weight) * background;
            audio[n] += static_cast<float>(amplitude * std::sin(step * static_cast<double>(n)));
        }
    }
    return audio;
}

}  // namespace testing::unified
