#pragma once

// The scripted Parakeet v3 test set the long-audio benchmarks run on: a word every four frames (45
// words), with `workLayers` layers of encoder work (feed-forward layers over every frame whose result
// the script ignores, so a window costs what a real encoder's does). Each set is written and loaded
// once per program.

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "aurelon/asr/parakeet/tdt/AsrModels.h"
#include "testing/TemporaryDirectory.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace parakeetbench {

// Speech-like audio at `t` seconds: a 220 Hz tone whose loudness rises and falls, silent for 0.3 s of
// every 3.7.
inline float speechLikeSample(double t) {
    return std::fmod(t, 3.7) > 3.4
               ? 0.0f
               : static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(t)));
}

inline std::shared_ptr<const aurelon::AsrModels> scriptedV3Models(std::int64_t workLayers) {
    namespace tp = testing::parakeet;
    static testing::TemporaryDirectory directory("parakeet-bench");
    static std::map<std::int64_t, std::shared_ptr<const aurelon::AsrModels>> loaded;
    auto& slot = loaded[workLayers];
    if (!slot) {
        tp::ModelSetScript script;
        for (std::int32_t k = 0; k < 45; ++k) {
            script.tokens.push_back({100 + k, 2 + 4 * k, 1, 0.95f});
            script.pieces[100 + k] = "\u2581w" + std::to_string(100 + k);
        }
        tp::ModelSetOptions options;
        options.encoderWorkLayers = workLayers;
        const auto folder = directory.path() / ("work" + std::to_string(workLayers)) /
                            aurelon::AsrModelVersionInfo::repo(aurelon::AsrModelVersion::v3).folderName();
        tp::writeModelSet(folder, tp::ModelVersion::v3, script, options);
        slot = std::make_shared<const aurelon::AsrModels>(
            aurelon::AsrModels::loadLocal(folder, aurelon::AsrModelVersion::v3));
    }
    return slot;
}

}  // namespace parakeetbench
