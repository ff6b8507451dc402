#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aurelon/tts/kokoro/KokoroAneVariant.h"
#include "aurelon/tts/kokoro/g2p/english/KokoroAneEnglishPhonemizer.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinCustomLexicon.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneComputeUnits.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAnePauses.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAnePhonemeChunk.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneSynthesisResult.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneVocoderPrecision.h"
#include "aurelon/tts/kokoro/v3/KokoroAneChunkPolicy.h"
#include "aurelon/tts/kokoro/v3/KokoroAnePrewarm.h"
#include "aurelon/tts/kokoro/v3/KokoroAneVersion.h"

namespace platform::dispatch {
class Clock;
}

namespace aurelon {

class KokoroAneModelStore;
struct KokoroAneFrontEndResult;

// The chunk results of one text synthesis, one per chunk in chunk order, as soon as each is ready.
// The producing thread is stopped when the reader cancels, when `stop` of next() is requested, or
// when the last copy of the stream goes away; no chunk after the running one is synthesised then.
class KokoroAneSynthesisStream {
public:
    // The next chunk's result; nothing at the end. Rethrows the error the synthesis ended with, after
    // the results that came before it. A requested `stop` cancels the stream.
    std::optional<KokoroAneSynthesisResult> next(std::stop_token stop = {});
    // The reader gives up: the producer stops at its next check and nothing more arrives.
    void cancel();

private:
    friend class KokoroAneManager;
    struct Producer;
    explicit KokoroAneSynthesisStream(std::shared_ptr<Producer> producer);
    std::shared_ptr<Producer> producer_;
};

// What a Kokoro manager takes besides its settings.
struct KokoroAneManagerOptions {
    using WavEncoder = std::function<std::vector<std::uint8_t>(std::span<const float> samples,
                                                               double sampleRate, bool normalize)>;
    // Times the legacy chain's stages (nothing: the system's monotonic clock).
    platform::dispatch::Clock* chainClock = nullptr;
    // Turns samples into WAV bytes (nothing: AudioWAV::data).
    WavEncoder encodeWav;
};

// Kokoro speech for one language variant: text (or a ready phoneme string) to 24 kHz mono audio as
// samples, WAV bytes or a stream of per-chunk results. The manager owns one model store (models,
// vocabulary, voices, per-language front ends) and the text front end; every entry point loads what
// it needs, and initialize() only moves that work ahead.
//
//   KokoroAneManager manager(KokoroAneVariant::english);
//   manager.initialize();
//   std::vector<std::uint8_t> wav = manager.synthesize("Hello world.");
//
// Long phoneme strings are cut into chunks of at most 510 scalars; a chunk whose audio would pass
// 2,000 acoustic frames is split at the pause nearest its middle and rejoined. With a version-3 store
// the chunks are sentences, and chunk n + 1 encodes while chunk n decodes, each delivered as soon as
// it is decoded.
//
// Thread-safe: calls may overlap. The settings are guarded for their bookkeeping only, so a setting
// changed while a synthesis waits applies to the chunks that read it afterwards (the default voice
// and the pauses are read per chain run, the chunk policy once per synthesis). cleanup() stops every
// synthesis in flight at its next check (with dispatch::CancellationError, or modelNotLoaded from a
// stage already running), and the next call loads again.
class KokoroAneManager {
public:
    // Punctuation character (UTF-8) to the pause after it.
    using PauseDurations = std::unordered_map<std::string, std::chrono::nanoseconds>;

    using Options = KokoroAneManagerOptions;

    // Loads nothing. A given `modelStore` wins over `directory`, the units, the version, the precision
    // and the folded-generator flag; one built for another variant is refused with
    // inputProcessingFailed naming both variants.
    explicit KokoroAneManager(
        KokoroAneVariant variant = KokoroAneVariant::english,
        std::optional<std::string> defaultVoice = std::nullopt,
        std::optional<std::filesystem::path> directory = std::nullopt,
        std::optional<KokoroAneComputeUnits> computeUnits = std::nullopt,
        std::shared_ptr<KokoroAneModelStore> modelStore = nullptr,
        KokoroAneVersion version = KokoroAneVersion::legacy,
        KokoroAneVocoderPrecision vocoderPrecision = KokoroAneVocoderPrecision::automatic,
        bool foldedGenerator = false, Options options = {});
    ~KokoroAneManager();
    KokoroAneManager(const KokoroAneManager&) = delete;
    KokoroAneManager& operator=(const KokoroAneManager&) = delete;

