#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// The Kokoro version-3 runtime over one release's folders.
class KokoroAneV3Pipeline {
public:
    struct LoadedModel {
        std::shared_ptr<platform::coreml::MLModel> model;
        // `folder`/`name`.mlmodelc, where the model was loaded from.
        std::filesystem::path compiledURL;
    };

    // Loads model `name` of a release folder with the compute units and the low-precision flag. The
    // compiled bundle `name`.mlmodelc is used when it loads; otherwise the package `name`.mlpackage
    // is compiled into that bundle once (through a staging copy beside it, so loaders in other
    // threads and processes never see half a bundle) and loaded. A bundle that fails to load is
    // replaced only when a package can rebuild it; without one it stays and its load error is
    // thrown. Neither bundle nor package: KokoroAneV3Error::missingModel(name). Compile, copy, move
    // and load errors pass through unchanged, with no staging copy or temporary compilation left.
    static LoadedModel loadModel(const std::filesystem::path& folder, const std::string& name,
                                 platform::coreml::MLComputeUnits units, bool lowPrecision);
};

}  // namespace aurelon
