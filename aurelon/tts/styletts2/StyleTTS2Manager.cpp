/*
 * Turns text, IPA or token ids, together with a reference recording, into speech samples. Text is
 * phonemized, split into chunks and encoded to ids; the recording is resampled and turned into a
 * mel; the synthesizer takes both. Initialization builds these helpers and cleanup drops them, and
 * speaking without them throws notInitialized. One mutex guards the shared state and is held for a
 * whole load or synthesis, so such calls on one manager run one after another. The private helpers
 * that read this state take no lock and rely on their caller holding it.
 */
#include "aurelon/tts/styletts2/StyleTTS2Manager.h"

#include <exception>

#include "aurelon/shared/AudioConverter.h"
#include "aurelon/tts/shared/LexiconAssetCache.h"
#include "aurelon/tts/shared/PhonemeChunker.h"
#include "aurelon/tts/shared/g2p/G2PModel.h"
#include "aurelon/tts/styletts2/StyleTTS2Error.h"
#include "aurelon/tts/styletts2/StyleTTS2ModelStore.h"
#include "aurelon/tts/styletts2/StyleTTS2Phonemizer.h"
#include "aurelon/tts/styletts2/StyleTTS2ResourceDownloader.h"
#include "aurelon/tts/styletts2/StyleTTS2Synthesizer.h"
#include "aurelon/tts/styletts2/StyleTTS2TextCleaner.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace fs = std::filesystem;
namespace unicode = platform::foundation::unicode;
using platform::coreml::MLComputeUnits;

namespace {

// Shared by the chunked and the single-chunk path, so that unspeakable input gives the same error
// on both.
StyleTTS2Error nothingToSpeak() {
    return StyleTTS2Error::phonemizationFailed("no speakable phonemes in input");
}

const char* unitsName(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly:
            return "cpuOnly";
        case MLComputeUnits::cpuAndGPU:
            return "cpuAndGPU";
        case MLComputeUnits::all:
            return "all";
        case MLComputeUnits::cpuAndNeuralEngine:
            return "cpuAndNeuralEngine";
    }
    // Reached only by a value outside the enumerators above; the name is used just for the log.
    return "unknown";
}

// Turns each key of the cleaner's symbol dictionary, a single code point, into a string of its
// own, the form in which the lexicon load takes its token set.
PhonemeTokenSet cleanerTokens() {
    PhonemeTokenSet tokens;
    for (const auto& entry : StyleTTS2TextCleaner::dictionary())
        tokens.insert(unicode::fromCodePoints(std::u32string(1, entry.first)));
    return tokens;
}

}  // namespace

// Only stores the settings. Nothing is fetched or loaded until initialize runs.
StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : logger_("StyleTTS2Manager"), directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2Manager::~StyleTTS2Manager() = default;

std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      MLComputeUnits computeUnits,
                                                                      std::stop_token stop) {
    auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
    // If this throws, the manager is destroyed on the way out, so a caller never receives one that
    // is not ready.
    manager->initialize(stop);
    return manager;
}

// initialize assigns synthesizer_ last, so a non-null value means the other helpers are in place
// too. The call waits while a load or a synthesis holds the mutex.
bool StyleTTS2Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

