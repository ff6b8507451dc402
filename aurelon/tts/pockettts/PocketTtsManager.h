#pragma once

#include <cstdint>
#include <filesystem>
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
#include "aurelon/tts/pockettts/PocketTtsComputeUnits.h"
#include "aurelon/tts/pockettts/PocketTtsConstants.h"
#include "aurelon/tts/pockettts/PocketTtsLanguage.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizer.h"

namespace aurelon {

class PocketTtsModelStore;
class PocketTtsSession;
struct PocketTtsVoiceData;

// The public entry to PocketTTS: one language pack, its model store, a default voice and whether it
// was initialised. Synthesis needs initialize() first ("PocketTTS model not initialized" otherwise);
// an absent voice is the default voice, an absent temperature the language's default (0.3 english,
// 0.7 other languages), and a temperature that is not a finite number of at least 0 is refused
// (PocketTTSError::processingFailed) before any audio; only makeSession passes a seed on. Cloning works
// without initialize().
// Streams and sessions keep the models they took after the manager is gone.
//
// Thread-safe: the manager's own fields are read and changed under its lock, never held while the
// store or the synthesiser runs, so a second synthesis may start while a first one generates.
class PocketTtsManager {
public:
    PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                     PocketTtsLanguage language = PocketTtsLanguage::english,
                     std::optional<std::filesystem::path> directory = std::nullopt,
                     PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                     PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu,
                     PocketTtsComputeUnits computeUnits = {},
                     DownloadConfig downloadConfig = DownloadConfig());
    ~PocketTtsManager();
    PocketTtsManager(const PocketTtsManager&) = delete;
    PocketTtsManager& operator=(const PocketTtsManager&) = delete;

    PocketTtsLanguage language() const { return language_; }
    bool isAvailable() const;
    // Downloads what is missing and loads the pack (nothing when loaded before); then available.
    void initialize(std::stop_token stop = {});

    std::vector<std::uint8_t> synthesize(std::string_view text,
                                         std::optional<std::string> voice = std::nullopt,
                                         std::optional<float> temperature = std::nullopt, bool deEss = true,
                                         int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                                         std::stop_token stop = {});
    std::vector<std::uint8_t> synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                         std::optional<float> temperature = std::nullopt, bool deEss = true,
                                         int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                                         std::stop_token stop = {});
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(
        std::string_view text, std::optional<std::string> voice = std::nullopt,
        std::optional<float> temperature = std::nullopt, bool deEss = true,
        int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk, std::stop_token stop = {});
    PocketTtsSynthesizer::FrameStream synthesizeStreaming(
        std::string_view text, std::optional<std::string> voice = std::nullopt,
        std::optional<float> temperature = std::nullopt,
        int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk, std::stop_token stop = {});
    PocketTtsSynthesizer::FrameStream synthesizeStreaming(
        std::string_view text, const PocketTtsVoiceData& voiceData,
        std::optional<float> temperature = std::nullopt,
        int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk, std::stop_token stop = {});
    std::shared_ptr<PocketTtsSession> makeSession(std::optional<std::string> voice = std::nullopt,
                                                  std::optional<float> temperature = std::nullopt,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                  std::optional<float> temperature = std::nullopt,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    // Synthesises first, then writes the WAV bytes to a temporary file beside `outputURL` and renames it
    // over: a failed call leaves an existing file as it was.
    void synthesizeToFile(std::string_view text, const std::filesystem::path& outputURL,
                          std::optional<std::string> voice = std::nullopt,
                          std::optional<float> temperature = std::nullopt, bool deEss = true,
                          int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                          std::stop_token stop = {});

    void setDefaultVoice(std::string voice);
    // No longer available; unloads nothing (a later initialize() loads nothing anew).
    void cleanup();

    // Whether an encoder that clones this pack is on disk; loads nothing.
    bool isVoiceCloningAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& recording, std::stop_token stop = {});
    PocketTtsVoiceData cloneVoice(std::span<const float> samples, std::stop_token stop = {});
    void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) const;
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& recording,
                                        const std::filesystem::path& file, std::stop_token stop = {});
    PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file) const;

private:
    struct Resolved {
        float temperature;
        std::string voice;
    };
    // Temperature and voice filled in after the initialisation check.
    Resolved resolve(std::optional<std::string> voice, std::optional<float> temperature) const;
    float resolveTemperature(std::optional<float> temperature) const;
    void requireInitialized() const;
    std::shared_ptr<PocketTtsSession> buildSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                   std::optional<std::uint64_t> seed);

    AppLogger logger_;
    std::unique_ptr<PocketTtsModelStore> modelStore_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    bool isInitialized_ = false;
    const PocketTtsLanguage language_;
};

}  // namespace aurelon
