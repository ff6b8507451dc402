/*
 * Runs Cadrel speech synthesis from text or IPA to one run of float samples. initialize loads the
 * models and then the English front end; text is phonemized first and then takes the same path as
 * IPA: split into chunks, mapped to token ids, synthesized chunk by chunk and joined with silent
 * pauses. One mutex guards the store, synthesizer and phonemizer and is held through loading and
 * synthesis, so these calls run one at a time. Synthesis before initialize or after cleanup throws
 * notInitialized.
 */
#include "aurelon/tts/cadrel/CadrelManager.h"

#include <exception>

#include "aurelon/tts/cadrel/CadrelError.h"
#include "aurelon/tts/cadrel/CadrelModelStore.h"
#include "aurelon/tts/cadrel/CadrelSymbols.h"
#include "aurelon/tts/cadrel/CadrelSynthesizer.h"
#include "aurelon/tts/shared/LexiconAssetCache.h"
#include "aurelon/tts/shared/PhonemeChunker.h"
#include "aurelon/tts/shared/g2p/G2PModel.h"
#include "aurelon/tts/styletts2/StyleTTS2Phonemizer.h"
#include "aurelon/tts/styletts2/StyleTTS2ResourceDownloader.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace fs = std::filesystem;
namespace unicode = platform::foundation::unicode;
using platform::coreml::MLComputeUnits;

namespace {

// Every Cadrel symbol as a one-scalar token.
PhonemeTokenSet symbolTokens() {
    PhonemeTokenSet tokens;
    for (const char32_t scalar : CadrelSymbols::symbols())
        tokens.insert(unicode::fromCodePoints(std::u32string(1, scalar)));
    return tokens;
}

// Space separators (Zs) and the tab: the white space a pause looks past; line breaks are not.
bool isHorizontalSpace(std::string_view character) {
    const std::u32string scalars = unicode::toCodePoints(character);
    if (scalars.empty()) return false;
    // Only the first scalar of the grapheme is judged, so a space followed by a combining mark
    // still counts as a space.
    const char32_t c = scalars.front();
    return c == U'\t' || (unicode::isSeparator(c) && c != U'\u2028' && c != U'\u2029');
}

}  // namespace

CadrelManager::CadrelManager(CadrelVariant variant, std::optional<fs::path> directory,
                             MLComputeUnits computeUnits, float noiseScale, float speed)
    : logger_("CadrelManager"),
      variant_(variant),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      noiseScale_(noiseScale),
      speed_(speed) {}

CadrelManager::~CadrelManager() = default;

std::unique_ptr<CadrelManager> CadrelManager::downloadAndCreate(CadrelVariant variant,
                                                                std::optional<fs::path> directory,
                                                                MLComputeUnits computeUnits,
                                                                std::stop_token stop) {
    auto manager =
        std::make_unique<CadrelManager>(variant, std::move(directory), computeUnits,
                                        CadrelConstants::defaultNoiseScale, CadrelConstants::defaultSpeed);
    // If loading throws, the unique_ptr frees the manager and the caller gets the exception, not a
    // half-loaded manager.
    manager->initialize(stop);
    return manager;
}

// Reports on the synthesizer alone: it is also true when the front end failed to load and only IPA
// input is useful.
bool CadrelManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

void CadrelManager::initialize(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (synthesizer_) return;
    auto store = std::make_shared<CadrelModelStore>(variant_, directory_, computeUnits_);
    // Loads through the local pointer before any member is set, so a failed load leaves the
    // manager uninitialised and a later call can try again.
    store->loadIfNeeded(stop);
    store_ = store;
    synthesizer_ = std::make_shared<const CadrelSynthesizer>(store, variant_);
    try {
        loadFrontEnd(stop);
    } catch (const platform::dispatch::CancellationError&) {
        // A ready manager never retries its front end, so one stopped half-way must not count as
        // ready: the caller gets the cancellation and the next initialize() starts over.
        store_.reset();
        synthesizer_.reset();
        throw;
    }
}

// Called with mutex_ held. A failure other than a cancellation is logged and not passed on,
// because IPA synthesis works without the English front end.
void CadrelManager::loadFrontEnd(std::stop_token stop) {
    try {
        StyleTTS2ResourceDownloader::ensureG2PAssets(directory_, {}, stop);
        const fs::path kokoroFolder = StyleTTS2ResourceDownloader::ensureLexiconCache(directory_, stop);
        auto g2p = G2PModel::shared(directory_);
        g2p->ensureModelsAvailable();
        // One lexicon per initialisation, kept to the words the symbol table can spell.
        LexiconAssetCache lexicon;
        // The symbol tokens act as a filter here, so that a looked-up pronunciation can be turned
        // into token ids later.
        lexicon.ensureLoaded(kokoroFolder, symbolTokens(), LexiconAssetCache::englishFileName(false));
        const auto maps = lexicon.lexicons();
        phonemizer_ = std::make_shared<const StyleTTS2Phonemizer>(maps, std::move(g2p));
        logger_.info("Cadrel " + std::string(variant_.rawValue()) + " ready \u2014 lexicon " +
                     std::to_string(maps.word().size()) + " entries, compute " +
                     platform::coreml::computeUnitsName(computeUnits_));
    } catch (const std::exception& error) {
        // The downloads report a stop as their own failure; a stopped load is no broken front end.
        platform::dispatch::checkCancellation(stop);
        logger_.warning(std::string("English frontend load failed (") + error.what() +
                        "); text synthesis unavailable, use synthesize(ipa:). Detail: " + error.what());
        // A phonemizer with empty maps takes the place of the real one, so phonemizer_ is non-null
        // after every completed initialize and synthesizeText can take null to mean not
        // initialized.
        phonemizer_ = std::make_shared<const StyleTTS2Phonemizer>(PronunciationMap{}, PronunciationMap{});
    }
}

