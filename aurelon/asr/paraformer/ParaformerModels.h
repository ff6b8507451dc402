#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "aurelon/shared/PieceVocabulary.h"
#include "aurelon/shared/download/DownloadTypes.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// Precision of the Paraformer encoder and decoder bundles.
enum class ParaformerPrecision { fp16, int8 };
const char* rawValue(ParaformerPrecision precision);  // "fp16", "int8"
// The precision whose raw value is exactly `rawValue`, or nothing.
std::optional<ParaformerPrecision> paraformerPrecision(std::string_view rawValue);

// The loaded Paraformer recogniser: preprocessor (samples to features), encoder, the alpha model (one
// integrate-and-fire weight per encoder frame), the decoder, and the id-to-piece vocabulary. Copies
// share the models, so several recognisers may hold one set.
//
//   auto models = ParaformerModels::downloadAndLoad(ParaformerPrecision::fp16);
//   ParaformerManager manager(models);
struct ParaformerModels {
    std::shared_ptr<platform::coreml::MLModel> preprocessor;
    std::shared_ptr<platform::coreml::MLModel> encoder;
    std::shared_ptr<platform::coreml::MLModel> cifAlphas;
    std::shared_ptr<platform::coreml::MLModel> decoder;
    PieceVocabulary vocabulary;

    ParaformerModels(std::shared_ptr<platform::coreml::MLModel> preprocessor,
                     std::shared_ptr<platform::coreml::MLModel> encoder,
                     std::shared_ptr<platform::coreml::MLModel> cifAlphas,
                     std::shared_ptr<platform::coreml::MLModel> decoder, PieceVocabulary vocabulary);

    // Downloads what the precision lacks into defaultFolder() and loads it, with one recovery: when
    // what the cache holds fails to load for a reason the cache may be to blame for, it is deleted,
    // downloaded again and loaded once more.
    static ParaformerModels downloadAndLoad(ParaformerPrecision precision,
                                            const DownloadProgressHandler& progressHandler = {},
                                            const DownloadConfig& config = DownloadConfig::defaultConfig(),
                                            std::stop_token stop = {});
    // Makes the precision's files present and complete in defaultFolder() and returns it; with
    // `force` the folder is deleted first.
    static std::filesystem::path download(ParaformerPrecision precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {},
                                          const DownloadConfig& config = DownloadConfig::defaultConfig(),
                                          std::stop_token stop = {});
    // Loads the four models of the precision from `folder` (each a compiled bundle, else a package
    // compiled on the spot, else ASRError "Paraformer model not found: <name>") and its vocab.json.
    static ParaformerModels load(const std::filesystem::path& folder, ParaformerPrecision precision);
    // Whether the precision's five files are in `folder` and complete (a bundle still being
    // downloaded is not).
    static bool modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision);
    // The Paraformer repository's folder under the models root.
    static std::filesystem::path defaultFolder();
};

}  // namespace aurelon
