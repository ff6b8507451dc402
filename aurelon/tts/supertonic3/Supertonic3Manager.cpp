/*
 * Turns text into one run of audio samples by cutting it into chunks, running those that have
 * something to speak through a shared synthesizer and joining the results. initialize() has to
 * succeed first: it loads a model store, builds the synthesizer on top of it and publishes both
 * under mutex_. synthesize() copies the two pointers under that lock and works on the copies, so a
 * concurrent cleanup() cannot free them underneath it. After cleanup() the manager is unready
 * again, and another initialize() builds a new store and synthesizer.
 */
#include "aurelon/tts/supertonic3/Supertonic3Manager.h"

#include <cmath>
#include <exception>

#include "aurelon/tts/supertonic3/Supertonic3Error.h"
#include "aurelon/tts/supertonic3/Supertonic3ModelStore.h"
#include "aurelon/tts/supertonic3/Supertonic3Synthesizer.h"
#include "aurelon/tts/supertonic3/Supertonic3UnicodeProcessor.h"
#include "aurelon/tts/supertonic3/Supertonic3VoiceStyle.h"
#include "platform/foundation/DecimalText.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

Supertonic3Manager::Supertonic3Manager(std::optional<std::filesystem::path> directory,
                                       platform::coreml::MLComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator)
    : logger_("Supertonic3Manager"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      vectorEstimatorOption_(vectorEstimator),
      uniforms_(Supertonic3LatentSampler::secureUniforms()) {}

Supertonic3Manager::~Supertonic3Manager() = default;

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(
    std::optional<std::filesystem::path> cacheDirectory, platform::coreml::MLComputeUnits computeUnits,
    Supertonic3VectorEstimator vectorEstimator, std::stop_token stop) {
    auto manager =
        std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
    // If this throws, the unique_ptr destroys the manager, so the caller gets either a ready
    // manager or an exception.
    manager->initialize(stop);
    return manager;
}

bool Supertonic3Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

void Supertonic3Manager::initialize(std::stop_token stop) {
    Supertonic3LatentSampler::UniformSource uniforms;
    {
        std::lock_guard lock(mutex_);
        if (synthesizer_) return;
        // Copied, not moved: the manager keeps its source so that an initialize() after cleanup()
        // can hand it to the next synthesizer.
        uniforms = uniforms_;
    }
    // Held in a local until everything has succeeded: if a later step throws, the members stay
    // unset and the next initialize() starts over with a new store.
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
    store->loadIfNeeded(stop);
    std::filesystem::path folder;
    try {
        folder = store->repoDir();
    } catch (const Supertonic3Error&) {
        throw Supertonic3Error::notInitialized();
    }
    std::string indexerText;
    try {
        indexerText = platform::foundation::readFile(folder / "unicode_indexer.json");
    } catch (const std::exception& error) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(error.what());
    }
    // Decoding stands outside the try above, so its errors reach the caller unchanged.
    Supertonic3UnicodeProcessor processor(Supertonic3UnicodeProcessor::decodeIndexer(indexerText));
    auto synthesizer =
        std::make_shared<const Supertonic3Synthesizer>(store, std::move(processor), std::move(uniforms));
    {
        std::lock_guard lock(mutex_);
        // Both are set under one lock, so synthesize() cannot see a store without its synthesizer.
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info(std::string("Supertonic-3 ready (compute units: ") +
                 platform::coreml::computeUnitsName(computeUnits_) + ")");
}

Supertonic3Manager::Result Supertonic3Manager::synthesize(std::string_view text, std::string_view language,
                                                          const Supertonic3VoiceStyle& style, int totalSteps,
                                                          float speed, float silenceDuration,
                                                          std::optional<int> maxChunkLength) {
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer;
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
        store = store_;
    }
    if (!synthesizer || !store) throw Supertonic3Error::notInitialized();

    const int limit = maxChunkLength ? *maxChunkLength
                                     : Supertonic3Constants::defaultMaxChunkLength(
                                           language, store->vectorEstimatorOption());
    std::vector<std::string> chunks = Supertonic3Synthesizer::chunksFittingTextWindow(text, language, limit);
    if (chunks.empty()) throw Supertonic3Error::emptyText();
    // A chunk that normalises to nothing (a paragraph of emoji, or of symbols the normalisation
    // removes) has nothing to speak: it is left out rather than failing the whole text. When no chunk
    // is left, the first is synthesised as it is, and reports why.
    const std::string emptyTagged = Supertonic3UnicodeProcessor::preprocess("", language);
    std::vector<std::string> spoken;
    for (std::string& chunk : chunks)
        if (Supertonic3UnicodeProcessor::preprocess(chunk, language) != emptyTagged)
            spoken.push_back(std::move(chunk));
    // When spoken is empty, nothing was moved out of chunks, so its first element is still whole
    // for infer().
    if (!spoken.empty()) chunks = std::move(spoken);

    // The rate comes from the loaded configuration and the gap follows it: 0.05 s is 2205 samples
    // at 44100 Hz, and 1102 at 22050 Hz, where 1102.5 is cut.
    const int sampleRate = store->config().ae.sampleRate;
    // Single precision, truncated toward zero, as the gap is specified; a gap without a usable sample
    // count is refused before any model runs.
    const float gap = silenceDuration * static_cast<float>(sampleRate);
    // NaN and infinity fail the first test. A negative gap passes both and becomes 0 samples
    // below.
    if (!std::isfinite(gap) || gap > 2147483648.0f)
        throw Supertonic3Error::inferenceFailed(
            "silence", "silence duration " + platform::foundation::shortestFloatDecimal(silenceDuration) +
                           " s gives no valid sample count");
    const std::size_t silence = gap >= 1.0f ? static_cast<std::size_t>(gap) : 0;

    Supertonic3Synthesizer::Result first =
        synthesizer->infer(chunks.front(), language, style, totalSteps, speed);
    if (chunks.size() == 1) return {std::move(first.samples), first.duration};
    Result result{std::move(first.samples), first.duration};
    for (std::size_t k = 1; k < chunks.size(); ++k) {
        const auto chunk = synthesizer->infer(chunks[k], language, style, totalSteps, speed);
        result.samples.insert(result.samples.end(), silence, 0.0f);
        result.samples.insert(result.samples.end(), chunk.samples.begin(), chunk.samples.end());
        // Adds the requested silence in seconds, not the truncated sample count: chunks of 2.2 s
        // and 2.5 s with 0.05 s between them give 4.75 s. A negative silence inserts no samples
        // but still lowers this sum.
        result.duration += silenceDuration + chunk.duration;
    }
    return result;
}

void Supertonic3Manager::cleanup() {
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    // Runs outside the manager's lock, because unload() waits for the store's own lock, which a
    // running load can hold for long. A synthesis still in flight gets notInitialized when it next
    // asks the store for a model that was dropped.
    if (store) store->unload();
}

// Null before initialize() and after cleanup(). A caller that keeps the pointer keeps the store
// alive, but cleanup() still unloads its models.
std::shared_ptr<Supertonic3ModelStore> Supertonic3Manager::store() const {
    std::lock_guard lock(mutex_);
    return store_;
}

std::shared_ptr<const Supertonic3Synthesizer> Supertonic3Manager::synthesizer() const {
    std::lock_guard lock(mutex_);
    return synthesizer_;
}

void Supertonic3Manager::setUniformSource(Supertonic3LatentSampler::UniformSource uniforms) {
    std::lock_guard lock(mutex_);
    uniforms_ = std::move(uniforms);
}

}  // namespace aurelon
