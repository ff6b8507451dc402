#pragma once

#include <filesystem>
#include <optional>

#include "voxtil/dictation/SpeechBackend.h"

namespace voxtil {

// The speech backend over the library's Parakeet TDT recogniser, its CTC model pairs and vocabulary
// boosting.
class AurelonSpeechBackend final : public SpeechBackend {
public:
    // `modelsRoot` replaces the default models folder (tests); none uses the library's default.
    explicit AurelonSpeechBackend(std::optional<std::filesystem::path> modelsRoot = std::nullopt);

    std::shared_ptr<ModelSet> downloadAndLoadAsrModels(ModelVersion version,
                                                       EncoderPrecision encoderPrecision,
                                                       std::function<void(double)> progress,
                                                       std::stop_token stop) override;
    std::shared_ptr<Recognizer> makeRecognizer() override;
    std::unique_ptr<DecoderState> makeDecoderState(int decoderLayers) override;
    std::shared_ptr<WindowReuse> makeWindowReuse(int maximumEntries) override;
    std::shared_ptr<CtcModelSet> downloadAndLoadCtcModels(CtcVariant variant, std::stop_token stop) override;
    std::shared_ptr<BoostingSession> makeBoostingSession(const VocabularyContext& vocabulary,
                                                         std::shared_ptr<CtcModelSet> ctcModels) override;

private:
    std::optional<std::filesystem::path> modelsRoot_;
};

}  // namespace voxtil
