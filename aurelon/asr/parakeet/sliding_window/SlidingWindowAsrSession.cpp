/*
 * Keeps two maps keyed by audio source, one of sliding-window recognisers and one of streaming
 * engines, together with a model set that the recognisers share. Each public operation takes the
 * one mutex for its whole run, so a lookup and the creation that follows it cannot be split by
 * another thread. createStream loads the shared set on first need, while createEngine leaves that
 * set alone and lets the engine load its own. An object enters its map after its last setup step,
 * so a throw on the way leaves the map as it was. cleanup() empties both maps and drops the set,
 * and the next createStream starts from a fresh load.
 */
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrSession.h"

#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrError.h"
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrManager.h"
#include "aurelon/asr/parakeet/streaming/StreamingAsrManager.h"
#include "aurelon/asr/parakeet/tdt/AsrModels.h"

namespace aurelon {

namespace {

std::string nameOf(AudioSource source) {
    return std::string(audioSourceName(source));
}

}  // namespace

SlidingWindowAsrSession::SlidingWindowAsrSession() {
    logger_.info("Created new SlidingWindowAsrSession");
}

// Releases the session's references and nothing more: no recogniser is cancelled and no engine
// reset here. Call cleanup() first where that matters.
SlidingWindowAsrSession::~SlidingWindowAsrSession() = default;

void SlidingWindowAsrSession::loadModels() {
    std::lock_guard lock(mutex_);
    loadModelsLocked();
}

// The caller must hold mutex_. A std::mutex cannot be locked twice by one thread, so createStream
// comes here rather than through loadModels().
void SlidingWindowAsrSession::loadModelsLocked() {
    if (loadedModels_) {
        logger_.info("Models already loaded, skipping initialization");
        return;
    }
    logger_.info("Loading ASR models for session...");
    // The member is assigned after downloadAndLoad returns; if that throws, the pointer stays null
    // and the next call tries again.
    loadedModels_ = std::make_shared<const AsrModels>(AsrModels::downloadAndLoad(
        std::nullopt, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, std::nullopt, {}));
    logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(
    AudioSource source, const SlidingWindowAsrConfig& config) {
    std::lock_guard lock(mutex_);
    if (const auto existing = streams_.find(source); existing != streams_.end()) {
        logger_.warning("Stream already exists for source: " + nameOf(source) +
                        ". Returning existing stream.");
        return existing->second;
    }
    // Testing here rather than relying on the callee's own test keeps its "already loaded" line
    // out of the log for each further stream.
    if (!loadedModels_) loadModelsLocked();
    if (!loadedModels_) throw SlidingWindowAsrError::modelsNotLoaded();
    logger_.info("Creating new stream for source: " + nameOf(source));
    auto manager = std::make_shared<SlidingWindowAsrManager>(config);
    // The models go in before the start. Until the map is written, this local pointer is the
    // session's sole hold on the recogniser, so a throw from either call lets it go.
    manager->loadModels(loadedModels_);
    manager->startStreaming(source);
    streams_[source] = manager;
    return manager;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(source);
    return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    std::lock_guard lock(mutex_);
    // erase returns 0 for a source without an entry, which makes the call a silent no-op.
    if (streams_.erase(source) > 0) logger_.info("Removed stream for source: " + nameOf(source));
}

SlidingWindowAsrSession::Streams SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    // A copy made under the lock: later changes to the session's map don't show in it, but its
    // pointers keep the recognisers alive.
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
    std::lock_guard lock(mutex_);
    if (const auto existing = engines_.find(source); existing != engines_.end()) {
        logger_.warning("Engine already exists for source: " + nameOf(source) +
                        ". Returning existing engine.");
        return existing->second;
    }
    logger_.info("Creating " + variant.displayName() + " engine for source: " + nameOf(source));
    auto engine = variant.createManager();
    engine->loadModels();
    engines_[source] = engine;
    return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = engines_.find(source);
    return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (engines_.erase(source) > 0) logger_.info("Removed engine for source: " + nameOf(source));
}

void SlidingWindowAsrSession::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    for (const auto& [source, manager] : streams_) {
        // Caught per entry, so one recogniser that fails to cancel doesn't keep the others from
        // their turn, and the exception doesn't leave this noexcept function, which would end the
        // process.
        try {
            manager->cancel();
        } catch (const std::exception&) {
            // Forgotten below either way.
        }
        logger_.info("Cancelled stream for source: " + nameOf(source));
    }
    for (const auto& [source, engine] : engines_) {
        try {
            engine->reset();
        } catch (const std::exception&) {
            // Ignored: the engine is forgotten and its models stay with whoever holds it.
        }
        logger_.info("Reset engine for source: " + nameOf(source));
    }
    // Cleared after both loops, which still iterate over these maps.
    streams_.clear();
    engines_.clear();
    loadedModels_.reset();
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

std::shared_ptr<const AsrModels> SlidingWindowAsrSession::loadedModels() const {
    std::lock_guard lock(mutex_);
    return loadedModels_;
}

}  // namespace aurelon
