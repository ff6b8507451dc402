// Windows of the end-of-utterance recogniser: the window step, the drain loop, finish and re-arm.

#include <algorithm>
#include <chrono>

#include "aurelon/asr/parakeet/streaming/EncoderCacheManager.h"
#include "aurelon/asr/parakeet/streaming/eou/StreamingEouAsrManager.h"
#include "aurelon/asr/parakeet/streaming/eou/StreamingEouAsrManagerImpl.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/ExclusiveDrain.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// What a window reads, taken under the lock when it starts.
struct StreamingEouAsrManager::WindowContext {
    std::shared_ptr<platform::coreml::MLModel> encoder;
    std::shared_ptr<RnntDecoder> decoder;
    std::shared_ptr<const Tokenizer> tokenizer;
    EouEncoderCaches caches;
    std::int64_t eouDebounceMs = 0;
};

// What a window produced, committed under the lock when it ends.
struct StreamingEouAsrManager::WindowOutcome {
    DecodeResult decoded;
    EouEncoderCaches caches;
    std::optional<RnntDecoder::State> decoderBefore;
    std::vector<float> mel;  // kept only with debugFeatures
    std::int64_t encoderCalls = 0;
    std::int64_t decoderCalls = 0;
    std::chrono::nanoseconds predictionTime{0};
    std::chrono::nanoseconds windowTime{0};
};

// Callbacks to call once the lock is released.
struct StreamingEouAsrManager::Notifications {
    TextCallback partial;
    std::optional<std::string> partialText;
    TextCallback eou;
    std::optional<std::string> eouText;

    void fire() const {
        if (partial && partialText) partial(*partialText);
        if (eou && eouText) eou(*eouText);
    }
};

// One drain at a time; others wait for it (a stop request ends the wait). A drain asked for from
// this recogniser's own callbacks is nested and waits for nothing: the running drain goes on to
// decode whatever the callback appended.
class StreamingEouAsrManager::DrainGuard : public ExclusiveDrain<Impl, true> {
public:
    using ExclusiveDrain::ExclusiveDrain;
};

namespace {}  // namespace

void StreamingEouAsrManager::runWindow(const WindowContext& context, std::span<const float> chunk,
                                       WindowOutcome& outcome) {
    const auto started = Clock::now();
    // Centred with zeros on both sides; pre-emphasis starts from 0 in every window.
    auto mel = impl_->melProcessor.computeFlat(chunk, 0.0f);
    const std::int64_t frames = mel.numFrames;
    auto audioSignal = MLMultiArray::wrap(mel.mel.data(), {1, 128, frames}, MLMultiArrayDataType::float32,
                                          {128 * frames, frames, 1});
    auto audioLength = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    audioLength->data<std::int32_t>()[0] = mel.melLength;
    const MLDictionaryFeatureProvider input({
        {"audio_signal", MLFeatureValue(audioSignal)},
        {"audio_length", MLFeatureValue(audioLength)},
        {"pre_cache", MLFeatureValue(context.caches.preCache)},
        {"cache_last_channel", MLFeatureValue(context.caches.cacheLastChannel)},
        {"cache_last_time", MLFeatureValue(context.caches.cacheLastTime)},
        {"cache_last_channel_len", MLFeatureValue(context.caches.cacheLastChannelLen)},
    });

    const auto encoderStarted = Clock::now();
    ++outcome.encoderCalls;
    const auto output = context.encoder->prediction(input);
    outcome.predictionTime += Clock::now() - encoderStarted;

    // Each cache the encoder returned replaces the old one (handed on without copying).
    outcome.caches = context.caches;
    const auto replace = [&](EouEncoderCaches::Array& cache, const char* name) {
        if (auto array = ModelOutputs::optionalArray(*output, name)) cache = std::move(array);
    };
    replace(outcome.caches.preCache, "new_pre_cache");
    replace(outcome.caches.cacheLastChannel, "new_cache_last_channel");
    replace(outcome.caches.cacheLastTime, "new_cache_last_time");
    replace(outcome.caches.cacheLastChannelLen, "new_cache_last_channel_len");
    const auto encoded = ModelOutputs::optionalArray(*output, "encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");

    outcome.decoderBefore = context.decoder->state();
    const RnntDecoder::Statistics before = context.decoder->statistics();
    try {
        outcome.decoded = context.decoder->decodeWithEOU(*encoded, 0, 0, chunkSize_.validOutputLen());
    } catch (...) {
        outcome.decoderCalls += context.decoder->statistics().modelCalls - before.modelCalls;
        throw;
    }
    const RnntDecoder::Statistics& after = context.decoder->statistics();
    outcome.decoderCalls += after.modelCalls - before.modelCalls;
    outcome.predictionTime += after.predictionTime - before.predictionTime;
    if (debugFeatures_) outcome.mel = std::move(mel.mel);
    outcome.windowTime = Clock::now() - started;
}

