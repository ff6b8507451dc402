// The English Nemotron recogniser's construction, stream state, getters and setters.

#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronAsrManager.h"

#include "aurelon/asr/parakeet/streaming/EncoderCacheManager.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronAsrManagerImpl.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"

namespace aurelon {

using platform::coreml::MLModelConfiguration;
using platform::coreml::MLMultiArrayDataType;

// Assembles the state in a local value from the shapes in the config. If a step throws, the
// caller's existing stream is still whole, which resetStreamLocked relies on.
NemotronStreamState NemotronStreamState::fresh(const NemotronStreamingConfig& config) {
    NemotronStreamState state;
    const auto caches =
        EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    state.cacheChannel = caches.channel;
    state.cacheTime = caches.time;
    state.cacheLen = caches.len;
    // The encoder counts the frames it has seen from 1.
    state.cacheLen->data<std::int32_t>()[0] = 1;
    const std::vector<std::int64_t> stateShape{config.decoderLayers, 1, config.decoderHidden};
    state.decoder.hState = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    state.decoder.cState = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    // No token has been emitted yet, so the blank id stands in as the last one.
    state.decoder.lastToken = static_cast<std::int32_t>(config.blankIdx);
    return state;
}

StreamingNemotronAsrManager::Impl::Impl(MLModelConfiguration configuration)
    : audioConverter(std::nullopt, AudioConverter::ResamplerQuality::balanced, false),
      mlConfiguration(std::move(configuration)) {
    // Sets only the last token; the initial arrays come from NemotronStreamState::fresh, which
    // resetStreamLocked calls.
    stream.decoder.lastToken = static_cast<std::int32_t>(config.blankIdx);
}

// The caller holds the lock; the wait gives it up while sleeping, so the chunk can finish, and
// holds it again on return. Called from inside the chunk's own callback it would wait for itself,
// hence the insideChunkCallback test in reset and cleanup.
void StreamingNemotronAsrManager::Impl::waitForChunkLocked(std::unique_lock<std::mutex>& lock) {
    changed.wait(lock, [&] { return !chunkInFlight; });
}

void StreamingNemotronAsrManager::Impl::flushResamplerLocked() {
    if (!resampler.running()) return;
    std::vector<float> tail;
    resampler.finish(tail);
    // What the resampler still held follows all samples it delivered before, so it goes at the end
    // of the buffer.
    audioBuffer.append(tail);
}

// Expects the mutex to be held. reset and cleanup also wait for the chunk in flight first, so that
// none is running while the buffers are cleared. The lists and counters are cleared before the
// arrays are created, and so are reset even if that fails.
void StreamingNemotronAsrManager::Impl::resetStreamLocked() {
    audioBuffer.clear();
    resampler.reset();
    accumulatedTokenIds.clear();
    accumulatedTokenTimings.clear();
    lastFinishTokenTimings.clear();
    processedChunks = 0;
    absoluteFrameBase = 0;
    // The catch also matters to cleanup, which is noexcept: an exception leaving it would end the
    // program.
    try {
        stream = NemotronStreamState::fresh(config);
    } catch (const std::exception& error) {
        // A reset never fails; the old state stays and the failure is reported here.
        logger.error(std::string("Failed to reset states: ") + error.what());
    }
}

StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<MLModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize),
      impl_(std::make_unique<Impl>(configuration ? std::move(*configuration) : defaultModelConfiguration())) {
}

// Defined here, where Impl is a complete type, as deleting it through the pointer requires.
StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

MLModelConfiguration StreamingNemotronAsrManager::defaultModelConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(
        platform::coreml::MLComputeUnits::cpuAndNeuralEngine);
}

const std::set<std::string>& StreamingNemotronAsrManager::encoderCacheOutputNames() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::set<std::string> names{"cache_channel_out", "cache_time_out", "cache_len_out"};
    return names;
}

std::string StreamingNemotronAsrManager::displayName() const {
    std::lock_guard lock(impl_->mutex);
    return "Nemotron 0.6B (" + std::to_string(impl_->config.chunkMs) + "ms)";
}

void StreamingNemotronAsrManager::appendAudio(const platform::avfoundation::AVAudioPCMBuffer& buffer) {
    std::vector<float> samples;
    // One lock covers both conversion and append. Otherwise two callers could convert in one order
    // and append in the other, which would mix up the audio.
    std::lock_guard lock(impl_->mutex);
    impl_->resampler.convert(buffer, samples);
    impl_->audioBuffer.append(samples);
}

void StreamingNemotronAsrManager::Impl::releaseModelsLocked() {
    melExtractor.reset();
    encoder.reset();
    decoder.reset();
    joint.reset();
    decoderJoint.reset();
    tokenizer.reset();
    // An empty state does not carry the blank id, so the last token is set again, as in the
    // constructor.
    stream = {};
    stream.decoder.lastToken = static_cast<std::int32_t>(config.blankIdx);
}

void StreamingNemotronAsrManager::reset() {
    std::unique_lock lock(impl_->mutex);
    if (impl_->insideChunkCallback()) {
        // The chunk in flight waits for this very callback: the reset replaces its commit.
        impl_->resetRequested = true;
        return;
    }
    impl_->waitForChunkLocked(lock);
    impl_->resetStreamLocked();
}

void StreamingNemotronAsrManager::cleanup() noexcept {
    std::unique_lock lock(impl_->mutex);
    if (impl_->insideChunkCallback()) {
        // Waiting would block on the chunk that is running this callback, so only the request is
        // recorded.
        impl_->cleanupRequested = true;
        return;
    }
    impl_->waitForChunkLocked(lock);
    impl_->resetStreamLocked();
    // Has to follow resetStreamLocked, which creates new stream arrays; in the other order they
    // would stay allocated after the cleanup.
    impl_->releaseModelsLocked();
    // Released first so that logging does not hold up other callers.
    lock.unlock();
    impl_->logger.info("StreamingNemotronAsrManager resources cleaned up");
}

void StreamingNemotronAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

void StreamingNemotronAsrManager::setPartialCallback(TextCallback callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->partialCallback = std::move(callback);
}

void StreamingNemotronAsrManager::setEncoderOutputCallback(EncoderOutputCallback callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->onEncoderOutput = std::move(callback);
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
    std::lock_guard lock(impl_->mutex);
    // Decodes all accumulated ids anew on each call. The lock keeps cleanup from releasing the
    // tokenizer meanwhile; once it is released, the text is empty.
    return impl_->tokenizer ? impl_->tokenizer->decode(impl_->accumulatedTokenIds) : std::string();
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy made under the lock, so later chunks do not change what the caller holds.
    return impl_->accumulatedTokenTimings;
}

std::vector<TokenTiming> StreamingNemotronAsrManager::lastFinishTokenTimings() const {
    std::lock_guard lock(impl_->mutex);
    // Kept apart from the accumulated timings, but a stream reset clears both.
    return impl_->lastFinishTokenTimings;
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->config;
}

MLModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->mlConfiguration;
}

std::int64_t StreamingNemotronAsrManager::processedChunks() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->processedChunks;
}

StreamingNemotronStatistics StreamingNemotronAsrManager::statistics() const {
    std::lock_guard lock(impl_->mutex);
    // resetStreamLocked leaves these figures alone, although it sets processedChunks back to 0.
    return impl_->statistics;
}

}  // namespace aurelon
