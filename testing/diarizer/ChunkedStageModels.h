#pragma once

// The chunked diarizer's model pair written once per test process and loaded with the runtime.
// Header-only, because only the speech library's tests load it.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/ChunkedModelSet.h"

namespace testing::diarizer {

struct LoadedChunkedSet {
    std::filesystem::path folder;
    std::shared_ptr<platform::coreml::MLModel> segmentation, embedding;
};

// Writes `options`' pair into a fresh folder and loads both models.
inline LoadedChunkedSet loadChunkedSet(const ChunkedModelSetOptions& options = {}) {
    static TemporaryDirectory root("chunked-stage-models");
    static int written = 0;
    const auto folder = root / std::to_string(written++);
    const auto paths = writeChunkedModelSet(folder, options);
    return {folder, platform::coreml::MLModel::load(paths[0]), platform::coreml::MLModel::load(paths[1])};
}

// The default pair, loaded once.
inline const LoadedChunkedSet& standardChunkedSet() {
    static const LoadedChunkedSet set = loadChunkedSet();
    return set;
}

}  // namespace testing::diarizer