StreamingEouAsrManager::Notifications StreamingEouAsrManager::decodeWindow(const WindowContext& context,
                                                                           std::span<const float> chunk,
                                                                           std::size_t consumed,
                                                                           bool recordReplay) {
    Impl& impl = *impl_;
    WindowOutcome outcome;
    const auto counted = [&] {
        impl.statistics.encoderCalls += outcome.encoderCalls;
        impl.statistics.decoderCalls += outcome.decoderCalls;
        impl.statistics.predictionTime += outcome.predictionTime;
    };
    const auto abandon = [&] {
        impl.chunkInFlight = false;
        impl.changed.notify_all();
    };
    try {
        runWindow(context, chunk, outcome);
    } catch (...) {
        // A failed window keeps nothing, not even the encoder's new caches, so retrying it hears the
        // same audio from the same state instead of feeding the encoder that audio twice.
        std::lock_guard lock(impl.mutex);
        counted();
        abandon();
        throw;
    }

    std::lock_guard lock(impl.mutex);
    counted();
    const auto& tokens = outcome.decoded.tokenIds;
    const std::int64_t shift = chunkSize_.shiftSamples();
    const std::int64_t now = impl.totalSamplesProcessed + shift;
    Notifications notifications;
    try {
        // Everything that may fail comes first; nothing of the stream has changed until it is done.
        std::vector<std::string> raw;
        if (context.tokenizer && !tokens.empty()) {
            raw.reserve(tokens.size());
            for (const std::int64_t id : tokens)
                raw.push_back(context.tokenizer->piece(id).value_or("<id:" + std::to_string(id) + ">"));
        }
        std::vector<std::int64_t> times;
        if (!outcome.decoded.tokenFrames.empty())
            times = computeTokenTimestampsMs(impl.processedChunks * chunkSize_.validOutputLen(),
                                             outcome.decoded.tokenFrames, chunkSize_.frameDurationMs());

        // A candidate starts only on a window without tokens whose decoder saw the end-of-utterance
        // token, survives windows without tokens, and is cancelled by any window with tokens.
        std::optional<std::int64_t> firstDetectedAt = impl.eouFirstDetectedAt;
        bool confirm = false;
        if (!tokens.empty()) {
            firstDetectedAt.reset();
        } else if (!impl.eouDetected && (outcome.decoded.eouDetected || firstDetectedAt)) {
            const std::int64_t start = firstDetectedAt.value_or(now);
            firstDetectedAt = start;
            confirm = (now - start) * 1000 / 16000 >= context.eouDebounceMs;
        }

        std::vector<std::int64_t> allTokens;
        const bool partial = impl.partialCallback && context.tokenizer && !tokens.empty();
        const bool eou = confirm && impl.eouCallback && context.tokenizer;
        if (partial || eou) {
            allTokens.reserve(impl.accumulatedTokenIds.size() + tokens.size());
            allTokens.assign(impl.accumulatedTokenIds.begin(), impl.accumulatedTokenIds.end());
            allTokens.insert(allTokens.end(), tokens.begin(), tokens.end());
            const std::string text = context.tokenizer->decode(allTokens);
            if (partial) {
                notifications.partial = impl.partialCallback;
                notifications.partialText = text;
            }
            if (eou) {
                notifications.eou = impl.eouCallback;
                notifications.eouText = text;
            }
        }
        impl.accumulatedTokenIds.reserve(impl.accumulatedTokenIds.size() + tokens.size());
        impl.accumulatedRawTokenStrings.reserve(impl.accumulatedRawTokenStrings.size() + raw.size());
        impl.accumulatedTokenTimestampsMs.reserve(impl.accumulatedTokenTimestampsMs.size() + times.size());
        impl.accumulatedEouTimestampsMs.reserve(impl.accumulatedEouTimestampsMs.size() + 1);
        impl.debugFeatureBuffer.reserve(impl.debugFeatureBuffer.size() + outcome.mel.size());
        if (recordReplay) {
            if (!firstDetectedAt) {
                impl.replayTail.clear();
            } else {
                const std::size_t length = std::min(consumed, impl.audioBuffer.size());
                impl.replayTail.record(std::span<const float>(impl.audioBuffer.data(), length));
            }
        }

        // The commit.
        impl.caches = outcome.caches;
        impl.accumulatedTokenIds.insert(impl.accumulatedTokenIds.end(), tokens.begin(), tokens.end());
        impl.accumulatedRawTokenStrings.insert(impl.accumulatedRawTokenStrings.end(),
                                               std::make_move_iterator(raw.begin()),
                                               std::make_move_iterator(raw.end()));
        impl.accumulatedTokenTimestampsMs.insert(impl.accumulatedTokenTimestampsMs.end(), times.begin(),
                                                 times.end());
        impl.debugFeatureBuffer.insert(impl.debugFeatureBuffer.end(), outcome.mel.begin(), outcome.mel.end());
        impl.totalSamplesProcessed = now;
        impl.eouFirstDetectedAt = firstDetectedAt;
        if (confirm) {
            impl.eouDetected = true;
            impl.logger.info("EOU confirmed at chunk " + std::to_string(impl.processedChunks) + " (" +
                             std::to_string(now * 1000 / 16000) + "ms)");
            impl.accumulatedEouTimestampsMs.push_back(now * 1000 / 16000);
        }
        impl.processedChunks += 1;
        impl.audioBuffer.consume(consumed);
        impl.statistics.windows += 1;
        impl.statistics.windowTime += outcome.windowTime;
    } catch (...) {
        if (outcome.decoderBefore) context.decoder->restoreState(*outcome.decoderBefore);
        abandon();
        throw;
    }
    abandon();
    return notifications;
}

