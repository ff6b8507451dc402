#pragma once

// The offline model set written once per test process and loaded with the runtime, for the stage
// tests of the speech library. Header-only, because only those tests load it.

#include <filesystem>
#include <memory>

#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/OfflineModelSet.h"

namespace testing::diarizer {

struct LoadedOfflineSet {
    std::shared_ptr<platform::coreml::MLModel> segmentation, fbank, embedding, plda;
};

// Writes `options`' set into a fresh folder and loads its four models.
inline LoadedOfflineSet loadOfflineSet(const OfflineModelSetOptions& options = {}) {
    static TemporaryDirectory root("offline-stage-models");
    static int written = 0;
    const auto folder = root / std::to_string(written++);
    writeOfflineModelSet(folder, options);
    return {platform::coreml::MLModel::load(folder / "Segmentation.mlmodelc"),
            platform::coreml::MLModel::load(folder / "FBank.mlmodelc"),
            platform::coreml::MLModel::load(folder / "Embedding.mlmodelc"),
            platform::coreml::MLModel::load(folder / "PldaRho.mlmodelc")};
}

// The default set, loaded once.
inline const LoadedOfflineSet& standardOfflineSet() {
    static const LoadedOfflineSet set = loadOfflineSet();
    return set;
}

}  // namespace testing::diarizer
