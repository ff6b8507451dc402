/*
 * Resolves text by switching on the store's variant: each case normalises the text, gets its
 * converter or lexicon from the loaders and returns the phonemes with what they came from. English
 * takes a longer path, where phonemize asks ensureEnglishPhonemizer for a phonemizer and passes
 * the neural model along as its fallback. One mutex guards the kept phonemizer, the custom
 * lexicon, the generation count, the ready flag and the retry time. It is released before a load
 * or a download starts, so two threads may do the same work at once, and what they built is
 * checked again before it is kept.
 */
#include "aurelon/tts/kokoro/frontend/KokoroAneFrontEnd.h"

#include <utility>

#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/assets/KokoroAneResourceDownloader.h"
#include "aurelon/tts/kokoro/assets/KokoroAneVocab.h"
#include "aurelon/tts/kokoro/frontend/KokoroAneConverters.h"
#include "aurelon/tts/kokoro/g2p/english/KokoroAneEnglishFallbacks.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinText.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneFrontEndLoaders.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStore.h"
#include "aurelon/tts/shared/EnglishTextNormalizer.h"
#include "aurelon/tts/shared/LexiconAssetCache.h"
#include "aurelon/tts/shared/VoriTextNormalizer.h"
#include "aurelon/tts/shared/g2p/G2PModel.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace fs = std::filesystem;
namespace unicode = platform::foundation::unicode;
using Downloader = KokoroAneResourceDownloader;

namespace {

// Forwards to the store, so the front end knows only the Models interface and runs just as well
// over another implementation of it.
class StoreModels final : public KokoroAneFrontEnd::Models {
public:
    explicit StoreModels(KokoroAneModelStore& store) : store_(store) {}
    KokoroAneVariant variant() const override { return store_.variant(); }
    std::optional<fs::path> directory() const override { return store_.directory(); }
    void loadIfNeeded(std::stop_token stop) override { store_.loadIfNeeded(stop); }
    KokoroAneVocab vocabulary() const override { return store_.vocabulary(); }
    KokoroAneFrontEndLoaders& loaders() override { return store_.frontEnds(); }

private:
    KokoroAneModelStore& store_;
};

const std::string kFlap = "\u027E";

// The flap takes two bytes in UTF-8 and "T" one, so the search resumes at at + 1, right behind the
// new letter: "wˈɔɾəɹ" becomes "wˈɔTəɹ".
void replaceFlaps(std::string& phonemes) {
    for (std::size_t at = phonemes.find(kFlap); at != std::string::npos; at = phonemes.find(kFlap, at + 1))
        phonemes.replace(at, kFlap.size(), "T");
}

}  // namespace

KokoroAneFrontEnd::KokoroAneFrontEnd(KokoroAneModelStore& store)
    : KokoroAneFrontEnd(std::make_shared<StoreModels>(store)) {}

// `models` must not be null: models_ is declared before englishG2P_, so it is already set when its
// directory picks the shared G2P model.
KokoroAneFrontEnd::KokoroAneFrontEnd(std::shared_ptr<Models> models)
    : models_(std::move(models)),
      logger_("KokoroAneManager"),
      englishLexiconCache_(std::make_shared<LexiconAssetCache>()),
      englishG2P_(G2PModel::shared(models_->directory())) {}

KokoroAneFrontEnd::~KokoroAneFrontEnd() = default;

