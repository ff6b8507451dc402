#pragma once

// Scripted Sortformer models for this folder's tests, written once per process and loaded with the
// real runtime (see testing/diarizer/SortformerModelSet.h for what they do).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "aurelon/diarizer/sortformer/SortformerModels.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/SortformerAudio.h"
#include "testing/diarizer/SortformerHub.h"
#include "testing/diarizer/SortformerModelSet.h"

namespace aurelon::sortformer_test {

inline const testing::TemporaryDirectory& bundleFolder() {
    static const testing::TemporaryDirectory folder("voxtil-sortformer-models");
    return folder;
}

// The streaming model made for `config`'s geometry (with its metadata), loaded once.
inline std::shared_ptr<platform::coreml::MLModel> scriptedModel(const SortformerConfig& config) {
    static std::mutex mutex;
    static std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>,
                    std::shared_ptr<platform::coreml::MLModel>>
        loaded;
    const auto key = std::make_tuple(config.chunkLen, config.chunkLeftContext, config.chunkRightContext,
                                     config.fifoLen, config.spkcacheLen);
    std::lock_guard lock(mutex);
    auto& model = loaded[key];
    if (!model) {
        const auto bundle = bundleFolder() / ("Streaming_" + std::to_string(loaded.size()) + ".mlmodelc");
        testing::diarizer::writeStreamingBundle(bundle, testing::diarizer::streamingOptionsFor(config));
        model = platform::coreml::MLModel::load(bundle);
    }
    return model;
}

// A fresh model set (its own input arrays) over the shared scripted model.
inline SortformerModels scriptedModels(const SortformerConfig& config = SortformerConfig::defaultConfig()) {
    return SortformerModels(config, scriptedModel(config), 0.0);
}

}  // namespace aurelon::sortformer_test
