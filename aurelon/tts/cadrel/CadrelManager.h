#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/cadrel/CadrelConstants.h"
#include "aurelon/tts/cadrel/CadrelVariant.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {

class CadrelModelStore;
class CadrelSynthesizer;
class StyleTTS2Phonemizer;

// The Cadrel engine: English text or a phoneme string spoken at 24 kHz by the micro or nano model.
// initialize() fetches and loads the variant's encoder (decoder buckets follow on first use) and the
// English front end (the shared grapheme-to-phoneme model and the American lexicon, restricted to the
// Cadrel symbols). A front end that cannot be had is a warning: phoneme input still works.
//
// The phoneme string is cut into chunks of at most 240 Unicode scalars, preferably after a space or a
// boundary mark; chunk i is synthesised with seed + i (wrapping) and follows a silence whose length
// the punctuation ending chunk i - 1 chooses (pauseSamples). A chunk without a known symbol is
// skipped but keeps its index and its pause.
//
// Thread-safe: one operation at a time, so cleanup() waits for a synthesis in flight and then releases
// every model. Downloaded files stay in the cache.
class CadrelManager {
public:
    static constexpr int sampleRate = CadrelConstants::sampleRate;

    CadrelManager(CadrelVariant variant, std::optional<std::filesystem::path> directory,
                  platform::coreml::MLComputeUnits computeUnits, float noiseScale, float speed);
    ~CadrelManager();

    // A manager with the default noise scale (0.667) and speed (1.0), initialised; its errors pass on.
    static std::unique_ptr<CadrelManager> downloadAndCreate(CadrelVariant variant,
                                                            std::optional<std::filesystem::path> directory,
                                                            platform::coreml::MLComputeUnits computeUnits,
                                                            std::stop_token stop = {});

    bool isAvailable() const;
    // Nothing when ready. Errors of the store (download, load) pass on and leave nothing stored. A
    // front end that fails to load leaves the empty fallback, but one stopped through `stop` throws
    // CancellationError and leaves nothing stored either.
    void initialize(std::stop_token stop = {});
    // Errors (CadrelError): notInitialized; phonemizationFailed when the front end resolves no word;
    // then those of synthesizeIpa.
    std::vector<float> synthesizeText(std::string_view text, std::uint64_t noiseSeed);
    // Errors: notInitialized; inputProcessingFailed "no speakable phonemes in input" (nothing to cut)
    // and "synthesis produced no audio" (every chunk skipped); the synthesizer's. A failing chunk ends
    // the call.
    std::vector<float> synthesizeIpa(std::string_view ipa, std::uint64_t noiseSeed);
    // Releases the models and the front end; a later initialize() loads them again.
    void cleanup();

    // The silence after a chunk, by its last character once spaces and tabs are trimmed: ? 6,720,
    // ! 5,760, . 5,280, ; 3,840, : 3,120, , 2,160, anything else (or nothing) 1,920 samples.
    static std::size_t pauseSamples(std::string_view chunk);
    // The chunks the phoneme string is spoken in.
    static std::vector<std::string> chunkPhonemes(std::string_view ipa);

    CadrelVariant variant() const { return variant_; }
    float noiseScale() const { return noiseScale_; }
    float speed() const { return speed_; }
    std::shared_ptr<CadrelModelStore> store() const;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer() const;

private:
    void loadFrontEnd(std::stop_token stop);
    std::vector<float> synthesizeIpaLocked(std::string_view ipa, std::uint64_t noiseSeed);

    mutable std::mutex mutex_;
    AppLogger logger_;
    const CadrelVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const platform::coreml::MLComputeUnits computeUnits_;
    const float noiseScale_;
    const float speed_;
    std::shared_ptr<CadrelModelStore> store_;
    std::shared_ptr<const CadrelSynthesizer> synthesizer_;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
};

}  // namespace aurelon
