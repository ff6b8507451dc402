// The end-of-utterance recogniser's construction, stream state, getters and setters.

#include "aurelon/asr/parakeet/streaming/eou/StreamingEouAsrManager.h"

#include <cmath>
#include <limits>
#include <new>

#include <nlohmann/json.hpp>

#include "aurelon/asr/parakeet/streaming/EncoderCacheManager.h"
#include "aurelon/asr/parakeet/streaming/eou/StreamingEouAsrManagerImpl.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/ProcessInfo.h"

namespace aurelon {

using platform::coreml::MLModelConfiguration;
using platform::coreml::MLMultiArrayDataType;

// Keeps the latest audio in whole shifts: shiftLengths holds the length of each slice, and their
// sum equals samples.size(). Whole slices are dropped from the front until the rest fits. If
// maxSamples were 12000, a third slice of 5120 would make 15360, and dropping the oldest would
// leave 10240. A slice longer than maxSamples leaves the tail empty.
void EouReplayTail::record(std::span<const float> slice) {
    samples.insert(samples.end(), slice.begin(), slice.end());
    shiftLengths.push_back(static_cast<std::int64_t>(slice.size()));
    while (static_cast<std::int64_t>(samples.size()) > maxSamples && !shiftLengths.empty()) {
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(shiftLengths.front()));
        shiftLengths.pop_front();
    }
}

void EouReplayTail::clear() {
    samples.clear();
    shiftLengths.clear();
}

// Only the pre-encode cache depends on the chunk size, with 9 frames for ms320 and 16 for the
// others. A failure throws before anything is returned, so a caller that assigns the result keeps
// its old caches.
EouEncoderCaches EouEncoderCaches::zero(StreamingChunkSize chunkSize) {
    EouEncoderCaches caches;
    caches.preCache = EncoderCacheManager::createZeroArray({1, 128, chunkSize.preCacheSize()},
                                                           MLMultiArrayDataType::float32);
    const auto initial = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    caches.cacheLastChannel = initial.channel;
    caches.cacheLastTime = initial.time;
    caches.cacheLastChannelLen = initial.len;
    return caches;
}

// The mel settings 512, 400 and 160 are the numbers StreamingChunkSize::melFrames() calculates
// with, and 128 is also the middle dimension of the pre-encode cache. Changing one of them here
// means changing it there too.
StreamingEouAsrManager::Impl::Impl(MLModelConfiguration configuration, std::int64_t eouDebounceMs)
    : audioConverter(std::nullopt, AudioConverter::ResamplerQuality::balanced, false),
      melProcessor(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-08f,
                   AudioMelSpectrogram::LogFloorMode::additive, false, std::nullopt, std::nullopt),
      configuration(std::move(configuration)),
      eouDebounceMs(eouDebounceMs) {}

// The wait releases the mutex, so anything the caller read from the stream before this call may be
// out of date afterwards. On return the lock is held again and no window is in flight.
void StreamingEouAsrManager::Impl::waitForWindowLocked(std::unique_lock<std::mutex>& lock) {
    changed.wait(lock, [&] { return !chunkInFlight; });
}

void StreamingEouAsrManager::Impl::clearTokenListsLocked() {
    accumulatedTokenIds.clear();
    accumulatedTokenTimestampsMs.clear();
    accumulatedRawTokenStrings.clear();
    accumulatedEouTimestampsMs.clear();
}

// Finishing the resampler yields the samples it was still holding back. They have to enter the
// buffer before anything else is appended, or the audio would be out of order.
void StreamingEouAsrManager::Impl::flushResamplerLocked() {
    if (!resampler.running()) return;
    std::vector<float> tail;
    resampler.finish(tail);
    audioBuffer.append(tail);
}

// Expects the mutex to be held and no window in flight. Models, callbacks, the debounce time and
// the statistics are left as they are.
void StreamingEouAsrManager::Impl::resetStreamLocked(StreamingChunkSize chunkSize) {
    audioBuffer.clear();
    resampler.reset();
    clearTokenListsLocked();
    debugFeatureBuffer.clear();
    processedChunks = 0;
    totalSamplesProcessed = 0;
    eouDetected = false;
    eouFirstDetectedAt.reset();
    pendingRearmKeepsTranscript.reset();
    replayTail.clear();
    // Fresh caches when they can be had; the old ones otherwise (a reset does not fail on this).
    try {
        caches = EouEncoderCaches::zero(chunkSize);
    } catch (const std::exception&) {
    }
    // Comes last, so if this throws, the audio, the token lists and the counters have already been
    // cleared.
    if (rnntDecoder) rnntDecoder->resetState();
}

