/*
 * Loads the text front ends of the Mandarin, Japanese, French and Spanish stores on first use and
 * keeps them. A loader looks in its cache under the mutex and notes the generation, then downloads
 * and builds without the lock, and stores its result only if clear() has not run meanwhile. Slow
 * work thus never blocks other callers, at the price that two of them may build the same thing at
 * once. Required assets throw when missing, while optional ones are logged and done without.
 */
#include "aurelon/tts/kokoro/pipeline/KokoroAneFrontEndLoaders.h"

#include <condition_variable>
#include <utility>

#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/assets/KokoroAneResourceDownloader.h"
#include "aurelon/tts/shared/g2p/MultilingualG2PModel.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace fs = std::filesystem;
using Downloader = KokoroAneResourceDownloader;

// Whether the multilingual model files were made sure of for this store. The French fallback asks
// once, not at every unknown word; a failed (or stopped) check is tried again by the next word. One
// word checks at a time; the others wait for it, each until its own stop.
struct KokoroAneFrontEndLoaders::MultilingualAssets {
    std::mutex mutex;
    // The _any variant is needed because its wait accepts a stop token, which the plain condition
    // variable does not.
    std::condition_variable_any changed;
    bool ready = false;
    bool checking = false;

    void ensure(const std::optional<fs::path>& directory, platform::dispatch::Clock* clock,
                std::stop_token stop) {
        {
            // The wait returns false only when this caller was stopped while another check was
            // still running. If that check has ended, the caller goes on even with a stop
            // requested.
            std::unique_lock lock(mutex);
            if (!changed.wait(lock, stop, [&] { return !checking; }))
                throw platform::dispatch::CancellationError();
            if (ready) return;
            // Claims the check while still holding the lock, so two words cannot both start one.
            // The lock is then dropped, or waiting words could not react to their own stop during
            // the download.
            checking = true;
        }
        try {
            Downloader::ensureMultilingualG2PAssets(directory, {}, clock, stop);
        } catch (...) {
            // The claim has to be given back on failure too, otherwise the waiting words would
            // wait for good. If this word was merely stopped, the next one runs the check under
            // its own token.
            finish(false);
            throw;
        }
        finish(true);
    }

private:
    void finish(bool done) {
        {
            std::lock_guard lock(mutex);
            ready = done;
            checking = false;
        }
        // Wakes the waiting words together: after a success they can all return, after a failure
        // one claims the next check and the rest wait again.
        changed.notify_all();
    }
};

// Null converters and a null clock are replaced by the available converters and the shared system
// clock. A clock passed in is not owned; it must outlive this object and also the French
// converters it hands out, whose fallback keeps the pointer.
KokoroAneFrontEndLoaders::KokoroAneFrontEndLoaders(KokoroAneVariant variant,
                                                   std::optional<fs::path> directory,
                                                   RepoDirectory repoDirectory,
                                                   std::shared_ptr<const KokoroAneConverters> converters,
                                                   platform::dispatch::Clock* clock, AppLogger logger)
    : variant_(variant),
      directory_(std::move(directory)),
      repoDirectory_(std::move(repoDirectory)),
      converters_(converters ? std::move(converters)
                             : std::make_shared<const KokoroAneConverters>(KokoroAneConverters::available())),
      clock_(clock ? clock : &platform::dispatch::SystemClock::shared()),
      logger_(std::move(logger)),
      multilingualAssets_(std::make_shared<MultilingualAssets>()),
      mandarinCustomLexicon_(std::make_shared<const MandarinCustomLexicon>()) {}

