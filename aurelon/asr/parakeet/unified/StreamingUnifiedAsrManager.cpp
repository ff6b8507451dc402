// The unified streaming recogniser's construction, stream state, getters and setters.

#include "aurelon/asr/parakeet/unified/StreamingUnifiedAsrManager.h"

#include <exception>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/unified/StreamingUnifiedAsrManagerImpl.h"
#include "aurelon/shared/CallbackScope.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

using platform::coreml::MLModelConfiguration;

// Holds the stream state of a live recogniser behind one mutex and lets other threads read, reset
// or clean it up while a window runs unlocked. Audio goes through the resampler into the sample
// buffer, and also into a second buffer when vocabulary boosting is on. Helpers ending in Locked
// expect the mutex to be held. Operations that replace state first wait until workInFlight is
// false, except from the encoder-output callback, where they leave a flag that
// applyWindowRequests() acts on. Getters hand out copies or shared pointers.
std::string trimmingSpaces(const std::string& text) {
    namespace unicode = platform::foundation::unicode;
    // Newlines count as content and stop the trim: " hi \n" becomes "hi \n", keeping the space
    // before the newline.
    const auto isSpace = [](char32_t c) { return unicode::isWhitespace(c) && !unicode::isNewline(c); };
    // Plain ASCII text ends in ASCII; only a non-ASCII end needs decoding.
    std::size_t begin = 0, end = text.size();
    // Bytes below 0x80 are whole characters in UTF-8, so they can be tested without decoding. The
    // check also keeps a lead or continuation byte from being taken for a character.
    while (begin < end && static_cast<unsigned char>(text[begin]) < 0x80 &&
           isSpace(static_cast<char32_t>(text[begin])))
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) < 0x80 &&
           isSpace(static_cast<char32_t>(text[end - 1])))
        --end;
    const bool wideEnds = (begin < end && static_cast<unsigned char>(text[begin]) >= 0x80) ||
                          (end > begin && static_cast<unsigned char>(text[end - 1]) >= 0x80);
    // Text of ASCII spaces alone ends with begin equal to end and returns empty here.
    if (!wideEnds) return text.substr(begin, end - begin);
    std::u32string points = unicode::toCodePoints(std::string_view(text).substr(begin, end - begin));
    // The second pass tests ASCII spaces again, since some may sit behind a wide one: U+3000,
    // space, "a" still becomes "a".
    std::size_t first = 0, last = points.size();
    while (first < last && isSpace(points[first])) ++first;
    while (last > first && isSpace(points[last - 1])) --last;
    return unicode::fromCodePoints(std::u32string_view(points).substr(first, last - first));
}

StreamingUnifiedAsrManager::Impl::Impl(MLModelConfiguration configuration, const UnifiedConfig& config)
    : audioConverter(std::nullopt, AudioConverter::ResamplerQuality::balanced, false),
      mlConfiguration(std::move(configuration)),
      windower(config) {}

bool StreamingUnifiedAsrManager::Impl::insideWindowCallback() const {
    return CallbackScope::isInside(this);
}

// Drops this object's references only. A model obtained earlier through encoderModel() or its
// siblings lives on until that caller lets go.
void StreamingUnifiedAsrManager::Impl::releaseModelsLocked() {
    encoder.reset();
    decoder.reset();
    jointDecision.reset();
    rnntDecoder.reset();
    tokenizer.reset();
    melExtractor.reset();
}

// Ends a window whose callback asked for a reset or cleanup. Enters with the lock held and leaves
// with it released, even when it throws.
void StreamingUnifiedAsrManager::Impl::applyWindowRequests(std::unique_lock<std::mutex>& lock) {
    // Read before the flags are cleared, because the choice is needed again below. Cleanup wins
    // when both were requested, as it includes the reset.
    const bool cleanup = cleanupRequested;
    resetRequested = false;
    cleanupRequested = false;
    resetStreamLocked();
    std::exception_ptr error;
    try {
        if (rnntDecoder) rnntDecoder->reset();
    } catch (...) {
        // Held back rather than thrown at once: leaving here would skip endWorkLocked(), and every
        // thread waiting for the window would wait forever.
        error = std::current_exception();
    }
    if (cleanup) releaseModelsLocked();
    // Comes after the models are released, so a woken waiter finds the finished state and not a
    // half-cleaned one.
    endWorkLocked();
    lock.unlock();
    if (cleanup)
        logger.info("StreamingUnifiedAsrManager resources cleaned up");
    else if (error)
        std::rethrow_exception(error);
}

