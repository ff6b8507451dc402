#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/kokoro/KokoroAneVariant.h"
#include "aurelon/tts/kokoro/frontend/KokoroAneConverters.h"
#include "platform/dispatch/Clock.h"

namespace aurelon {

// The Mandarin converter a store keeps: the built converter with the user's lexicon of the moment.
// A value; copies share the converter.
struct KokoroAneMandarinG2P {
    KokoroAneConverters::MandarinConverter converter;
    std::shared_ptr<const MandarinCustomLexicon> customLexicon;

    // Throws the converter's errors.
    KokoroAnePhonemeChunk phonemizeTracingPunctuation(std::string_view text) const {
        return converter(text, *customLexicon);
    }
};

// The per-language front ends of one Kokoro model store, built from downloaded assets on first use and
// kept until clear(): Mandarin (pinyin dictionaries, optional jieba segmenter and g2pW model, the
// user's lexicon), Japanese (MeCab dictionary), French (lexicon with the multilingual neural model for
// unknown words) and the Spanish lexicon of exceptions. Required assets make a loader throw; optional
// ones switch their feature off with a logged line. Log lines go to the store's logger. A `stop`
// requested while a loader fetches ends it with dispatch::CancellationError, builds and keeps nothing
// and starts no retry window: the next call fetches again.
//
// The state is guarded for its bookkeeping only: downloads and reads run outside the lock, so two
// first calls may both build and the later one is kept; a build that ends after a clear() is handed to
// its caller and not kept.
class KokoroAneFrontEndLoaders {
public:
    using RepoDirectory = std::function<std::optional<std::filesystem::path>()>;

    // How long a failed Spanish lexicon (or English lexicon, for the front end) waits before the next
    // download attempt.
    static constexpr std::chrono::seconds retryWindow{300};

    // `repoDirectory`: the variant's repository folder once the store's models are loaded (nothing
    // before). `clock` times the Spanish retry window (nothing: the system clock).
    KokoroAneFrontEndLoaders(KokoroAneVariant variant, std::optional<std::filesystem::path> directory,
                             RepoDirectory repoDirectory,
                             std::shared_ptr<const KokoroAneConverters> converters,
                             platform::dispatch::Clock* clock, AppLogger logger);

    // Mandarin: inputProcessingFailed on another variant, modelNotLoaded("Mandarin G2P (repo not
    // initialized)") before the models are loaded; the pinyin download's and reader's errors.
    KokoroAneMandarinG2P mandarinG2PPipeline(std::stop_token stop = {});
    // Japanese: inputProcessingFailed on another variant; computes the repository folder itself when
    // the models are not loaded; the download's and the converter's errors.
    KokoroAneConverters::TextConverter japaneseG2PPipeline(std::stop_token stop = {});
    // French: inputProcessingFailed on another variant; the lexicon download's and reader's errors. The
    // fallback for unknown words makes sure of the multilingual model files once per store (again
    // only after a failure or a stop), then asks the model and joins its tokens; the conversion's stop
    // ends that fetch, or the wait for another conversion's, with dispatch::CancellationError.
    KokoroAneConverters::TextConverter frenchG2PPipeline(std::stop_token stop = {});
    // Spanish, any variant: the lexicon, or the empty one after a failure (warning "Spanish lexicon
    // unavailable (...); using spelling rules only"), with no new attempt for 300 seconds.
    std::shared_ptr<const KokoroAneLexicon> spanishLexicon(std::stop_token stop = {});
    // Kept for Mandarin converters built later and put into the one built already; survives clear().
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    std::shared_ptr<const MandarinCustomLexicon> mandarinCustomLexicon() const;

    // Drops every front end and the Spanish retry window.
    void clear();

    const KokoroAneConverters& converters() const { return *converters_; }
    platform::dispatch::Clock& clock() const { return *clock_; }

private:
    struct MultilingualAssets;

    std::optional<KokoroAneConverters::PolyphoneModel> loadG2pwIfAvailable(const std::filesystem::path& repo,
                                                                           const std::stop_token& stop);

    const KokoroAneVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const RepoDirectory repoDirectory_;
    const std::shared_ptr<const KokoroAneConverters> converters_;
    platform::dispatch::Clock* const clock_;
    const AppLogger logger_;
    const std::shared_ptr<MultilingualAssets> multilingualAssets_;

    mutable std::mutex mutex_;
    std::optional<KokoroAneMandarinG2P> mandarinG2P_;
    KokoroAneConverters::TextConverter japaneseG2P_;
    KokoroAneConverters::TextConverter frenchG2P_;
    std::shared_ptr<const KokoroAneLexicon> spanishLexiconCache_;
    std::optional<platform::dispatch::Clock::TimePoint> spanishLexiconRetryAfter_;
    std::shared_ptr<const MandarinCustomLexicon> mandarinCustomLexicon_;
    std::uint64_t generation_ = 0;
};

}  // namespace aurelon
