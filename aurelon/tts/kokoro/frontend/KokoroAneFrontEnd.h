#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/kokoro/KokoroAneVariant.h"
#include "aurelon/tts/kokoro/g2p/english/KokoroAneEnglishPhonemizer.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinCustomLexicon.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAnePhonemeChunk.h"
#include "platform/dispatch/Clock.h"

namespace aurelon {

class G2PModel;
class KokoroAneFrontEndLoaders;
class KokoroAneModelStore;
class KokoroAneVocab;
class LexiconAssetCache;

// Text resolved for the Kokoro chain.
struct KokoroAneFrontEndResult {
    // The text after normalisation; nothing when the input was taken as ready phonemes.
    std::optional<std::string> normalizedText;
    std::string phonemes;
    // Mandarin only: the source punctuation of each pause in `phonemes`.
    std::optional<KokoroAnePunctuationSources> punctuationSources;

    bool operator==(const KokoroAneFrontEndResult&) const = default;
};

// The text front end of a Kokoro manager: turns text of its variant's language into a Kokoro phoneme
// string. English: the synthesis normaliser, then the lexicon phonemizer with the shared neural G2P for
// words the lexicon lacks ("ɾ" spoken as "T"); Mandarin: "zh" normalisation, then the Mandarin
// converter for text with ideographs (other text is taken as phonemes); Japanese: text made only of
// phonetic letters is taken as phonemes, other text is folded, normalised ("ja") and converted;
// Spanish and French: normalisation, their converters, and a result that must hold a letter. The
// converters come from the store's front ends.
//
// The English phonemizer is built once with the lexicon and kept; without the lexicon (store not
// loaded, vocabulary or lexicon missing) every call builds one that sends every word to the neural
// G2P, after the warning "English lexicon unavailable (...); using BART G2P only". A failed lexicon
// download is tried again after 300 seconds.
//
// A `stop` requested while the front end loads or fetches what it needs ends the call with
// dispatch::CancellationError: nothing is marked ready or kept, no retry wait starts, and the next
// call fetches again.
//
// Calls may run on any threads at once; the state is guarded for its bookkeeping only.
class KokoroAneFrontEnd {
public:
    // What the front end needs of its model store.
    class Models {
    public:
        virtual ~Models() = default;
        virtual KokoroAneVariant variant() const = 0;
        // The models root of the downloads (nothing: the synthesis cache's "Models" folder).
        virtual std::optional<std::filesystem::path> directory() const = 0;
        virtual void loadIfNeeded(std::stop_token stop) = 0;
        // The loaded vocabulary, or KokoroAneError::modelNotLoaded("vocab.json").
        virtual KokoroAneVocab vocabulary() const = 0;
        virtual KokoroAneFrontEndLoaders& loaders() = 0;
    };

    // Over a model store (which must outlive the front end).
    explicit KokoroAneFrontEnd(KokoroAneModelStore& store);
    explicit KokoroAneFrontEnd(std::shared_ptr<Models> models);
    ~KokoroAneFrontEnd();
    KokoroAneFrontEnd(const KokoroAneFrontEnd&) = delete;
    KokoroAneFrontEnd& operator=(const KokoroAneFrontEnd&) = delete;

    // The text resolved by the variant's front end. Spanish or French phonemes without a letter fail
    // with inputProcessingFailed("G2P produced no phonemes for '<text>'."); other errors are the
    // store's, the downloads' and the converters'.
    KokoroAneFrontEndResult resolveFrontend(std::string_view text, std::stop_token stop = {});
    std::string phonemes(std::string_view text, std::stop_token stop = {});
    // The English front end for any variant, with its assets made ready first.
    std::string englishPhonemes(std::string_view text, std::stop_token stop = {});
    // Makes the English G2P files present and the model loaded, and the lexicon fetched; done once
    // (a failure is tried again by the next call).
    void prepareEnglishFrontend(std::stop_token stop = {});
    // Builds the English phonemizer now (as the first English text would); throws nothing but the
    // cancellation of a stop.
    void prepareEnglishPhonemizer(std::stop_token stop = {});
    // Whether an English phonemizer is built and kept.
    bool isEnglishPhonemizerReady() const;
    // Words to phoneme strings for every English phonemizer built from now on.
    void setEnglishCustomLexicon(KokoroAneEnglishPhonemizer::CustomLexicon lexicon);
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    // Drops the cached English phonemizer (the manager's clean-up); the lexicon stays loaded.
    void cleanup();

    // Whether every scalar of the text is one a ready Japanese phoneme string may hold (ASCII but
    // digits and controls, guillemets, Latin, IPA and modifier letters, combining marks, Greek,
    // phonetic extensions, general punctuation).
    static bool looksLikePrecomputedJapaneseIPA(std::string_view text);
    // `phonemes` when one of its characters is a letter; else inputProcessingFailed naming `text`.
    static std::string nonEmpty(std::string phonemes, std::string_view text);

private:
    KokoroAneEnglishPhonemizer ensureEnglishPhonemizer(const std::stop_token& stop);
    std::string phonemize(std::string_view normalizedText, const std::stop_token& stop);
    std::optional<std::filesystem::path> englishLexiconFolder(const std::stop_token& stop);

    const std::shared_ptr<Models> models_;
    const AppLogger logger_;
    const std::shared_ptr<LexiconAssetCache> englishLexiconCache_;
    const std::shared_ptr<G2PModel> englishG2P_;

    mutable std::mutex mutex_;
    std::optional<KokoroAneEnglishPhonemizer> englishPhonemizer_;
    KokoroAneEnglishPhonemizer::CustomLexicon englishCustomLexicon_;
    // Counts custom-lexicon changes and clean-ups, so a phonemizer built across one is not kept.
    std::uint64_t englishGeneration_ = 0;
    bool englishFrontendReady_ = false;
    std::optional<platform::dispatch::Clock::TimePoint> englishLexiconRetryAfter_;
};

}  // namespace aurelon