KokoroAneFrontEndResult KokoroAneFrontEnd::resolveFrontend(std::string_view text, std::stop_token stop) {
    using Language = VoriTextNormalizer::Language;
    KokoroAneFrontEndLoaders& loaders = models_->loaders();
    const KokoroAneConverters& converters = loaders.converters();
    switch (models_->variant().value()) {
        case KokoroAneVariant::english: {
            // No load here: ensureEnglishPhonemizer does it, where a failing store degrades the
            // phonemizer instead of ending the call.
            std::string normalized = EnglishTextNormalizer::normalizeForFrontend(text);
            std::string phonemes = phonemize(normalized, stop);
            return {std::move(normalized), std::move(phonemes), std::nullopt};
        }
        case KokoroAneVariant::mandarin: {
            // Loading comes before the look at the text, so a store that cannot load fails the
            // call even for text that needs no converter.
            models_->loadIfNeeded(stop);
            std::string normalized = VoriTextNormalizer::normalize(text, Language::mandarin);
            if (!MandarinText::looksLikeHanzi(normalized))
                return {std::nullopt, std::move(normalized), std::nullopt};
            KokoroAnePhonemeChunk chunk =
                loaders.mandarinG2PPipeline(stop).phonemizeTracingPunctuation(normalized);
            // A chunk without sources still yields an empty value, not nullopt, so converted text
            // stays distinct from text taken as phonemes.
            return {std::move(normalized), std::move(chunk.phonemes),
                    chunk.sources ? std::move(chunk.sources) : KokoroAnePunctuationSources{}};
        }
        case KokoroAneVariant::japanese: {
            // Empty text would pass the check, which finds no scalar to refuse, so it is kept out
            // here and goes on to the converter.
            if (!text.empty() && looksLikePrecomputedJapaneseIPA(text))
                return {std::nullopt, std::string(text), std::nullopt};
            // Folding comes first so that the normaliser sees full-width forms: "ｱイ 1" reaches it
            // as "アイ 1".
            std::string normalized =
                VoriTextNormalizer::normalize(converters.foldHalfWidthForms(text), Language::japanese);
            const KokoroAneConverters::TextConverter converter = loaders.japaneseG2PPipeline(stop);
            std::string phonemes = converter(normalized, stop);
            return {std::move(normalized), std::move(phonemes), std::nullopt};
        }
        case KokoroAneVariant::spanish: {
            std::string normalized = VoriTextNormalizer::normalize(text, Language::spanish);
            const std::shared_ptr<const KokoroAneLexicon> lexicon = loaders.spanishLexicon(stop);
            // The error gets `text`, not `normalized`, so it quotes what the caller wrote.
            std::string phonemes = nonEmpty(converters.phonemizeSpanish(normalized, *lexicon), text);
            return {std::move(normalized), std::move(phonemes), std::nullopt};
        }
        case KokoroAneVariant::french: {
            std::string normalized = VoriTextNormalizer::normalize(text, Language::french);
            const KokoroAneConverters::TextConverter converter = loaders.frenchG2PPipeline(stop);
            std::string phonemes = nonEmpty(converter(normalized, stop), text);
            return {std::move(normalized), std::move(phonemes), std::nullopt};
        }
    }
    // Each case above returns, so this is reached only by a variant value none of them names.
    throw KokoroAneError::inputProcessingFailed("unknown variant");
}

std::string KokoroAneFrontEnd::phonemes(std::string_view text, std::stop_token stop) {
    return resolveFrontend(text, std::move(stop)).phonemes;
}

// Never asks for the variant, so a manager of another language can use it. Unlike the English case
// of resolveFrontend, it lets a failure to prepare the G2P files end the call.
std::string KokoroAneFrontEnd::englishPhonemes(std::string_view text, std::stop_token stop) {
    prepareEnglishFrontend(stop);
    return phonemize(EnglishTextNormalizer::normalizeForFrontend(text), stop);
}

// The flag is set after the last step, so an exception on the way leaves it unset and the next
// call runs the steps again. The folder's value is not looked at: a lexicon that could not be
// fetched does not fail the preparation, and ensureEnglishPhonemizer asks for it again.
void KokoroAneFrontEnd::prepareEnglishFrontend(std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        if (englishFrontendReady_) return;
    }
    Downloader::ensureG2PAssets(models_->directory(), {}, &models_->loaders().clock(), stop);
    englishG2P_->ensureModelsAvailable();
    englishLexiconFolder(stop);
    std::lock_guard lock(mutex_);
    englishFrontendReady_ = true;
}

void KokoroAneFrontEnd::prepareEnglishPhonemizer(std::stop_token stop) {
    ensureEnglishPhonemizer(stop);
}

// Stays false after a call served without the lexicon, as such a phonemizer is not stored.
bool KokoroAneFrontEnd::isEnglishPhonemizerReady() const {
    std::lock_guard lock(mutex_);
    return englishPhonemizer_.has_value();
}

// Dropping the old phonemizer and raising the count under one lock covers both orders: a build
// stored earlier is dropped here, and one stored later finds the count changed.
void KokoroAneFrontEnd::setEnglishCustomLexicon(KokoroAneEnglishPhonemizer::CustomLexicon lexicon) {
    std::lock_guard lock(mutex_);
    englishCustomLexicon_ = std::move(lexicon);
    englishPhonemizer_.reset();
    ++englishGeneration_;
}

void KokoroAneFrontEnd::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    models_->loaders().setMandarinCustomLexicon(std::move(lexicon));
}

// Raising the count keeps a build still running from putting its phonemizer back after the
// clean-up. The custom lexicon, the ready flag and the retry time stay as they are.
void KokoroAneFrontEnd::cleanup() {
    std::lock_guard lock(mutex_);
    englishPhonemizer_.reset();
    ++englishGeneration_;
}

// Works on its own copy of the phonemizer, so a clean-up on another thread cannot take it away
// midway. Flaps are replaced in the finished string, which also covers those from custom words.
std::string KokoroAneFrontEnd::phonemize(std::string_view normalizedText, const std::stop_token& stop) {
    const KokoroAneEnglishPhonemizer phonemizer = ensureEnglishPhonemizer(stop);
    std::string phonemes = models_->loaders().converters().phonemizeEnglish(
        phonemizer, normalizedText, KokoroAneEnglishFallbacks::neuralModel(englishG2P_));
    replaceFlaps(phonemes);
    return phonemes;
}