KokoroAneMandarinG2P KokoroAneFrontEndLoaders::mandarinG2PPipeline(std::stop_token stop) {
    std::uint64_t generation = 0;
    {
        // Cache and generation are read under one lock, so a clear() falls either before both or
        // after both.
        std::lock_guard lock(mutex_);
        if (mandarinG2P_) return *mandarinG2P_;
        generation = generation_;
    }
    if (variant_ != KokoroAneVariant::mandarin)
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
    // The callback itself may be unset, which counts as having no repository yet. Unlike the
    // Japanese loader, this one then refuses instead of working out a folder.
    const std::optional<fs::path> repo = repoDirectory_ ? repoDirectory_() : std::nullopt;
    if (!repo) throw KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)");

    const fs::path folder = Downloader::ensureMandarinG2P(*repo, {}, stop);
    MandarinPinyinDict dict =
        converters_->loadPinyin(folder / "pinyin_single.bin", folder / "pinyin_phrases.bin");
    // Counted now because the dictionary is moved into the converter before the log line is
    // written.
    const std::size_t phrases = dict.phrases().size();
    const std::size_t singles = dict.singles().size();

    std::optional<MandarinJiebaHmm> jieba;
    // The download stands outside the try block, so a stop or error it throws reaches the caller.
    // Only a failure to load the tables is reduced to a warning, and the converter is then built
    // without them.
    if (const auto jiebaFolder = Downloader::ensureMandarinJiebaHmm(*repo, stop)) {
        try {
            jieba.emplace(converters_->loadJieba(*jiebaFolder));
            logger_.info(
                "Loaded jieba HMM tables (emit chars=" + std::to_string(jieba->tables().emit().size()) + ")");
        } catch (...) {
            logger_.warning("Jieba HMM tables failed to parse (" +
                            errorDescription(std::current_exception()) + "); HMM segmentation disabled.");
        }
    }
    // A missing model becomes a null pointer, which the log line below reports as off.
    const KokoroAneConverters::PolyphoneModel g2pw = loadG2pwIfAvailable(*repo, stop).value_or(nullptr);
    const bool hasJieba = jieba.has_value();
    KokoroAneConverters::MandarinConverter converter =
        converters_->makeMandarin(std::move(dict), std::move(jieba), g2pw);

    KokoroAneMandarinG2P built;
    {
        // The lexicon is read after the last download, so one set meanwhile is the one built in.
        std::lock_guard lock(mutex_);
        built = KokoroAneMandarinG2P{std::move(converter), mandarinCustomLexicon_};
        // If clear() raised the generation from 3 to 4 during the build, the result still goes to
        // this caller but is not cached, so the next call loads afresh.
        if (generation == generation_) mandarinG2P_ = built;
    }
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phrases) +
                 ", singles=" + std::to_string(singles) + ", jieba=" + (hasJieba ? "true" : "false") +
                 ", g2pw=" + (g2pw ? "on" : "off") + ")");
    return built;
}

// Gives nothing both when there is no model folder and when loading fails, so the caller treats
// the two alike. Errors from the download call are not caught here and end the whole Mandarin
// load.
std::optional<KokoroAneConverters::PolyphoneModel> KokoroAneFrontEndLoaders::loadG2pwIfAvailable(
    const fs::path& repo, const std::stop_token& stop) {
    const auto folder = Downloader::ensureMandarinG2pw(repo, stop);
    if (!folder) return std::nullopt;
    try {
        return converters_->loadG2pw(*folder);
    } catch (...) {
        logger_.warning("g2pW load failed (" + errorDescription(std::current_exception()) + ")" +
                        " \u2014 Mandarin G2P will run dict-only");
        return std::nullopt;
    }
}

KokoroAneConverters::TextConverter KokoroAneFrontEndLoaders::japaneseG2PPipeline(std::stop_token stop) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (japaneseG2P_) return japaneseG2P_;
        generation = generation_;
    }
    if (variant_ != KokoroAneVariant::japanese)
        throw KokoroAneError::inputProcessingFailed("Japanese G2P requested on a non-japanese store");
    std::optional<fs::path> repo = repoDirectory_ ? repoDirectory_() : std::nullopt;
    // Before the store has a repository folder, the path is derived from the base directory, so
    // Japanese text conversion can be set up ahead of the models.
    if (!repo) repo = Downloader::repositoryDirectory(KokoroAneVariant::japanese, directory_);
    // The check captures this shared pointer rather than the loader, which keeps the converters
    // alive for as long as the callback exists.
    const auto converters = converters_;
    const fs::path folder = Downloader::ensureJapaneseG2P(
        *repo,
        [converters](const std::string& name, const fs::path& file) {
            converters->checkMecabAsset(name, file);
        },
        stop);
    KokoroAneConverters::TextConverter converter = converters_->makeJapanese(folder);
    {
        std::lock_guard lock(mutex_);
        if (generation == generation_) japaneseG2P_ = converter;
    }
    logger_.info("Loaded Japanese G2P (MeCab + Cutlet)");
    return converter;
}