// Restarts the recogniser inside a running stream: the caches and decoder state return to zero,
// and the recorded tail is put back in front of the pending audio to be processed again. The
// resampler is left alone, because the incoming audio goes on without a break.
void StreamingEouAsrManager::Impl::applyRearmLocked(StreamingChunkSize chunkSize, bool keepTranscript) {
    // Everything that allocates comes first, so a failure leaves the stream as it was.
    EouEncoderCaches fresh = EouEncoderCaches::zero(chunkSize);
    std::optional<RnntDecoder::State> zeroState;
    if (rnntDecoder)
        zeroState = RnntDecoder::State{
            RnntDecoder::makeZeroState(RnntDecoder::layers, RnntDecoder::hiddenSize),
            RnntDecoder::makeZeroState(RnntDecoder::layers, RnntDecoder::hiddenSize), RnntDecoder::blankId};
    std::vector<float> replayed;
    replayed.reserve(replayTail.samples.size() + audioBuffer.size());
    replayed.insert(replayed.end(), replayTail.samples.begin(), replayTail.samples.end());
    // pending is a view into audioBuffer, so it must be copied before assign() replaces that
    // buffer below.
    const std::span<const float> pending = audioBuffer.view();
    replayed.insert(replayed.end(), pending.begin(), pending.end());

    caches = std::move(fresh);
    if (zeroState) rnntDecoder->restoreState(std::move(*zeroState));
    // Both counts are taken before the tail is cleared, as they say how far to rewind. With 10
    // processed chunks and a tail of two 5120-sample shifts, processedChunks becomes 8 and
    // totalSamplesProcessed falls by 10240. The limit at zero keeps the counters from going
    // negative.
    const auto shifts = static_cast<std::int64_t>(replayTail.shiftLengths.size());
    const auto samples = static_cast<std::int64_t>(replayTail.samples.size());
    replayTail.clear();
    audioBuffer.assign(std::move(replayed));
    processedChunks = std::max<std::int64_t>(0, processedChunks - shifts);
    totalSamplesProcessed = std::max<std::int64_t>(0, totalSamplesProcessed - samples);
    eouDetected = false;
    eouFirstDetectedAt.reset();
    if (!keepTranscript) clearTokenListsLocked();
}

StreamingEouAsrManager::StreamingEouAsrManager(MLModelConfiguration configuration,
                                               StreamingChunkSize chunkSize, std::int64_t eouDebounceMs,
                                               bool debugFeatures)
    : chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      impl_(std::make_unique<Impl>(std::move(configuration), eouDebounceMs)) {
    impl_->logger.info("Initialized with chunk size: " + std::to_string(chunkSize.durationMs()) +
                       "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

// Defined here because unique_ptr needs the complete Impl type to destroy it.
StreamingEouAsrManager::~StreamingEouAsrManager() = default;

// Shows the window length, so ms320 appears as 630ms here, while its model folder is named 320ms.
std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(chunkSize_.durationMs()) + "ms)";
}

MLModelConfiguration StreamingEouAsrManager::defaultModelConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(
        platform::coreml::MLComputeUnits::cpuAndNeuralEngine);
}

std::filesystem::path StreamingEouAsrManager::defaultCacheDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-eou-streaming";
}

// Token frames are relative to one encoder output, and baseFrame moves them to their place in the
// stream. With base 32, frames 0 and 3, and 80 ms per frame, the times are 2560 and 2800.
std::vector<std::int64_t> StreamingEouAsrManager::computeTokenTimestampsMs(
    std::int64_t baseFrame, std::span<const std::int64_t> tokenFrames, std::int64_t frameDurationMs) {
    std::vector<std::int64_t> times;
    times.reserve(tokenFrames.size());
    for (const std::int64_t frame : tokenFrames) times.push_back((baseFrame + frame) * frameDurationMs);
    return times;
}

void StreamingEouAsrManager::appendAudio(const platform::avfoundation::AVAudioPCMBuffer& buffer) {
    std::vector<float> samples;
    // The lock covers the conversion as well as the append, because the resampler carries samples
    // over from one buffer to the next and the output must be stored in the order it was
    // converted.
    std::lock_guard lock(impl_->mutex);
    impl_->resampler.convert(buffer, samples);
    impl_->audioBuffer.append(samples);
}