    // Loads the models, the default voice and the variant's front end, then the `preloadVoices` in
    // order, then prewarms; the first failing step ends the call with its error, earlier steps stay
    // done.
    void initialize(const std::optional<std::vector<std::string>>& preloadVoices = std::nullopt,
                    KokoroAnePrewarm prewarm = {}, std::stop_token stop = {});
    // Whether the store's models and vocabulary are loaded.
    bool isAvailable() const;
    // Whether the English phonemizer is built and kept.
    bool isEnglishPhonemizerReady() const;

    // Not checked here: an unknown name fails when its voice is first loaded.
    void setDefaultVoice(std::string voice);
    std::string defaultVoice() const;
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    // Pauses in frames of 25 ms (rounded half away from zero, within 1 to 2,000); the new table
    // replaces the old one whole.
    void setPunctuationPauses(const PauseDurations& pauses);
    KokoroAnePauseTable punctuationPauses() const;
    void setChunkPolicy(KokoroAneChunkPolicy policy);
    KokoroAneChunkPolicy chunkPolicy() const;
    void setEnglishCustomLexicon(KokoroAneEnglishPhonemizer::CustomLexicon lexicon);
    // The front end alone. These fetch what the text needs first; a stop, the caller's or cleanup()'s,
    // ends the fetch with CancellationError and keeps nothing of it.
    std::string englishPhonemes(std::string_view text, std::stop_token stop = {});
    void prepareEnglishFrontend(std::stop_token stop = {});
    std::string phonemes(std::string_view text, std::stop_token stop = {});
    KokoroAneFrontEndResult resolveFrontend(std::string_view text, std::stop_token stop = {});

    // Releases the models, vocabulary, voices and front ends and the English phonemizer; stops the
    // syntheses in flight. The settings stay and the manager stays usable.
    void cleanup();

    // The whole text as one result: front end, chunks, one chain run per chunk, joined. A text whose
    // phonemes give no chunk fails with inputProcessingFailed("No phonemes to synthesize for
    // '<text>'."); a speed that is not finite and positive fails before any work. `voice` absent:
    // the default voice.
    KokoroAneSynthesisResult synthesizeDetailed(std::string_view text,
                                                std::optional<std::string> voice = std::nullopt,
                                                float speed = 1.0f, std::stop_token stop = {});
    // synthesizeDetailed as a 16-bit mono WAV file; encoder errors become audioConversionFailed.
    std::vector<std::uint8_t> synthesize(std::string_view text,
                                         std::optional<std::string> voice = std::nullopt, float speed = 1.0f,
                                         std::stop_token stop = {});
    // Returns at once; a thread of its own synthesises the chunks into the stream.
    KokoroAneSynthesisStream synthesizeStreaming(std::string text,
                                                 std::optional<std::string> voice = std::nullopt,
                                                 float speed = 1.0f);
    // One chain run over the given phonemes: no front end, no chunking (more than 510 scalars is
    // phonemeSequenceTooLong), no punctuation sources.
    KokoroAneSynthesisResult synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                            std::optional<std::string> voice = std::nullopt,
                                                            float speed = 1.0f, std::stop_token stop = {});
    std::vector<std::uint8_t> synthesizeFromPhonemes(std::string_view phonemes,
                                                     std::optional<std::string> voice = std::nullopt,
                                                     float speed = 1.0f, std::stop_token stop = {});

    // The target chunk length of the version-3 sentence chunker: what the largest decoder bucket
    // speaks at `speed`, within the largest Albert bucket less the framing ids, at least 1. 62 for a
    // legacy store (nothing loaded), for Mandarin and Japanese and without decoder buckets.
    int packCap(float speed, std::stop_token stop = {});

    // The phoneme string cut for the store's runtime: legacy chunks of at most 510 scalars at
    // boundary punctuation; version-3 chunks of sentences grouped by `policy` within `packCap`
    // (taken within 1 to 510), none beyond 510. No chunk has whitespace at an edge; each carries the
    // sources inside it re-keyed to its own offsets (empty when none fall inside, absent when
    // `sources` is).
    static std::vector<KokoroAnePhonemeChunk> chunks(
        std::string_view phonemes, const std::optional<KokoroAnePunctuationSources>& sources,
        KokoroAneVersion version, KokoroAneChunkPolicy policy, int packCap);

    // The store shared with the manager.
    const std::shared_ptr<KokoroAneModelStore>& store() const;
    KokoroAneVariant variant() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace aurelon
