#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/styletts2/StyleTTS2Constants.h"
#include "aurelon/tts/styletts2/StyleTTS2MelExtractor.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {

class StyleTTS2ModelStore;
class StyleTTS2Phonemizer;
class StyleTTS2Synthesizer;

// The StyleTTS2 engine: English text, a phoneme string or token ids spoken at 24 kHz in the style of
// a reference recording. initialize() fetches what is missing (the eight default bundles, the shared
// English grapheme-to-phoneme model and the American lexicon) and loads it. Text is phonemized, cut
// into chunks of at most 256 ids and synthesised chunk by chunk with one reference mel and the
// caller's seed; the chunks are joined end to end.
//
// Thread-safe: one operation at a time; cleanup() waits for a synthesis in flight, then releases the
// models. Downloaded files stay in the cache.
class StyleTTS2Manager {
public:
    explicit StyleTTS2Manager(
        std::optional<std::filesystem::path> directory = std::nullopt,
        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::all);
    ~StyleTTS2Manager();

    static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::all,
        std::stop_token stop = {});

    bool isAvailable() const;
    // Nothing when ready. A failure leaves the manager unavailable; the next call starts afresh.
    // A lexicon that cannot be had is a warning: words then go to the grapheme-to-phoneme model.
    void initialize(std::stop_token stop = {});

    // Errors: StyleTTS2Error (notInitialized, unsupportedReferenceAudio, those of the phonemizer and
    // the synthesizer) or the lower layers' passed through. A chunk with no symbol of the table is
    // skipped; when no chunk has one, phonemizationFailed("no speakable phonemes in input").
    std::vector<float> synthesizeText(std::string_view text, const std::filesystem::path& referenceAudioURL,
                                      float alpha = StyleTTS2Constants::defaultAlpha,
                                      float beta = StyleTTS2Constants::defaultBeta,
                                      std::uint64_t noiseSeed = 0);
    // The whole phoneme string in one pass, the pad id in front: over 256 ids is noBucketAvailable,
    // the pad alone (no symbol of the table) phonemizationFailed("no speakable phonemes in input").
    std::vector<float> synthesizeIpa(std::string_view ipa, const std::filesystem::path& referenceAudioURL,
                                     float alpha = StyleTTS2Constants::defaultAlpha,
                                     float beta = StyleTTS2Constants::defaultBeta,
                                     std::uint64_t noiseSeed = 0);
    // The caller's ids as they are.
    std::vector<float> synthesizeTokens(std::span<const std::int32_t> tokenIds,
                                        const std::filesystem::path& referenceAudioURL,
                                        float alpha = StyleTTS2Constants::defaultAlpha,
                                        float beta = StyleTTS2Constants::defaultBeta,
                                        std::uint64_t noiseSeed = 0);
    std::vector<float> synthesizeTokens(std::span<const std::int32_t> tokenIds,
                                        std::span<const float> referenceMel, int referenceMelFrames,
                                        float alpha = StyleTTS2Constants::defaultAlpha,
                                        float beta = StyleTTS2Constants::defaultBeta,
                                        std::uint64_t noiseSeed = 0);
    // The mel of a recording (read at 24 kHz mono), for reuse with the mel form.
    StyleTTS2MelExtractor::Result referenceMel(const std::filesystem::path& url);
    void cleanup();

    std::shared_ptr<StyleTTS2ModelStore> store() const;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer() const;
    // Reference recordings read since creation.
    std::size_t referenceReads() const { return referenceReads_.load(); }

    // The phoneme chunks of a text's phoneme string: at most 255 scalars each, cut preferably after
    // a space or a boundary mark.
    static std::vector<std::string> chunkPhonemes(std::string_view phonemes);

private:
    StyleTTS2MelExtractor::Result loadReference(const std::filesystem::path& url, bool requireFrames);
    std::vector<float> synthesizeIpaLocked(std::string_view ipa, const std::filesystem::path& url,
                                           float alpha, float beta, std::uint64_t noiseSeed);

    mutable std::mutex mutex_;
    AppLogger logger_;
    const std::optional<std::filesystem::path> directory_;
    const platform::coreml::MLComputeUnits computeUnits_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
    std::unique_ptr<StyleTTS2MelExtractor> melExtractor_;
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer_;
    std::atomic<std::size_t> referenceReads_{0};
};

}  // namespace aurelon
