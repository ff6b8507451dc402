#pragma once

// The offline model set written once per test process and loaded with the runtime, for the stage
// tests of the speech library. Header-only, because only those tests load it.

#include <filesystem>
#include <memory>

#include "aurelon/diarizer/offline/core/OfflineDiarizerModels.h"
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

// The default set as the manager installs it: the four models, psi from the parameter file, and a
// compilation time of 0.25 s.
inline aurelon::OfflineDiarizerModels standardOfflineModels() {
    const auto& set = standardOfflineSet();
    const auto psi = defaultPsi();
    aurelon::OfflineDiarizerModels models;
    models.segmentationModel = set.segmentation;
    models.fbankModel = set.fbank;
    models.embeddingModel = set.embedding;
    models.pldaRhoModel = set.plda;
    models.pldaPsi.assign(psi.begin(), psi.end());
    models.compilationDuration = 0.25;
    return models;
}

}  // namespace testing::diarizer