void StreamingUnifiedAsrManager::refuseInsideWindowCallback(const std::string& what) const {
    // Installing waits for the window in flight, which waits for this very callback.
    if (impl_->insideWindowCallback())
        throw ASRError::processingFailed(what + " from inside the encoder-output callback");
}

// The wait gives up the mutex, so appends and getters go on meanwhile; on return it is held again
// and no work is in flight. The thread running the window must not call this, as it would wait for
// itself.
void StreamingUnifiedAsrManager::Impl::waitForWorkLocked(std::unique_lock<std::mutex>& lock) {
    changed.wait(lock, [&] { return !workInFlight; });
}

void StreamingUnifiedAsrManager::Impl::endWorkLocked() {
    workInFlight = false;
    changed.notify_all();
}

void StreamingUnifiedAsrManager::Impl::bufferLocked(std::span<const float> converted) {
    samples.append(converted);
    if (vocabularyBoosting) vocabAudio.insert(vocabAudio.end(), converted.begin(), converted.end());
}

// Moves the samples the resampler still holds back into the buffers, through bufferLocked() so
// that rescoring audio gets the same tail. Does nothing when no conversion is running.
void StreamingUnifiedAsrManager::Impl::flushResamplerLocked() {
    if (!resampler.running()) return;
    std::vector<float> tail;
    resampler.finish(tail);
    bufferLocked(tail);
}

// Clears what belongs to the stream but keeps models, callbacks, vocabulary and statistics. The
// decoder's state is left to the callers, because its reset may throw and they treat that
// differently.
void StreamingUnifiedAsrManager::Impl::resetStreamLocked() {
    samples.release();
    resampler.reset();
    samplesGlobalStart = 0;
    windower.reset();
    accumulatedTokenIds.clear();
    transcriptCache.clear();
    pendingTokenTimings.clear();
    rescoredTranscript.clear();
    vocabTimings.clear();
    vocabAudio.clear();
    // clear() alone keeps the capacity. Thirty seconds at 16 kHz is 480,000 floats, about 1.9 MB.
    vocabAudio.shrink_to_fit();
    pendingVocabReplacements.clear();
    processedChunks = 0;
    vocabAudioGlobalStart = 0;
}

// With boosting on, the text is the rescored part plus the tokens still pending, and
// transcriptCache is not used. Tokens carry their own leading space: "hello" with " wor" and "ld"
// gives "hello world".
std::string StreamingUnifiedAsrManager::Impl::currentTranscriptLocked() const {
    if (!vocabularyBoosting) return trimmingSpaces(transcriptCache);
    std::string text = rescoredTranscript;
    for (const auto& timing : vocabTimings) text += timing.token;
    return trimmingSpaces(text);
}

// config_ is declared before impl_ and so initialised first; Impl must read the member, as the
// parameter has been moved from.
StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<MLModelConfiguration> configuration,
                                                       UnifiedConfig config,
                                                       UnifiedEncoderPrecision encoderPrecision)
    : config_(std::move(config)),
      encoderPrecision_(encoderPrecision),
      impl_(std::make_unique<Impl>(configuration.value_or(defaultModelConfiguration()), config_)) {}

StreamingUnifiedAsrManager::~StreamingUnifiedAsrManager() = default;

MLModelConfiguration StreamingUnifiedAsrManager::defaultModelConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(
        platform::coreml::MLComputeUnits::cpuAndNeuralEngine);
}

std::string StreamingUnifiedAsrManager::displayName() const {
    return config_.family().displayName() + " (" + std::to_string(config_.latencyMs()) + "ms)";
}