KokoroAneConverters::TextConverter KokoroAneFrontEndLoaders::frenchG2PPipeline(std::stop_token stop) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (frenchG2P_) return frenchG2P_;
        generation = generation_;
    }
    if (variant_ != KokoroAneVariant::french)
        throw KokoroAneError::inputProcessingFailed("French G2P requested on a non-french store");
    const fs::path file = Downloader::ensureLexiconCache("fr_lexicon_cache.json", directory_, stop);
    KokoroAneLexicon lexicon = converters_->readLexicon(file);
    // Taken before the lexicon is moved into the converter.
    const std::size_t entries = lexicon.lower.size();
    // Only looked up here: the model loads itself at its first word.
    std::shared_ptr<MultilingualG2PModel> model = MultilingualG2PModel::shared(directory_);
    // The fallback captures copies and not the loader, so a converter already handed out works on
    // after clear() or after the loader is gone. The asset state is shared with converters built
    // later, which therefore do not repeat a check that succeeded.
    KokoroAneConverters::WordFallback fallback =
        [model, assets = multilingualAssets_, directory = directory_, clock = clock_](
            const std::string& word, std::stop_token stop) -> std::optional<std::string> {
        // Has to come before phonemize, since the model loads its files at the first word. The
        // token is the one passed with this word, not the one the pipeline was loaded with.
        assets->ensure(directory, clock, stop);
        const auto tokens = model->phonemize(word, MultilingualG2PLanguage::french);
        if (!tokens) return std::nullopt;
        // Tokens are joined without a separator: "a" and "b" give "ab".
        std::string joined;
        for (const std::string& token : *tokens) joined += token;
        return joined;
    };
    KokoroAneConverters::TextConverter converter =
        converters_->makeFrench(std::move(lexicon), std::move(fallback));
    {
        std::lock_guard lock(mutex_);
        if (generation == generation_) frenchG2P_ = converter;
    }
    logger_.info("Loaded French G2P (" + std::to_string(entries) + " lexicon entries)");
    return converter;
}

// Apart from a stop, a failed load does not reach the caller, who gets an empty lexicon instead.
std::shared_ptr<const KokoroAneLexicon> KokoroAneFrontEndLoaders::spanishLexicon(std::stop_token stop) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (spanishLexiconCache_) return spanishLexiconCache_;
        // Within the window after a failure the empty lexicon is returned at once, so a missing
        // network does not cost a download attempt per call. The cache is looked at first, so a
        // lexicon that another caller loaded meanwhile wins over the window.
        if (spanishLexiconRetryAfter_ && clock_->now() < *spanishLexiconRetryAfter_)
            return std::make_shared<const KokoroAneLexicon>();
        generation = generation_;
    }
    try {
        const fs::path file = Downloader::ensureLexiconCache("es_lexicon_cache.json", directory_, stop);
        auto lexicon = std::make_shared<const KokoroAneLexicon>(converters_->readLexicon(file));
        {
            std::lock_guard lock(mutex_);
            if (generation == generation_) spanishLexiconCache_ = lexicon;
        }
        logger_.info("Loaded Spanish lexicon (" + std::to_string(lexicon->lower.size()) + " exceptions)");
        return lexicon;
    } catch (const platform::dispatch::CancellationError&) {
        // Stopped, not unavailable: no retry window, so the next call fetches the lexicon.
        throw;
    } catch (...) {
        // A stop can also surface as some other error, such as a broken transfer. Throwing here
        // keeps it from being logged as unavailable and from opening a retry window.
        platform::dispatch::checkCancellation(stop);
        logger_.warning("Spanish lexicon unavailable (" + errorDescription(std::current_exception()) +
                        "); using spelling rules only");
        std::lock_guard lock(mutex_);
        // After a clear() the window is not set, because that call is meant to allow a fresh
        // attempt immediately.
        if (generation == generation_) spanishLexiconRetryAfter_ = clock_->now() + retryWindow;
        return std::make_shared<const KokoroAneLexicon>();
    }
}

void KokoroAneFrontEndLoaders::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    auto shared = std::make_shared<const MandarinCustomLexicon>(std::move(lexicon));
    std::lock_guard lock(mutex_);
    mandarinCustomLexicon_ = shared;
    // The cached pipeline takes the new lexicon in place, without loading the dictionaries again.
    // Copies returned earlier keep the lexicon they were given.
    if (mandarinG2P_) mandarinG2P_->customLexicon = shared;
}

std::shared_ptr<const MandarinCustomLexicon> KokoroAneFrontEndLoaders::mandarinCustomLexicon() const {
    std::lock_guard lock(mutex_);
    return mandarinCustomLexicon_;
}

// Pipelines already handed out stay usable, since callers hold their own copies. The custom
// lexicon and the state of the multilingual files are kept.
void KokoroAneFrontEndLoaders::clear() {
    std::lock_guard lock(mutex_);
    mandarinG2P_.reset();
    japaneseG2P_ = nullptr;
    frenchG2P_ = nullptr;
    spanishLexiconCache_.reset();
    spanishLexiconRetryAfter_.reset();
    // Raised under the same lock as the resets, so a load still in progress sees that its result
    // is out of date and does not refill the emptied cache.
    ++generation_;
}

}  // namespace aurelon