void StreamingEouAsrManager::drainBufferedChunks(const std::stop_token& stop, bool applyPendingRearms) {
    Impl& impl = *impl_;
    const auto chunk = static_cast<std::size_t>(chunkSize_.chunkSamples());
    while (true) {
        WindowContext context;
        std::vector<float> samples;
        {
            std::lock_guard lock(impl.mutex);
            if (applyPendingRearms && impl.pendingRearmKeepsTranscript) {
                const bool keepTranscript = *impl.pendingRearmKeepsTranscript;
                impl.pendingRearmKeepsTranscript.reset();
                impl.applyRearmLocked(chunkSize_, keepTranscript);
            }
            if (impl.audioBuffer.size() < chunk) return;
            platform::dispatch::checkCancellation(stop);
            if (!impl.streamingEncoder || !impl.caches.complete() || !impl.rnntDecoder)
                throw ASRError::notInitialized();
            samples.assign(impl.audioBuffer.data(), impl.audioBuffer.data() + chunk);
            context = {impl.streamingEncoder, impl.rnntDecoder, impl.tokenizer, impl.caches,
                       impl.eouDebounceMs};
            impl.chunkInFlight = true;
        }
        const std::size_t shift = static_cast<std::size_t>(chunkSize_.shiftSamples());
        decodeWindow(context, samples, shift, true).fire();
    }
}

void StreamingEouAsrManager::processBufferedAudio(std::stop_token stop) {
    DrainGuard guard(*impl_, stop);
    if (guard.nested()) return;
    drainBufferedChunks(stop, true);
}

std::string StreamingEouAsrManager::process(const platform::avfoundation::AVAudioPCMBuffer& buffer,
                                            std::stop_token stop) {
    appendAudio(buffer);
    processBufferedAudio(std::move(stop));
    return {};
}

std::string StreamingEouAsrManager::finish(std::stop_token stop) {
    platform::dispatch::checkCancellation(stop);
    Impl& impl = *impl_;
    DrainGuard guard(impl, stop);
    // The transcript cannot end inside one of its own windows.
    if (guard.nested())
        throw ASRError::processingFailed("finish() cannot be called from the recogniser's own callbacks");
    {
        std::lock_guard lock(impl.mutex);
        impl.pendingRearmKeepsTranscript.reset();
        // The last converted samples, still in the resampler's filter, belong to this stream's end.
        impl.flushResamplerLocked();
    }
    // Every full window first, so only the real tail is padded and no buffered audio is dropped
    // unheard at the end of an utterance.
    drainBufferedChunks(stop, false);

    const auto chunk = static_cast<std::size_t>(chunkSize_.chunkSamples());
    WindowContext context;
    std::vector<float> samples;
    std::size_t taken = 0;
    {
        std::lock_guard lock(impl.mutex);
        if (!impl.audioBuffer.empty()) {
            if (!impl.streamingEncoder || !impl.caches.complete() || !impl.rnntDecoder)
                throw ASRError::notInitialized();
            taken = std::min(chunk, impl.audioBuffer.size());
            samples.assign(chunk, 0.0f);
            std::copy_n(impl.audioBuffer.data(), taken, samples.begin());
            context = {impl.streamingEncoder, impl.rnntDecoder, impl.tokenizer, impl.caches,
                       impl.eouDebounceMs};
            impl.chunkInFlight = true;
        }
    }
    if (taken > 0) decodeWindow(context, samples, taken, false).fire();

    std::lock_guard lock(impl.mutex);
    // A re-arm the callback asked for during these windows stays pending: the stream goes on, and
    // the next drain applies it (only one asked for before finish() began is discarded).
    if (!impl.tokenizer) return {};
    std::string text = impl.tokenizer->decode(impl.accumulatedTokenIds);
    impl.clearTokenListsLocked();
    return text;
}

void StreamingEouAsrManager::rearm(bool keepTranscript, std::stop_token stop) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->chunkInFlight || impl_->isDraining) {
            impl_->pendingRearmKeepsTranscript = keepTranscript;
            return;
        }
        impl_->applyRearmLocked(chunkSize_, keepTranscript);
    }
    processBufferedAudio(std::move(stop));
}

}  // namespace aurelon
