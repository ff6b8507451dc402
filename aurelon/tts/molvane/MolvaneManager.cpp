/*
 * Turns text into samples in stages: sentences() cuts the text, phonemesLocked() turns a sentence
 * into phonemes, chunks() limits their length, and synthesizeChunks() runs the models and joins
 * the audio. Models, vocabulary and converter live in the store, which initialize() must fill
 * before a request. The English front end is prepared there or by the first English request.
 * initialize(), cleanup() and the requests take the mutex once and then call private methods that
 * expect it to be held, because a std::mutex must not be locked again by the thread that owns it.
 * isAvailable() asks the store without taking it.
 */
#include "aurelon/tts/molvane/MolvaneManager.h"

#include <exception>

#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/assets/KokoroAneResourceDownloader.h"
#include "aurelon/tts/kokoro/assets/KokoroAneVocab.h"
#include "aurelon/tts/kokoro/g2p/english/KokoroAneEnglishFallbacks.h"
#include "aurelon/tts/molvane/MolvaneError.h"
#include "aurelon/tts/molvane/MolvaneModelStore.h"
#include "aurelon/tts/molvane/MolvaneSynthesizer.h"
#include "aurelon/tts/molvane/g2p/MolvaneG2P.h"
#include "aurelon/tts/shared/EnglishTextNormalizer.h"
#include "aurelon/tts/shared/LexiconAssetCache.h"
#include "aurelon/tts/shared/PhonemeChunker.h"
#include "aurelon/tts/shared/g2p/G2PModel.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

namespace unicode = platform::foundation::unicode;
using Downloader = KokoroAneResourceDownloader;

// The range runs from line feed over vertical tab and form feed to carriage return; the others are
// next line, line separator and paragraph separator.
bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The danda and the double danda, which end a sentence without needing white space after them.
bool isDanda(char32_t c) {
    return c == 0x0964 || c == 0x0965;
}

// U+2026 is the ellipsis as a single character; three separate full stops match through the last
// of them.
bool endsSentence(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == 0x2026;
}

// A character is classified by its first scalar, so a full stop that carries a combining mark
// still counts as a full stop. The 0 for an empty string belongs to none of the classes above.
char32_t firstScalar(std::string_view character) {
    std::size_t index = 0;
    return character.empty() ? 0 : unicode::nextCodePoint(character, index);
}

