#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/FamilyTypes.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

class Tokenizer;

// The loaded Canary recogniser: preprocessor (samples to log-mel features), encoder, autoregressive
// decoder, projection (one decoder state to vocabulary logits) and the id-to-piece vocabulary. Copies
// share the models, so several recognisers may hold one set.
//
//   auto models = CanaryModels::downloadAndLoad(CanaryPrecision::int4);
//   CanaryManager english(models, CanaryLanguage::english, CanaryLanguage::english, true);
//   CanaryManager german(models, CanaryLanguage::german, CanaryLanguage::english, true);
struct CanaryModels {
    std::shared_ptr<platform::coreml::MLModel> preprocessor;
    std::shared_ptr<platform::coreml::MLModel> encoder;
    std::shared_ptr<platform::coreml::MLModel> decoder;
    std::shared_ptr<platform::coreml::MLModel> projection;
    std::shared_ptr<const Tokenizer> tokenizer;

    CanaryModels(std::shared_ptr<platform::coreml::MLModel> preprocessor,
                 std::shared_ptr<platform::coreml::MLModel> encoder,
                 std::shared_ptr<platform::coreml::MLModel> decoder,
                 std::shared_ptr<platform::coreml::MLModel> projection,
                 std::shared_ptr<const Tokenizer> tokenizer);

    // download(precision, false), then load(defaultFolder(), precision) once. A load that fails is
    // passed on; the cache is neither purged nor fetched again.
    static CanaryModels downloadAndLoad(CanaryPrecision precision,
                                        const DownloadProgressHandler& progressHandler = {},
                                        const DownloadConfig& config = DownloadConfig::defaultConfig(),
                                        std::stop_token stop = {});
    // Makes the five files of the precision present and complete in defaultFolder() and returns it;
    // with `force` the folder is deleted first.
    static std::filesystem::path download(CanaryPrecision precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {},
                                          const DownloadConfig& config = DownloadConfig::defaultConfig(),
                                          std::stop_token stop = {});
    // Loads the four models of the precision from `folder` (each a compiled bundle, else a package
    // compiled on the spot, else ASRError "Canary model not found: <name>") and its vocab.json.
    static CanaryModels load(const std::filesystem::path& folder, CanaryPrecision precision);
    // Whether the five files of the precision are in `folder` and complete (a bundle still being
    // downloaded is not).
    static bool modelsExist(const std::filesystem::path& folder, CanaryPrecision precision);
    // The Canary repository's folder under the models root.
    static std::filesystem::path defaultFolder();
};

}  // namespace aurelon