// Appends zeros at 16 kHz, so 0.5 seconds becomes 8000 samples. The duration and the size are
// checked before the stream is touched, and a refused request leaves the buffer and the resampler
// as they were.
void StreamingEouAsrManager::injectSilence(double seconds) {
    const auto invalid = [] {
        return ASRError::processingFailed(
            "Silence duration must be a finite, non-negative number of seconds");
    };
    if (!std::isfinite(seconds) || seconds < 0) throw invalid();
    const double exact = seconds * 16000.0;
    // 2^63 is the first value past the signed 64-bit range.
    if (!(exact < 9223372036854775808.0)) throw invalid();
    // The range check above must come first, since converting a double outside the 64-bit range is
    // undefined. It also catches a product that overflowed to infinity. The fraction is dropped:
    // 0.0001 seconds is 1.6 samples and gives 1.
    const auto count = static_cast<std::int64_t>(exact);
    std::lock_guard lock(impl_->mutex);
    const auto held = static_cast<std::uint64_t>(impl_->audioBuffer.size());
    const std::uint64_t memory = platform::foundation::ProcessInfo::physicalMemory();
    const auto tooLarge = [&] {
        return ASRError::processingFailed("Silence of " + std::to_string(count) +
                                          " samples cannot be held in memory");
    };
    // More samples than the machine has bytes for would only end in an allocation failure.
    if (static_cast<std::uint64_t>(count) > impl_->audioBuffer.max_size()) throw tooLarge();
    // The limit counts the audio already held, at four bytes a sample: 8 GiB of memory allows
    // 2147483648 samples in total. A reported memory size of zero skips this check.
    if (memory > 0 && (held + static_cast<std::uint64_t>(count)) > memory / sizeof(float)) throw tooLarge();
    // The silence follows all the audio appended before it, the resampler's tail included.
    if (count > 0) impl_->flushResamplerLocked();
    // Passing the checks does not guarantee the allocation, so the two exceptions a growing
    // container can throw are turned into the same error.
    try {
        impl_->audioBuffer.appendZeros(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        throw tooLarge();
    } catch (const std::length_error&) {
        throw tooLarge();
    }
}

// Blocks until the window in flight has finished, so that its results cannot land in a stream that
// was just cleared.
void StreamingEouAsrManager::reset() {
    std::unique_lock lock(impl_->mutex);
    impl_->waitForWindowLocked(lock);
    impl_->resetStreamLocked(chunkSize_);
}

// Returns the object to a state without models: the stream is reset as in reset(), then the
// models, the decoder and the tokenizer are dropped. The callbacks and the configuration stay.
void StreamingEouAsrManager::cleanup() noexcept {
    std::unique_lock lock(impl_->mutex);
    impl_->waitForWindowLocked(lock);
    try {
        impl_->resetStreamLocked(chunkSize_);
    } catch (const std::exception&) {
        // The decoder is dropped below anyway.
    }
    impl_->streamingEncoder.reset();
    impl_->decoder.reset();
    impl_->joint.reset();
    // The decoder shares ownership of the models it was given, so dropping the members above is
    // not enough to free them while it exists.
    impl_->rnntDecoder.reset();
    impl_->tokenizer.reset();
    impl_->caches = {};
    lock.unlock();
    impl_->logger.info("StreamingEouAsrManager resources cleaned up");
}

void StreamingEouAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

void StreamingEouAsrManager::setPartialCallback(TextCallback callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->partialCallback = std::move(callback);
}

void StreamingEouAsrManager::setEouCallback(TextCallback callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->eouCallback = std::move(callback);
}

// Decodes the whole token list on every call, under the lock, so the cost grows with the
// transcript. Without a tokenizer, as after cleanup(), the result is an empty string.
std::string StreamingEouAsrManager::getPartialTranscript() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tokenizer ? impl_->tokenizer->decode(impl_->accumulatedTokenIds) : std::string();
}

std::vector<std::int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accumulatedTokenTimestampsMs;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accumulatedRawTokenStrings;
}

std::vector<std::int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accumulatedEouTimestampsMs;
}

bool StreamingEouAsrManager::eouDetected() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->eouDetected;
}

std::int64_t StreamingEouAsrManager::eouDebounceMs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->eouDebounceMs;
}

void StreamingEouAsrManager::setEouDebounceMs(std::int64_t milliseconds) {
    std::lock_guard lock(impl_->mutex);
    impl_->eouDebounceMs = milliseconds;
}

MLModelConfiguration StreamingEouAsrManager::configuration() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->configuration;
}

StreamingEouStatistics StreamingEouAsrManager::statistics() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->statistics;
}

// Copies the features under the lock and does the slow part, building and writing the JSON,
// without it, so audio can be appended meanwhile. With no features collected, the document has an
// empty list and a count of 0.
void StreamingEouAsrManager::saveDebugFeatures(const std::filesystem::path& url) const {
    std::vector<float> features;
    {
        std::lock_guard lock(impl_->mutex);
        features = impl_->debugFeatureBuffer;
    }
    nlohmann::json document = nlohmann::json::object();
    document["mel_features"] = features;
    document["count"] = features.size();
    platform::foundation::writeFileAtomically(url, document.dump(2));
    impl_->logger.info("Dumped " + std::to_string(features.size()) + " features to " + url.string());
}

}  // namespace aurelon
