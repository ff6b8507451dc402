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
#include "aurelon/tts/kokoro/g2p/english/KokoroAneEnglishPhonemizer.h"
#include "aurelon/tts/molvane/MolvaneConstants.h"
#include "aurelon/tts/molvane/MolvaneVoice.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {

class G2PModel;
class LexiconAssetCache;
class MolvaneG2P;
class MolvaneModelStore;

// The Molvane engine: American and British English, Hindi, French and Spanish in eight voices, as
// mono 24 kHz audio. Text is cut into sentences and phonemized per sentence in the voice's language:
// English through Kokoro's English phonemizer over Kokoro's American or British lexicon, with
// Molvane's word fallback (its own converter on version 1.3, then the shared English neural model);
// the other languages through Molvane's converter (version 1.3 only). The phonemes are cut into chunks
// of at most 510 scalars and each chunk is synthesised with the seed plus its index (wrapping); the
// chunks are joined end to end.
//
// Thread-safe: operations run one at a time, so cleanup() waits for a request in flight.
class MolvaneManager {
public:
    // Loads nothing; any compute units are accepted here (initialize() refuses those with the GPU).
    MolvaneManager(MolvaneVersion version, MolvaneVariant variant = MolvaneVariant::int8,
                   std::optional<std::filesystem::path> directory = std::nullopt,
                   platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::cpuAndNeuralEngine);
    ~MolvaneManager();

    // A manager initialised for every voice of the version.
    static std::unique_ptr<MolvaneManager> downloadAndCreate(
        MolvaneVersion version, MolvaneVariant variant = MolvaneVariant::int8,
        std::optional<std::filesystem::path> directory = std::nullopt,
        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::cpuAndNeuralEngine,
        std::stop_token stop = {});

    int sampleRate() const { return MolvaneConstants::sampleRate; }
    MolvaneVersion version() const { return version_; }
    const std::vector<MolvaneVoice>& voices() const { return version_.voices(); }

    // Loads what the voices need (nothing: every voice of the version): the models and vocabulary,
    // the converter on 1.3, and the English front end when one of the voices speaks English (an
    // explicitly empty list prepares none). A voice outside the version fails first with
    // unsupportedVoice; the store's and the front end's errors pass through.
    void initialize(std::optional<std::vector<MolvaneVoice>> voices = std::nullopt, std::stop_token stop = {});
    // Whether the text and acoustic models are loaded.
    bool isAvailable() const;

    // Errors (MolvaneError): unsupportedVoice, notInitialized (before initialize(), after cleanup()),
    // inputProcessingFailed("no speakable phonemes in input") and the synthesizer's; the English
    // front end's errors; dispatch::CancellationError when `stop` is requested before a chunk or
    // during a fetch of the English front end.
    std::vector<float> synthesize(std::string_view text, MolvaneVoice voice,
                                  float speed = MolvaneConstants::defaultSpeed, std::uint64_t noiseSeed = 0,
                                  std::stop_token stop = {});
    // The same for a ready phoneme string (one symbol per scalar).
    std::vector<float> synthesizePhonemes(std::string_view phonemes, MolvaneVoice voice,
                                          float speed = MolvaneConstants::defaultSpeed,
                                          std::uint64_t noiseSeed = 0, std::stop_token stop = {});
    // The phoneme string the engine speaks for `text` (no sentence splitting, no chunking). An English
    // voice may fetch the English front end first; a stop ends that with CancellationError.
    std::string phonemes(std::string_view text, MolvaneVoice voice, std::stop_token stop = {});
    // Releases the models, the vocabulary, the converter and the English phonemizers; the files, the
    // loaded lexicons and the prepared English front end stay.
    void cleanup();

    std::shared_ptr<MolvaneModelStore> store() const { return store_; }

    // Sentences of a text: ended by a line break, by white space after . ! ? …, and before any
    // character after a danda; trimmed of spaces and tabs, empty ones dropped.
    static std::vector<std::string> sentences(std::string_view text);
    // Chunks of at most 510 scalars, cut after white space or a boundary mark when possible.
    static std::vector<std::string> chunks(std::string_view phonemes);

private:
    void checkVoice(MolvaneVoice voice) const;
    std::string phonemesLocked(std::string_view text, MolvaneVoice voice, const std::stop_token& stop = {});
    std::vector<float> synthesizeChunks(const std::vector<std::string>& chunks, MolvaneVoice voice, float speed,
                                        std::uint64_t noiseSeed, const std::stop_token& stop);
    // A stop during their fetches is a CancellationError that keeps nothing, never a missing asset.
    void ensureEnglishFrontend(const std::stop_token& stop);
    KokoroAneEnglishPhonemizer ensurePhonemizer(bool british, const std::stop_token& stop);
    std::string englishPhonemes(std::string_view text, MolvaneVoice voice,
                                const std::shared_ptr<const MolvaneG2P>& g2p, const std::stop_token& stop);

    // Held by every operation: one at a time.
    mutable std::mutex mutex_;
    AppLogger logger_;
    const std::shared_ptr<MolvaneModelStore> store_;
    const std::shared_ptr<G2PModel> englishG2P_;
    const std::shared_ptr<LexiconAssetCache> americanLexiconCache_;
    const std::shared_ptr<LexiconAssetCache> britishLexiconCache_;
    std::optional<KokoroAneEnglishPhonemizer> americanPhonemizer_;
    std::optional<KokoroAneEnglishPhonemizer> britishPhonemizer_;
    bool englishFrontendReady_ = false;
    const MolvaneVersion version_;
};

}  // namespace aurelon
