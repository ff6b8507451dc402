#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/FamilyTypes.h"
#include "aurelon/tts/pockettts/PocketTtsComputeUnits.h"
#include "aurelon/tts/pockettts/PocketTtsLanguage.h"
#include "aurelon/tts/pockettts/assets/PocketTtsConstantsBundle.h"
#include "aurelon/tts/pockettts/assets/PocketTtsVoiceData.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsLayerKeys.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsMimiKeys.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsVoiceCloner.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// The two functions of the stateful model "pocket_state.mlmodelc", sharing one model state.
struct PocketTtsStateModels {
    std::shared_ptr<platform::coreml::MLModel> prefill;
    std::shared_ptr<platform::coreml::MLModel> generate;
};

// Everything one language pack needs at run time, loaded once: the placement's models, the constants,
// the models' feature names, the voices used so far and, for cloning, a Mimi encoder with its speaker
// projection. Files come from PocketTtsResourceDownloader. Accessors fail with
// PocketTTSError::modelNotFound and a fixed "not loaded" text for a missing part. Nothing is unloaded
// while the store lives.
//
// Thread-safe: each public operation holds the store's lock for its whole run (loading and cloning
// included), so operations run one at a time.
class PocketTtsModelStore {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    // `directory`: the root of the downloader's cache (none: the speech-synthesis cache root). Loads
    // nothing and touches no file. `downloadConfig` is handed to every hub download.
    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                        PocketTtsComputeUnits computeUnits = {},
                        DownloadConfig downloadConfig = DownloadConfig());
    PocketTtsModelStore(const PocketTtsModelStore&) = delete;
    PocketTtsModelStore& operator=(const PocketTtsModelStore&) = delete;
    ~PocketTtsModelStore();

    PocketTtsLanguage language() const { return language_; }
    PocketTtsPrecision precision() const { return precision_; }
    PocketTtsModelPlacement placement() const { return placement_; }
    const PocketTtsComputeUnits& computeUnits() const { return computeUnits_; }

    // Downloads what is missing and loads the pack; returns at once when it was loaded before.
    void loadIfNeeded(std::stop_token stop = {});

    PocketTtsStateModels stateModels() const;
    Model condStep() const;
    Model condPrefill() const;
    bool hasCondPrefill() const;
    std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
    Model flowlmStep() const;
    Model flowDecoder() const;
    Model mimiDecoder() const;
    // Shared, never changed once loaded: synthesis reads it without copying the embedding table.
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    PocketTtsLayerKeys condStepLayerKeys() const;
    PocketTtsLayerKeys flowLMStepLayerKeys() const;
    PocketTtsMimiKeys mimiDecoderKeys() const;
    std::filesystem::path repoDir() const;  // the language root

    // The voice of that name (as passed), fetched and read on first use and kept.
    std::shared_ptr<const PocketTtsVoiceData> voiceData(std::string_view name, std::stop_token stop = {});

    // Loads a Mimi encoder for cloning: the pack's own when it has one and it can be fetched, else the
    // shared one.
    void loadMimiEncoderIfNeeded(std::stop_token stop = {});
    Model mimiEncoder() const;
    // Whether an encoder that clones this pack properly is on disk: the pack's own, or the shared one
    // (for german, italian, portuguese and spanish only together with both projection files).
    bool isMimiEncoderAvailable() const;

    // A recording (file) or 24 kHz mono samples cloned with the loaded encoder, re-projected when the
    // encoder is the shared one. The cloned voice is not kept.
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& file);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);

private:
    void loadStatePipeline(const std::filesystem::path& languageRoot);
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> loadSpeakerProjection();
    std::optional<std::vector<float>> loadFloatBin(const std::filesystem::path& file,
                                                   std::size_t expectedCount) const;
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> projectionForCloning();

    mutable std::mutex mutex_;
    AppLogger logger_;
    Model condStepModel_;
    Model condPrefillModel_;
    Model flowlmStepModel_;
    Model flowDecoderModel_;
    Model mimiDecoderModel_;
    Model mimiEncoderModel_;
    bool mimiEncoderIsPackLocal_ = false;
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> speakerProjectionCache_;
    std::optional<PocketTtsStateModels> stateModelsStore_;
    std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
    std::map<std::string, std::shared_ptr<const PocketTtsVoiceData>, std::less<>> voiceCache_;
    std::optional<std::filesystem::path> languageRootDirectory_;
    std::optional<PocketTtsLayerKeys> condLayerKeys_;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys_;
    std::optional<PocketTtsLayerKeys> flowlmLayerKeys_;
    std::optional<PocketTtsMimiKeys> mimiDecoderKeysCache_;
    const std::optional<std::filesystem::path> directory_;
    const PocketTtsLanguage language_;
    const PocketTtsPrecision precision_;
    const PocketTtsModelPlacement placement_;
    const PocketTtsComputeUnits computeUnits_;
    const DownloadConfig downloadConfig_;
};

}  // namespace aurelon