KokoroAneEnglishPhonemizer KokoroAneFrontEnd::ensureEnglishPhonemizer(const std::stop_token& stop) {
    KokoroAneEnglishPhonemizer::CustomLexicon custom;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (englishPhonemizer_) return *englishPhonemizer_;
        custom = englishCustomLexicon_;
        // Read under the same lock as the lexicon copy, so the two belong together. If the count
        // is 3 here and a new lexicon makes it 4 during the build, 3 no longer matches and the
        // result is not stored.
        generation = englishGeneration_;
    }
    // Copies `custom`, so it may only be called before the move into `built`. Its result is
    // returned without being stored, so the next call tries for the lexicon again.
    const auto degraded = [&](KokoroAneEnglishPhonemizer::CharacterSet punctuation) {
        return KokoroAneEnglishPhonemizer(nullptr, nullptr, custom, std::move(punctuation), false);
    };
    // Reads the exception being handled, so it must be called inside a catch block.
    const auto warn = [&] {
        logger_.warning("English lexicon unavailable (" + errorDescription(std::current_exception()) +
                        "); using BART G2P only");
    };
    KokoroAneVocab vocab;
    try {
        models_->loadIfNeeded(stop);
        vocab = models_->vocabulary();
    } catch (const platform::dispatch::CancellationError&) {
        // The caller stopped: a degraded phonemizer would speak for a call that no longer wants one.
        throw;
    } catch (...) {
        warn();
        return degraded({});
    }
    KokoroAneEnglishPhonemizer::CharacterSet punctuation = KokoroAneEnglishPhonemizer::punctuationOf(vocab);
    // Empty both after a failed fetch and while the retry wait runs, which is why no warning is
    // given here: it would repeat with every text.
    const std::optional<fs::path> folder = englishLexiconFolder(stop);
    if (!folder) return degraded(std::move(punctuation));
    PhonemeTokenSet tokens;
    for (const auto& entry : vocab.map()) tokens.insert(entry.first);
    try {
        englishLexiconCache_->ensureLoaded(*folder, tokens, LexiconAssetCache::englishFileName(false));
    } catch (...) {
        warn();
        return degraded(std::move(punctuation));
    }
    const LexiconAssetCache::Lexicons lexicons = englishLexiconCache_->lexicons();
    KokoroAneEnglishPhonemizer built(lexicons.sharedWord(), lexicons.sharedCaseSensitive(), std::move(custom),
                                     std::move(punctuation), false);
    std::lock_guard lock(mutex_);
    // A custom lexicon set meanwhile is not in this one: it serves this call only.
    if (generation == englishGeneration_) englishPhonemizer_ = built;
    return built;
}

// Returns nothing without a request while the wait runs. With the 300 second window, a failure at
// second 1000 blocks tries up to 1300, when the comparison no longer holds and the next call
// fetches. A success clears the wait.
std::optional<fs::path> KokoroAneFrontEnd::englishLexiconFolder(const std::stop_token& stop) {
    platform::dispatch::Clock& clock = models_->loaders().clock();
    {
        std::lock_guard lock(mutex_);
        if (englishLexiconRetryAfter_ && clock.now() < *englishLexiconRetryAfter_) return std::nullopt;
    }
    // A stop throws from here, before the retry wait below could hold the next call off the lexicon.
    std::optional<fs::path> folder = Downloader::ensureEnglishLexicon(models_->directory(), false, stop);
    std::lock_guard lock(mutex_);
    if (folder)
        englishLexiconRetryAfter_.reset();
    else
        englishLexiconRetryAfter_ = clock.now() + KokoroAneFrontEndLoaders::retryWindow;
    return folder;
}

bool KokoroAneFrontEnd::looksLikePrecomputedJapaneseIPA(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        const char32_t c = unicode::nextCodePoint(text, index);
        // The ASCII ranges leave a hole at 0x30 to 0x39, so "ko1" is refused for its digit, and
        // end at 0x7E, before DEL. In "koɲɲiʨiwa" the letters ɲ (0x272) and ʨ (0x2A8) fall in 0xC0
        // to 0x3FF, while か (0x304B) is beyond all the ranges.
        const bool allowed = (c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x7E) || c == 0xAB || c == 0xBB ||
                             (c >= 0xC0 && c <= 0x3FF) || (c >= 0x1D00 && c <= 0x1DBF) ||
                             (c >= 0x2010 && c <= 0x2027) || c == 0x2039 || c == 0x203A;
        if (!allowed) return false;
    }
    return true;
}

// Looks at the first scalar of each grapheme, so a letter with marks counts as a letter while a
// combining mark standing alone does not.
std::string KokoroAneFrontEnd::nonEmpty(std::string phonemes, std::string_view text) {
    for (const std::string& character : unicode::graphemes(phonemes)) {
        std::size_t index = 0;
        if (unicode::isLetter(unicode::nextCodePoint(character, index))) return phonemes;
    }
    throw KokoroAneError::inputProcessingFailed("G2P produced no phonemes for '" + std::string(text) + "'.");
}

}  // namespace aurelon