void StreamingUnifiedAsrManager::appendAudio(const platform::avfoundation::AVAudioPCMBuffer& buffer) {
    std::vector<float> converted;
    std::lock_guard lock(impl_->mutex);
    // Converted under the lock because the resampler carries state between buffers: conversion and
    // appending must happen in the same order.
    impl_->resampler.convert(buffer, converted);
    impl_->bufferLocked(converted);
}

void StreamingUnifiedAsrManager::reset() {
    std::unique_lock lock(impl_->mutex);
    // Must precede the wait below, which would never end on this thread.
    if (impl_->insideWindowCallback()) {
        // The window in flight waits for this very callback: the reset replaces its commit.
        impl_->resetRequested = true;
        return;
    }
    impl_->waitForWorkLocked(lock);
    impl_->resetStreamLocked();
    // If this throws, the stream has already been emptied; only the decoder's reset is incomplete.
    if (impl_->rnntDecoder) impl_->rnntDecoder->reset();
}

void StreamingUnifiedAsrManager::cleanup() noexcept {
    std::unique_lock lock(impl_->mutex);
    if (impl_->insideWindowCallback()) {
        // The models stay loaded, and visible through the getters, until the window ends.
        impl_->cleanupRequested = true;
        return;
    }
    impl_->waitForWorkLocked(lock);
    impl_->resetStreamLocked();
    try {
        if (impl_->rnntDecoder) impl_->rnntDecoder->reset();
    } catch (const std::exception&) {
        // The decoder is dropped below anyway.
    }
    impl_->releaseModelsLocked();
    lock.unlock();
    impl_->logger.info("StreamingUnifiedAsrManager resources cleaned up");
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->partialCallback = std::move(callback);
}

void StreamingUnifiedAsrManager::setEncoderOutputCallback(EncoderOutputCallback callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->onEncoderOutput = std::move(callback);
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->currentTranscriptLocked();
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
    std::lock_guard lock(impl_->mutex);
    // Takes the list and leaves an empty one in a single locked step, so no timing is handed out
    // twice or lost between calls.
    return std::exchange(impl_->pendingTokenTimings, {});
}

// Draws on the same list as consumeTokenTimings(), so a caller should use one or the other. A word
// whose pieces fall on both sides of a call cannot be joined: " wor" goes out now, "ld" with the
// next call.
std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() {
    return buildWordTimings(consumeTokenTimings());
}

std::vector<RescoringResult> StreamingUnifiedAsrManager::consumeVocabularyReplacements() {
    std::lock_guard lock(impl_->mutex);
    return std::exchange(impl_->pendingVocabReplacements, {});
}

MLModelConfiguration StreamingUnifiedAsrManager::mlConfiguration() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->mlConfiguration;
}

bool StreamingUnifiedAsrManager::vocabularyBoostingConfigured() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->vocabularyBoosting != nullptr;
}

std::vector<std::int64_t> StreamingUnifiedAsrManager::accumulatedTokenIds() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accumulatedTokenIds;
}

std::int64_t StreamingUnifiedAsrManager::processedChunks() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->processedChunks;
}

// Leaves out samples the resampler is still holding back.
std::int64_t StreamingUnifiedAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::int64_t>(impl_->samples.size());
}

std::int64_t StreamingUnifiedAsrManager::vocabularyAudioSampleCount() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::int64_t>(impl_->vocabAudio.size());
}

// Copied under one lock, so the counters belong together. They run on across reset() and
// cleanup().
StreamingUnifiedStatistics StreamingUnifiedAsrManager::statistics() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->statistics;
}

std::shared_ptr<const platform::coreml::MLModel> StreamingUnifiedAsrManager::encoderModel() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->encoder;
}

std::shared_ptr<const platform::coreml::MLModel> StreamingUnifiedAsrManager::decoderModel() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->decoder;
}

std::shared_ptr<const platform::coreml::MLModel> StreamingUnifiedAsrManager::jointDecisionModel() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->jointDecision;
}

}  // namespace aurelon