std::vector<float> CadrelManager::synthesizeText(std::string_view text, std::uint64_t noiseSeed) {
    std::lock_guard lock(mutex_);
    if (!phonemizer_) throw CadrelError::notInitialized();
    std::string phonemes;
    try {
        phonemes = phonemizer_->phonemize(text);
    } catch (const std::exception& error) {
        throw CadrelError::phonemizationFailed(error.what());
    }
    // The lock is already held here, which is why this calls the Locked variant and not
    // synthesizeIpa, which would lock the mutex again.
    return synthesizeIpaLocked(phonemes, noiseSeed);
}

std::vector<float> CadrelManager::synthesizeIpa(std::string_view ipa, std::uint64_t noiseSeed) {
    std::lock_guard lock(mutex_);
    return synthesizeIpaLocked(ipa, noiseSeed);
}

std::vector<std::string> CadrelManager::chunkPhonemes(std::string_view ipa) {
    // The limit of 240 scalars keeps a chunk within the encoder's 512 positions: 240 symbols with
    // blanks around them make 481 ids.
    return PhonemeChunker::chunkByUnicodeScalars(ipa, CadrelConstants::maxPhonemeChunkChars,
                                                 PhonemeChunker::defaultBoundaryPunctuation());
}

// The caller must hold mutex_. Chunks are handled in order, and an exception from one of them
// discards the audio gathered so far.
std::vector<float> CadrelManager::synthesizeIpaLocked(std::string_view ipa, std::uint64_t noiseSeed) {
    if (!synthesizer_) throw CadrelError::notInitialized();
    const std::vector<std::string> chunks = chunkPhonemes(ipa);
    if (chunks.empty()) throw CadrelError::inputProcessingFailed("no speakable phonemes in input");
    std::vector<float> audio;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::vector<std::int32_t> tokens =
            CadrelSymbols::intersperse(CadrelSymbols::sequence(chunks[i]));
        // Blanks surround the symbols, so n symbols give 2n + 1 ids and a chunk without any gives
        // at most the single blank.
        if (tokens.size() <= 1) continue;  // no known symbol: no audio, no pause, no model call
        // The pause follows the chunk before in the list, even one that was skipped.
        if (i > 0) audio.insert(audio.end(), pauseSamples(chunks[i - 1]), 0.0f);
        // Unsigned arithmetic wraps modulo 2^64. The next chunk's noise is drawn while this one is
        // decoded (a skipped chunk, rare, leaves it untaken).
        const std::optional<std::uint64_t> next =
            i + 1 < chunks.size() ? std::optional(noiseSeed + i + 1) : std::nullopt;
        // The seed follows the chunk's place in the list, skipped chunks included: with noiseSeed
        // 42, the third chunk gets 44 whether or not the second was spoken.
        const auto samples = synthesizer_->synthesize(tokens, noiseScale_, speed_, noiseSeed + i, next);
        audio.insert(audio.end(), samples.begin(), samples.end());
    }
    // Reached with no samples when, for example, every chunk was skipped for lack of known
    // symbols.
    if (audio.empty()) throw CadrelError::inputProcessingFailed("synthesis produced no audio");
    return audio;
}

void CadrelManager::cleanup() {
    std::lock_guard lock(mutex_);
    // Unloads explicitly before letting go: a caller of store() may still hold the shared pointer,
    // and dropping ours alone would then leave the models loaded. With all three pointers empty,
    // the next initialize starts afresh.
    if (store_) store_->unload();
    store_.reset();
    synthesizer_.reset();
    phonemizer_.reset();
}

// Gives the length of the silence after a chunk from its last character that is not horizontal
// space. For "a. " the space is dropped, the "." is found and the result is 5280 samples, 220 ms
// at 24 kHz.
std::size_t CadrelManager::pauseSamples(std::string_view chunk) {
    std::vector<std::string> characters = unicode::graphemes(chunk);
    while (!characters.empty() && isHorizontalSpace(characters.back())) characters.pop_back();
    std::size_t first = 0;
    while (first < characters.size() && isHorizontalSpace(characters[first])) ++first;
    // True only when nothing but spaces was there, or nothing at all; returning here keeps back()
    // below off an empty vector.
    if (first == characters.size()) return 1920;
    const std::string& last = characters.back();
    if (last == "?") return 6720;
    if (last == "!") return 5760;
    if (last == ".") return 5280;
    if (last == ";") return 3840;
    if (last == ":") return 3120;
    if (last == ",") return 2160;
    // Any other ending gets the shortest pause, 80 ms. That includes a line break or a closing
    // quote after a full stop, since only the very last character counts.
    return 1920;
}

std::shared_ptr<CadrelModelStore> CadrelManager::store() const {
    // The returned pointer is null before initialize and after cleanup. A copy taken earlier keeps
    // the store object alive, though cleanup still unloads it.
    std::lock_guard lock(mutex_);
    return store_;
}

std::shared_ptr<const StyleTTS2Phonemizer> CadrelManager::phonemizer() const {
    std::lock_guard lock(mutex_);
    return phonemizer_;
}

}  // namespace aurelon