void StyleTTS2Manager::initialize(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // A second caller waits on the mutex during the load and then returns here. After a failed
    // attempt synthesizer_ is still null, so another call starts again from the beginning.
    if (synthesizer_) return;
    logger_.info(
        "StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. "
        "Pass IPA directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
    auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
    store->loadIfNeeded(stop);
    // Kept only once loading has succeeded. If a later step throws, the next initialize puts a new
    // store in its place.
    store_ = store;
    // Not caught, unlike the lexicon fetch below: the grapheme-to-phoneme model is what remains
    // when the lexicon is missing, so its assets are required.
    StyleTTS2ResourceDownloader::ensureG2PAssets(directory_, {}, stop);
    // The lexicon only speeds up and improves the common words: without it (a failed fetch too) every
    // word goes to the grapheme-to-phoneme model, so its absence is a warning, not a failure.
    std::optional<fs::path> kokoroFolder;
    std::optional<std::string> lexiconFailure;
    // Only a StyleTTS2Error counts as a failed fetch here; an exception of another type ends the
    // initialization.
    try {
        kokoroFolder = StyleTTS2ResourceDownloader::ensureLexiconCache(directory_, stop);
    } catch (const StyleTTS2Error& error) {
        lexiconFailure = error.what();
    }
    auto g2p = G2PModel::shared(directory_);
    g2p->ensureModelsAvailable();

    LexiconAssetCache lexicon;
    // Starts with the maps of a cache that has loaded nothing, so the phonemizer can be built
    // whether or not the load below takes place.
    LexiconAssetCache::Lexicons maps = lexicon.lexicons();
    // Tried only if the fetch returned, since kokoroFolder is assigned there and dereferenced
    // here.
    if (!lexiconFailure) try {
            lexicon.ensureLoaded(*kokoroFolder, cleanerTokens(), LexiconAssetCache::englishFileName(false));
            maps = lexicon.lexicons();
            logger_.info("Loaded Misaki lexicon cache: " + std::to_string(maps.word().size()) +
                         " lower entries, " + std::to_string(maps.caseSensitive().size()) +
                         " case-sensitive entries");
        } catch (const std::exception& error) {
            lexiconFailure = error.what();
            // Goes back to the maps of a fresh cache, so that nothing from a load that failed
            // partway reaches the phonemizer.
            maps = LexiconAssetCache().lexicons();
        }
    if (lexiconFailure)
        logger_.warning("Lexicon cache load failed (" + *lexiconFailure + "); falling back to G2P-only path");
    phonemizer_ = std::make_shared<const StyleTTS2Phonemizer>(maps, std::move(g2p));
    melExtractor_ = std::make_unique<StyleTTS2MelExtractor>(
        StyleTTS2Constants::melNFFT, StyleTTS2Constants::melWinLength, StyleTTS2Constants::melHopLength,
        StyleTTS2Constants::melNMels, StyleTTS2Constants::melFilterSampleRate, StyleTTS2Constants::melLogMean,
        StyleTTS2Constants::melLogStd, StyleTTS2Constants::melLogEpsilon);
    // Set last on purpose of order: isAvailable and the early return above read this pointer as
    // the sign that everything before it succeeded.
    synthesizer_ = std::make_shared<const StyleTTS2Synthesizer>(store);
    logger_.info(std::string("StyleTTS2 ready (compute units: ") + unitsName(computeUnits_) + ")");
}

// The caller holds mutex_. Reads the recording, resamples it to the model's rate and computes its
// mel. With requireFrames a recording without usable frames is an error; without it the result is
// returned as it is.
StyleTTS2MelExtractor::Result StyleTTS2Manager::loadReference(const fs::path& url, bool requireFrames) {
    if (!melExtractor_) throw StyleTTS2Error::notInitialized();
    std::vector<float> audio;
    try {
        AudioConverter converter(static_cast<double>(StyleTTS2Constants::sampleRate),
                                 AudioConverter::ResamplerQuality::balanced, false);
        // Counted before the read, so an attempt that fails is included.
        ++referenceReads_;
        audio = converter.resampleAudioFile(url);
    } catch (const std::exception& error) {
        // Whatever the converter throws as a std::exception becomes one error kind that keeps the
        // original text, so callers need not know the converter's own errors.
        throw StyleTTS2Error::unsupportedReferenceAudio(error.what());
    }
    // Outside the try block, so an error from the extractor keeps its own type.
    auto mel = melExtractor_->compute(audio);
    // The transform pads the recording at both ends, so one without a single sample still gives a
    // frame, of the padding alone: no voice to imitate, as unusable as a recording that gives none.
    if (requireFrames && (mel.frames < 1 || audio.empty()))
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + url.filename().string() +
                                                        " yielded 0 mel frames");
    return mel;
}

