#pragma once

// Managers over the scripted Silero models of testing/vad, written into a test's temporary folder and
// loaded by the real runtime.

#include <memory>
#include <string>

#include "aurelon/vad/VadManager.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/vad/VadModels.h"

namespace aurelon::vadtest {

inline std::shared_ptr<platform::coreml::MLModel> loadSilero(
    const ::testing::TemporaryDirectory& tmp,
    ::testing::vad::SileroVariant variant = ::testing::vad::SileroVariant::standard) {
    const auto bundle = tmp / ("silero-" + std::to_string(static_cast<int>(variant)) + ".mlmodelc");
    ::testing::vad::writeSileroBundle(bundle, variant);
    return platform::coreml::MLModel::load(bundle);
}

inline std::unique_ptr<VadManager> scriptedManager(
    const ::testing::TemporaryDirectory& tmp,
    ::testing::vad::SileroVariant variant = ::testing::vad::SileroVariant::standard, VadConfig config = {}) {
    return std::make_unique<VadManager>(config, loadSilero(tmp, variant));
}

}  // namespace aurelon::vadtest