// Spaces and tabs at both ends removed (white space other than line breaks).
std::string trimmedOfSpaces(const std::string& text) {
    // Trimming works on scalars because white space outside ASCII takes several bytes in UTF-8.
    const std::u32string scalars = unicode::toCodePoints(text);
    std::size_t begin = 0, end = scalars.size();
    const auto space = [](char32_t c) { return unicode::isWhitespace(c) && !isLineBreak(c); };
    while (begin < end && space(scalars[begin])) ++begin;
    while (end > begin && space(scalars[end - 1])) --end;
    return unicode::fromCodePoints(std::u32string_view(scalars).substr(begin, end - begin));
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since find() would then match at each position and the
// loop would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

// The directory goes to the store and to the English model, so it must not be moved into the first
// of them. Each dialect gets a lexicon cache of its own, which outlives the phonemizers built from
// it.
MolvaneManager::MolvaneManager(MolvaneVersion version, MolvaneVariant variant,
                               std::optional<std::filesystem::path> directory,
                               platform::coreml::MLComputeUnits computeUnits)
    : logger_("MolvaneManager"),
      store_(std::make_shared<MolvaneModelStore>(version, variant, directory, computeUnits)),
      englishG2P_(G2PModel::shared(directory)),
      americanLexiconCache_(std::make_shared<LexiconAssetCache>()),
      britishLexiconCache_(std::make_shared<LexiconAssetCache>()),
      version_(version) {}

MolvaneManager::~MolvaneManager() = default;

std::unique_ptr<MolvaneManager> MolvaneManager::downloadAndCreate(MolvaneVersion version, MolvaneVariant variant,
                                                                  std::optional<std::filesystem::path> directory,
                                                                  platform::coreml::MLComputeUnits computeUnits,
                                                                  std::stop_token stop) {
    // If initialize() throws, the unique_ptr destroys the half-prepared manager and the exception
    // reaches the caller.
    auto manager = std::make_unique<MolvaneManager>(version, variant, std::move(directory), computeUnits);
    manager->initialize(std::nullopt, stop);
    return manager;
}

// The version's own list decides: bf_isabella passes on 1.2 and throws on 1.0.
void MolvaneManager::checkVoice(MolvaneVoice voice) const {
    for (const MolvaneVoice known : version_.voices())
        if (known == voice) return;
    throw MolvaneError::unsupportedVoice(std::string(voice.rawValue()), std::string(version_.rawValue()));
}

void MolvaneManager::initialize(std::optional<std::vector<MolvaneVoice>> voices, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    const std::vector<MolvaneVoice> wanted = voices ? *voices : version_.voices();
    // The whole list is checked before the first load, so a refused voice leaves the store as it
    // was.
    for (const MolvaneVoice voice : wanted) checkVoice(voice);
    store_->loadIfNeeded(stop);
    // phonemesLocked() asks the store for the converter on each 1.3 request, English ones
    // included, so it has to be loaded whatever voices were named.
    if (version_ == MolvaneVersion::v13) store_->loadG2PIfNeeded(stop);
    // One English voice is enough to stop the search, because the preparation does not depend on
    // the dialect. The British lexicon is fetched later, by ensurePhonemizer().
    for (const MolvaneVoice voice : wanted)
        if (voice.language().isEnglish()) {
            ensureEnglishFrontend(stop);
            break;
        }
}

bool MolvaneManager::isAvailable() const {
    try {
        // models() throws a MolvaneError while nothing is loaded, and that error is the answer
        // here; other exceptions pass through.
        store_->models();
        return true;
    } catch (const MolvaneError&) {
        return false;
    }
}

std::vector<float> MolvaneManager::synthesize(std::string_view text, MolvaneVoice voice, float speed,
                                              std::uint64_t noiseSeed, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // phonemesLocked() checks the voice too, but a text without sentences never gets that far and
    // a wrong voice must be refused all the same.
    checkVoice(voice);
    // Chunks of all sentences are gathered before any is spoken, so their index, and with it the
    // seed, runs through the whole text: two sentences of one chunk each under seed 7 are spoken
    // with 7 and 8. A sentence that fails to convert also ends the call before any audio is
    // computed.
    std::vector<std::string> all;
    for (const std::string& sentence : sentences(text)) {
        std::string phonemes;
        try {
            phonemes = phonemesLocked(sentence, voice, stop);
        } catch (const KokoroAneError& error) {
            // A sentence of punctuation alone has nothing to speak; whether anything is left over is
            // decided once all sentences are in.
            if (error.kind() != KokoroAneError::Kind::inputProcessingFailed) throw;
            continue;
        }
        for (std::string& chunk : chunks(phonemes)) all.push_back(std::move(chunk));
    }
    return synthesizeChunks(all, voice, speed, noiseSeed, stop);
}

std::vector<float> MolvaneManager::synthesizePhonemes(std::string_view phonemes, MolvaneVoice voice, float speed,
                                                      std::uint64_t noiseSeed, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    checkVoice(voice);
    return synthesizeChunks(chunks(phonemes), voice, speed, noiseSeed, stop);
}

std::string MolvaneManager::phonemes(std::string_view text, MolvaneVoice voice, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    return phonemesLocked(text, voice, stop);
}

std::string MolvaneManager::phonemesLocked(std::string_view text, MolvaneVoice voice,
                                           const std::stop_token& stop) {
    checkVoice(voice);
    store_->vocabulary();  // notInitialized before the models are loaded
    std::shared_ptr<const MolvaneG2P> g2p;
    if (version_ == MolvaneVersion::v13) g2p = store_->molvaneG2P();
    const MolvaneLanguage language = voice.language();
    if (language.isEnglish()) return englishPhonemes(text, voice, g2p, stop);
    // The converter is present on 1.3 only, so on other versions a voice that is not English has
    // no route to phonemes.
    if (!g2p) throw MolvaneError::unsupportedVoice(std::string(voice.rawValue()), std::string(version_.rawValue()));
    return g2p->phonemize(text, language);
}

void MolvaneManager::cleanup() {
    std::lock_guard lock(mutex_);
    store_->unload();
    // The phonemizers carry the punctuation set taken from the vocabulary, so they are dropped
    // with it. The next request rebuilds them from the lexicon caches, which are kept.
    americanPhonemizer_.reset();
    britishPhonemizer_.reset();
}

std::vector<float> MolvaneManager::synthesizeChunks(const std::vector<std::string>& chunks, MolvaneVoice voice,
                                                    float speed, std::uint64_t noiseSeed,
                                                    const std::stop_token& stop) {
    // Asking for the models first means that an unloaded engine reports notInitialized even for an
    // empty list of chunks.
    const auto [text, acoustic] = store_->models();
    const KokoroAneVocab vocab = store_->vocabulary();
    // Version 1.0 is a single-voice model without a voice input.
    const std::optional<MolvaneVoice> modelVoice =
        version_ == MolvaneVersion::v10 ? std::nullopt : std::optional<MolvaneVoice>(voice);
    std::vector<float> samples;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // A stop takes effect between chunks; the synthesizer does not receive the token, so a
        // chunk already begun runs to its end.
        platform::dispatch::checkCancellation(stop);
        const std::vector<std::int32_t> ids = vocab.encode(chunks[i]);
        // Two ids are the frame alone. The index is used up all the same: if chunk 0 is skipped
        // under seed 7, chunk 1 is still spoken with 8.
        if (ids.size() < 3) continue;  // nothing the vocabulary knows between the framing zeros
        // Unsigned arithmetic wraps modulo 2^64, as the seed of chunk i must.
        const std::vector<float> chunk =
            MolvaneSynthesizer::synthesize(ids, modelVoice, speed, noiseSeed + i, *text, *acoustic);
        samples.insert(samples.end(), chunk.begin(), chunk.end());
    }
    // Reached with no samples both when there were no chunks and when all of them were skipped.
    if (samples.empty()) throw MolvaneError::inputProcessingFailed("no speakable phonemes in input");
    return samples;
}