std::vector<std::string> StyleTTS2Manager::chunkPhonemes(std::string_view phonemes) {
    // Splitting into graphemes keeps a letter and its combining marks in one element, so a chunk
    // border cannot fall between them.
    const std::vector<std::string> characters = unicode::graphemes(phonemes);
    // A character weighs its scalars: a letter with a combining mark is two ids, so a chunk of 255
    // weighed this way never exceeds 256 ids with the pad in front.
    const auto weight = [](std::string_view character) {
        return static_cast<int>(unicode::toCodePoints(character).size());
    };
    std::vector<std::string> chunks;
    // The ranges are half-open and count graphemes, not bytes, which is why each chunk is joined
    // again from characters.
    for (const auto& range :
         PhonemeChunker::chunkRanges(characters, StyleTTS2Constants::maxPhonemeChunkChars,
                                     PhonemeChunker::defaultBoundaryPunctuation(), weight)) {
        std::string chunk;
        for (auto k = range.lowerBound; k < range.upperBound; ++k)
            chunk += characters[static_cast<std::size_t>(k)];
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

std::vector<float> StyleTTS2Manager::synthesizeText(std::string_view text, const fs::path& referenceAudioURL,
                                                    float alpha, float beta, std::uint64_t noiseSeed) {
    std::lock_guard lock(mutex_);
    if (!phonemizer_) throw StyleTTS2Error::notInitialized();
    const std::string phonemes = phonemizer_->phonemize(text);
    const std::vector<std::string> chunks = chunkPhonemes(phonemes);
    // A single chunk needs no joining. The Locked variant is called because this thread already
    // holds mutex_, which synthesizeIpa would try to take again.
    if (chunks.size() < 2) return synthesizeIpaLocked(phonemes, referenceAudioURL, alpha, beta, noiseSeed);

    // Read once for all chunks, so they share one voice and the file is not decoded again for
    // each. An unusable recording fails here, before any chunk is voiced.
    const auto mel = loadReference(referenceAudioURL, true);
    std::vector<float> result;
    bool spoken = false;
    for (const auto& chunk : chunks) {
        const auto ids = StyleTTS2TextCleaner::encode(chunk, true);
        if (!synthesizer_) throw StyleTTS2Error::notInitialized();
        // A chunk of characters outside the symbol table (a run of another script passed on as
        // written) encodes to the pad alone, which the models would still voice as a burst.
        if (ids.size() < 2) continue;
        // Every chunk gets the same mel, weights and seed. The samples are appended directly, with
        // no pause or fade added between chunks.
        const auto samples = synthesizer_->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed);
        result.insert(result.end(), samples.begin(), samples.end());
        spoken = true;
    }
    // Skipping some chunks is fine as long as one was voiced; if all were skipped, the caller gets
    // an error instead of empty audio.
    if (!spoken) throw nothingToSpeak();
    return result;
}

std::vector<float> StyleTTS2Manager::synthesizeIpa(std::string_view ipa, const fs::path& referenceAudioURL,
                                                   float alpha, float beta, std::uint64_t noiseSeed) {
    std::lock_guard lock(mutex_);
    return synthesizeIpaLocked(ipa, referenceAudioURL, alpha, beta, noiseSeed);
}

// The caller holds mutex_. The input is encoded as one piece and never split, so IPA that is too
// long is an error here, whereas synthesizeText divides it first.
std::vector<float> StyleTTS2Manager::synthesizeIpaLocked(std::string_view ipa, const fs::path& url,
                                                         float alpha, float beta, std::uint64_t noiseSeed) {
    const auto ids = StyleTTS2TextCleaner::encode(ipa, true);
    if (!melExtractor_ || !synthesizer_) throw StyleTTS2Error::notInitialized();
    // More ids than the largest bucket fail before the reference is read or any model runs.
    if (ids.size() > static_cast<std::size_t>(StyleTTS2Constants::bucketTokenSizes.back()))
        throw StyleTTS2Error::noBucketAvailable(static_cast<std::int64_t>(ids.size()));
    // Blank text, or symbols all outside the table, leave the pad alone: nothing to speak, and no
    // model run that would turn the pad into sound.
    if (ids.size() < 2) throw nothingToSpeak();
    const auto mel = loadReference(url, true);
    return synthesizer_->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeTokens(std::span<const std::int32_t> tokenIds,
                                                      const fs::path& referenceAudioURL, float alpha,
                                                      float beta, std::uint64_t noiseSeed) {
    std::lock_guard lock(mutex_);
    if (!melExtractor_ || !synthesizer_) throw StyleTTS2Error::notInitialized();
    // The ids are used as given, with no pad put in front. Too many of them fail before the time
    // is spent on reading the recording.
    if (tokenIds.size() > static_cast<std::size_t>(StyleTTS2Constants::bucketTokenSizes.back()))
        throw StyleTTS2Error::noBucketAvailable(static_cast<std::int64_t>(tokenIds.size()));
    const auto mel = loadReference(referenceAudioURL, true);
    return synthesizer_->synthesize(tokenIds, mel.mel, mel.frames, alpha, beta, noiseSeed);
}

// Takes a finished mel, so it reads no file and needs only the synthesizer. Passing the result of
// referenceMel here lets one reading of a recording serve many calls.
std::vector<float> StyleTTS2Manager::synthesizeTokens(std::span<const std::int32_t> tokenIds,
                                                      std::span<const float> referenceMel,
                                                      int referenceMelFrames, float alpha, float beta,
                                                      std::uint64_t noiseSeed) {
    std::lock_guard lock(mutex_);
    if (!synthesizer_) throw StyleTTS2Error::notInitialized();
    return synthesizer_->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

StyleTTS2MelExtractor::Result StyleTTS2Manager::referenceMel(const fs::path& url) {
    std::lock_guard lock(mutex_);
    // With false, a recording that yields no usable frames is returned for the caller to judge. An
    // unreadable file still throws.
    return loadReference(url, false);
}

void StyleTTS2Manager::cleanup() {
    std::lock_guard lock(mutex_);
    // The store is unloaded explicitly because store() hands out shared pointers, so dropping
    // store_ alone might not release it. The null check lets cleanup run before initialize or
    // twice.
    if (store_) store_->unload();
    store_.reset();
    phonemizer_.reset();
    melExtractor_.reset();
    // With this pointer null, isAvailable turns false and a later initialize loads everything
    // anew.
    synthesizer_.reset();
}

// Null until a load has succeeded and again after cleanup. The returned pointer keeps the store
// object alive past cleanup, though its models are unloaded by then.
std::shared_ptr<StyleTTS2ModelStore> StyleTTS2Manager::store() const {
    std::lock_guard lock(mutex_);
    return store_;
}

// Null before initialization and after cleanup. A caller that holds the result can go on using it
// after cleanup, which only drops the manager's own reference.
std::shared_ptr<const StyleTTS2Phonemizer> StyleTTS2Manager::phonemizer() const {
    std::lock_guard lock(mutex_);
    return phonemizer_;
}

}  // namespace aurelon
