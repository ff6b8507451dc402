#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>

#include "aurelon/asr/sensevoice/SenseVoiceConfig.h"
#include "aurelon/shared/PieceVocabulary.h"
#include "aurelon/shared/download/DownloadTypes.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// The loaded SenseVoice recogniser: a preprocessor (samples to features), one encoder (features and
// two query ids to CTC logits) and the id-to-piece vocabulary. Copies share the models, so several
// recognisers may hold one set.
//
//   auto models = SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::fp16);
//   SenseVoiceManager manager(models, SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
struct SenseVoiceModels {
    std::shared_ptr<platform::coreml::MLModel> preprocessor;
    std::shared_ptr<platform::coreml::MLModel> encoder;
    PieceVocabulary vocabulary;

    SenseVoiceModels(std::shared_ptr<platform::coreml::MLModel> preprocessor,
                     std::shared_ptr<platform::coreml::MLModel> encoder, PieceVocabulary vocabulary);

    // Downloads what the precision lacks into defaultFolder() and loads it, with one recovery: when
    // what the cache holds fails to load for a reason the cache may be to blame for, it is deleted,
    // downloaded again and loaded once more.
    static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                            const DownloadProgressHandler& progressHandler = {},
                                            const DownloadConfig& config = DownloadConfig::defaultConfig(),
                                            std::stop_token stop = {});
    // Makes the precision's files present and complete in defaultFolder() and returns it; with
    // `force` the folder is deleted first.
    static std::filesystem::path download(SenseVoiceEncoderPrecision precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {},
                                          const DownloadConfig& config = DownloadConfig::defaultConfig(),
                                          std::stop_token stop = {});
    // Loads the preprocessor and the precision's encoder from `folder` (each a compiled bundle, else a
    // package compiled on the spot, else ASRError "SenseVoice model not found: <name>") and its
    // vocab.json.
    static SenseVoiceModels load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);
    // Whether the precision's three files are in `folder` and complete (a bundle still being
    // downloaded, or a model present only as a package, is not).
    static bool modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);
    // The SenseVoice repository's folder under the models root.
    static std::filesystem::path defaultFolder();
};

}  // namespace aurelon