// Walks the text character by character and remembers the one before, because a full stop ends a
// sentence only once white space follows. In "3.5 m. Yes" the first stop is followed by 5 and
// stays inside; the second is followed by a space, which gives "3.5 m." and "Yes".
std::vector<std::string> MolvaneManager::sentences(std::string_view text) {
    std::vector<std::string> found;
    std::string current;
    // Set by close() so that white space ahead of the next sentence is dropped, and cleared by the
    // first character that is kept.
    bool skipping = false;
    const auto close = [&] {
        found.push_back(trimmedOfSpaces(current));
        current.clear();
        skipping = true;
    };
    char32_t previous = 0;
    for (const std::string& character : unicode::graphemes(text)) {
        const char32_t first = firstScalar(character);
        const bool whitespace = unicode::isWhitespace(first);
        const char32_t before = previous;
        // Updated before the branches, since some of them leave the iteration early and the next
        // character would otherwise be judged against an older one.
        previous = first;
        if (isLineBreak(first)) {
            close();
            continue;
        }
        // Here the current character is not used up: a letter falls through and opens the next
        // sentence, and a space is dropped by the skipping test. In the branch below it is the
        // white space itself that ends the sentence.
        if (isDanda(before)) {
            close();
        } else if (whitespace && endsSentence(before)) {
            close();
            continue;
        }
        if (skipping && whitespace) continue;
        skipping = false;
        current += character;
    }
    // The last sentence needs no end mark. Closing without text, as after two line breaks in a
    // row, leaves empty strings that are filtered out next.
    close();
    std::vector<std::string> kept;
    for (std::string& sentence : found)
        if (!sentence.empty()) kept.push_back(std::move(sentence));
    return kept;
}

std::vector<std::string> MolvaneManager::chunks(std::string_view phonemes) {
    return PhonemeChunker::chunk(phonemes, MolvaneConstants::maxPhonemeLength,
                                 PhonemeChunker::defaultBoundaryPunctuation(), true);
}

