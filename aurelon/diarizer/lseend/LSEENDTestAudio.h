#pragma once

// Audio and models for the LS-EEND diarizer tests: the scripted model set's speakers talk while
// their tones sound over quiet noise.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "aurelon/diarizer/lseend/LSEENDModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/LSEENDModelSet.h"
#include "testing/diarizer/SortformerAudio.h"

namespace aurelon::lseend_test {

// `seconds` at `sampleRate`: the turns' tones (speaker s on tone s, faded in and out over 30 ms so that
// no click spreads into the other speakers' bands) over noise of deviation 0.01, which gives every band
// a level for the running mean to settle on. The same seed gives the same audio.
inline std::vector<float> speech(double seconds, const std::vector<testing::diarizer::Turn>& turns,
                                 unsigned seed = 1, double sampleRate = 16000) {
    std::vector<float> audio(static_cast<std::size_t>(std::llround(seconds * sampleRate)), 0.0f);
    const double fade = 0.03 * sampleRate;
    for (const auto& turn : turns) {
        const double frequency = testing::diarizer::slotFrequency(turn.slot);
        const auto first = static_cast<std::size_t>(std::llround(turn.start * sampleRate));
        const auto last =
            std::min(audio.size(), static_cast<std::size_t>(std::llround(turn.end * sampleRate)));
        for (std::size_t k = first; k < last; ++k) {
            const double edge = std::min(static_cast<double>(k - first), static_cast<double>(last - 1 - k));
            const double gain = edge >= fade ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / fade);
            audio[k] += static_cast<float>(
                0.8 * gain *
                std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(k) / sampleRate));
        }
    }
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 0.01f);
    for (auto& v : audio) v += normal(random);
    return audio;
}

// The scripted model (chunks of ten 0.1 s frames, a delay of two frames), written once per process.
inline std::shared_ptr<LSEENDModel> scriptedModel() {
    static testing::TemporaryDirectory folder{"voxtil-lseend-model"};
    static const std::filesystem::path bundle = [] {
        const auto path = folder.path() / "ls_eend_test.mlmodelc";
        testing::diarizer::writeLSEENDBundle(path);
        return path;
    }();
    return std::make_shared<LSEENDModel>(bundle);
}

}  // namespace aurelon::lseend_test
