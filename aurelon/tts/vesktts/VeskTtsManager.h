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
#include "aurelon/tts/vesktts/VeskTtsConstants.h"
#include "aurelon/tts/vesktts/VeskTtsSynthesisResult.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {

class VeskTtsG2p;
class VeskTtsModelStore;
class VeskTtsSynthesizer;

// The VeskTts engine: English in the voice and pace of a short reference clip whose transcript the
// caller gives, as mono 48 kHz audio. Text, phonemes or token ids all end in the span synthesis: one
// pass when the text fits the models' fixed shapes, else balanced spans each conditioned on the
// previous span's audio; a pass that pauses where the text gives no reason is re-drawn with the next
// seeds, and spans are joined with trimmed silences and short cross-fades.
//
// Thread-safe: requests run one at a time, and cleanup() waits for the request in flight, so a request
// never loses its models half-way.
class VeskTtsManager {
public:
    // `variant` "gpu" or "ane" (ModelNames::VeskTts::defaultVariant() is the package's default);
    // `computeUnitsOverride` replaces the variant's choice for every model. Nothing is loaded.
    VeskTtsManager(std::optional<std::filesystem::path> directory, std::string variant,
                   std::optional<platform::coreml::MLComputeUnits> computeUnitsOverride = std::nullopt);
    ~VeskTtsManager();

    static std::unique_ptr<VeskTtsManager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory, std::string variant,
        std::optional<platform::coreml::MLComputeUnits> computeUnitsOverride = std::nullopt,
        std::stop_token stop = {});

    bool isAvailable() const;
    // Downloads missing files and loads the models; returns at once, logging nothing, when ready. A
    // failure leaves the manager as it was.
    void initialize(const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // Errors: VeskTtsError (notInitialized before initialize() or after cleanup(), those of the
    // converter's creation and of the span synthesis); platform::dispatch::CancellationError when
    // `stop` is requested before a pass.
    VeskTtsSynthesisResult synthesize(std::string_view text, const std::filesystem::path& promptAudio,
                                      std::string_view promptText,
                                      float speed = VeskTtsConstants::defaultSpeed,
                                      std::uint64_t seed = VeskTtsConstants::defaultSeed,
                                      int maxRedraws = VeskTtsConstants::spuriousPauseRetries,
                                      std::stop_token stop = {});
    // Phoneme strings in the tokenizer's alphabet; `extraPauseAllowance` pauses beyond those the
    // punctuation tokens announce, spread evenly over the text.
    VeskTtsSynthesisResult synthesizePhonemes(std::string_view phonemes, const std::filesystem::path& promptAudio,
                                              std::string_view promptPhonemes,
                                              float speed = VeskTtsConstants::defaultSpeed,
                                              std::uint64_t seed = VeskTtsConstants::defaultSeed,
                                              int maxRedraws = VeskTtsConstants::spuriousPauseRetries,
                                              int extraPauseAllowance = 0, std::stop_token stop = {});
    // Ids of "tokens.txt".
    VeskTtsSynthesisResult synthesizeTokenIds(std::span<const std::int32_t> tokenIds,
                                              const std::filesystem::path& promptAudio,
                                              std::span<const std::int32_t> promptTokenIds,
                                              float speed = VeskTtsConstants::defaultSpeed,
                                              std::uint64_t seed = VeskTtsConstants::defaultSeed,
                                              int maxRedraws = VeskTtsConstants::spuriousPauseRetries,
                                              int extraPauseAllowance = 0, std::stop_token stop = {});

    // The manager's English converter, built on first use and kept for the manager's life (also across
    // cleanup()); a failed build leaves none, so the next call tries again.
    std::shared_ptr<const VeskTtsG2p> englishG2p();

    // Releases the models (after the request in flight); the files stay in the cache.
    void cleanup();

    // (i + 0.5) ÷ n for i = 0 … n − 1; none for n ≤ 0.
    static std::vector<double> evenPausePositions(int n);

    std::shared_ptr<VeskTtsModelStore> store() const;

private:
    VeskTtsSynthesisResult synthesizeSpans(std::span<const std::int32_t> tokenIds,
                                           const std::filesystem::path& promptAudio,
                                           std::span<const std::int32_t> promptTokenIds, float speed,
                                           std::uint64_t seed, int maxRedraws,
                                           std::span<const double> extraPausePositions, std::stop_token stop);

    mutable std::mutex mutex_;
    // Held by every request and by cleanup(): requests run one at a time and cleanup() waits for them.
    std::mutex requestMutex_;
    // Guards the converter's creation, which reads its resources, apart from the other fields.
    std::mutex g2pMutex_;
    AppLogger logger_;
    const std::optional<std::filesystem::path> directory_;
    const std::string variant_;
    const std::optional<platform::coreml::MLComputeUnits> computeUnitsOverride_;
    std::shared_ptr<VeskTtsModelStore> store_;
    std::shared_ptr<const VeskTtsSynthesizer> synthesizer_;
    std::shared_ptr<const VeskTtsG2p> g2p_;
};

}  // namespace aurelon