void MolvaneManager::ensureEnglishFrontend(const std::stop_token& stop) {
    if (englishFrontendReady_) return;
    const std::optional<std::filesystem::path>& directory = store_->directory();
    Downloader::ensureG2PAssets(directory, {}, nullptr, stop);
    englishG2P_->ensureModelsAvailable();
    // Only its presence matters here; a failure is the downloader's warning, and the phonemizer of
    // the first request tries again.
    Downloader::ensureEnglishLexicon(directory, false, stop);
    // Set only after all steps have returned, so a failure or a stop on the way makes the next
    // English request run them again.
    englishFrontendReady_ = true;
}

// Returns a copy, either of the stored phonemizer or of a degraded one without a lexicon. A
// degraded one is not stored, so the next request looks for the lexicon again and picks it up once
// it can be had.
KokoroAneEnglishPhonemizer MolvaneManager::ensurePhonemizer(bool british, const std::stop_token& stop) {
    std::optional<KokoroAneEnglishPhonemizer>& stored = british ? britishPhonemizer_ : americanPhonemizer_;
    if (stored) return *stored;
    const std::string flavour = british ? "British" : "American";
    const auto warn = [&](const std::string& why) {
        logger_.warning(flavour + " English lexicon unavailable (" + why + "); using BART G2P only");
    };
    KokoroAneVocab vocab;
    try {
        vocab = store_->vocabulary();
    } catch (const MolvaneError& error) {
        warn(error.what());
        return KokoroAneEnglishPhonemizer(nullptr, nullptr, {}, {}, british);
    }
    KokoroAneEnglishPhonemizer::CharacterSet punctuation = KokoroAneEnglishPhonemizer::punctuationOf(vocab);
    // Without lexicons the words are left to the fallbacks. The lambda refers to `punctuation`, so
    // it must not be called after the set is moved into the stored phonemizer below.
    const auto degraded = [&] { return KokoroAneEnglishPhonemizer(nullptr, nullptr, {}, punctuation, british); };
    const std::optional<std::filesystem::path> folder =
        Downloader::ensureEnglishLexicon(store_->directory(), british, stop);
    if (!folder) return degraded();
    PhonemeTokenSet tokens;
    for (const auto& entry : vocab.map()) tokens.insert(entry.first);
    LexiconAssetCache& cache = british ? *britishLexiconCache_ : *americanLexiconCache_;
    // The fetch stays outside this try block, so that its cancellation reaches the caller.
    // ensureLoaded() gets no stop token, and any failure in it becomes a warning and a degraded
    // phonemizer.
    try {
        cache.ensureLoaded(*folder, tokens, LexiconAssetCache::englishFileName(british));
    } catch (...) {
        warn(errorDescription(std::current_exception()));
        return degraded();
    }
    const LexiconAssetCache::Lexicons lexicons = cache.lexicons();
    stored.emplace(lexicons.sharedWord(), lexicons.sharedCaseSensitive(), KokoroAneEnglishPhonemizer::CustomLexicon{},
                   std::move(punctuation), british);
    return *stored;
}

std::string MolvaneManager::englishPhonemes(std::string_view text, MolvaneVoice voice,
                                            const std::shared_ptr<const MolvaneG2P>& g2p,
                                            const std::stop_token& stop) {
    ensureEnglishFrontend(stop);
    const bool british = voice.isBritish();
    const KokoroAneEnglishPhonemizer phonemizer = ensurePhonemizer(british, stop);
    const std::string normalized = EnglishTextNormalizer::normalizeForFrontend(text);
    // Stays empty on versions other than 1.3. The lambda below captures the pointer by value,
    // which keeps the converter alive for as long as the function exists.
    KokoroAneEnglishFallbacks::MolvaneWordConverter converter;
    if (g2p)
        converter = [g2p](const std::string& word, bool isBritish) { return g2p->englishWord(word, isBritish); };
    // The replacements below work on the finished string, so they cover lexicon and fallback
    // pronunciations alike. Other languages do not come through here: Spanish "por" keeps its
    // flap.
    std::string phonemes = phonemizer.phonemize(
        normalized, KokoroAneEnglishFallbacks::molvane(std::move(converter), british,
                                                        KokoroAneEnglishFallbacks::neuralModel(englishG2P_)));
    // Molvane's alphabet writes the flap and the glottal stop as the t sounds it was trained with.
    replaceAll(phonemes, "\u027E", "T");
    replaceAll(phonemes, "\u0294", "t");
    return phonemes;
}

}  // namespace aurelon
