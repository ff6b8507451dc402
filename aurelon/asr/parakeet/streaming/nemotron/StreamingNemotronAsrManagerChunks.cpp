// Chunks of the English Nemotron recogniser: the chunk pipeline, the drain loop, finish and the
// encoder probe.

#include <algorithm>
#include <chrono>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMelCache.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronAsrManager.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronAsrManagerImpl.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/CallbackScope.h"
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

// What a chunk reads, taken under the lock when it starts.
struct StreamingNemotronAsrManager::ChunkContext {
    NemotronStreamingConfig config;
    // runAndCommitChunk() dereferences this and `encoder` without a check, so both must be set in
    // a context that is run. Both places that begin a chunk test canProcessLocked() first.
    std::optional<NemotronMelExtractor> melExtractor;
    // Shared ownership keeps the model alive through the prediction, which runs after the lock has
    // been released.
    std::shared_ptr<platform::coreml::MLModel> encoder;
    NemotronDecoderModels models;
    std::shared_ptr<const Tokenizer> tokenizer;
    // The state before the chunk. It is only read while the chunk runs, so a failed chunk can
    // start again from the same caches.
    NemotronStreamState stream;
    // The number of encoder frames committed before this chunk. If two earlier chunks gave 7
    // frames each, it is 14.
    std::int64_t absoluteFrameBase = 0;
    EncoderOutputCallback onEncoderOutput;
};

// What a chunk produced, committed under the lock when it ends.
struct StreamingNemotronAsrManager::ChunkOutcome {
    NemotronStreamState stream;
    std::int64_t frames = 0;
    NemotronChunkDecoding decoded;
    // Kept outside the all-or-nothing rule: it reaches the statistics even when the chunk fails.
    std::int64_t encoderCalls = 0;
    std::chrono::nanoseconds predictionTime{0};
    std::chrono::nanoseconds chunkTime{0};
};

// One drain at a time. A drain asked for from one of the recogniser's own callbacks is nested: it does
// nothing, and the running drain goes on with whatever audio is pending when the callback returns.
class StreamingNemotronAsrManager::DrainGuard : public ExclusiveDrain<Impl, true> {
public:
    using ExclusiveDrain::ExclusiveDrain;
};

namespace {

// One chunk, from samples to decoded tokens, outside the lock; the caller's state is only read.
void runChunk(const void* owner, const StreamingNemotronAsrManager::EncoderOutputCallback& onEncoderOutput,
              const NemotronStreamingConfig& config, const NemotronMelExtractor& melExtractor,
              const platform::coreml::MLModel& encoder, const NemotronDecoderModels& models,
              const Tokenizer* tokenizer, const NemotronStreamState& before, std::int64_t absoluteFrameBase,
              std::span<const float> samples, NemotronStreamState& after, std::int64_t& frames,
              NemotronChunkDecoding& decoded, std::int64_t& encoderCalls,
              std::chrono::nanoseconds& predictionTime) {
    const auto mel = melExtractor.melSpectrogram(samples);
    // The last mel frames of the previous chunk go in front of this chunk's own, so the encoder
    // hears across the boundary. The input is described as `totalMelFrames` long, the same value
    // that is sent as "mel_length" below.
    const auto encoderMel = NemotronMelCache::prependMelCache(*mel, before.melCache.get(),
                                                              config.preEncodeCache, config.totalMelFrames);
    const MLDictionaryFeatureProvider input({
        {"mel", MLFeatureValue(encoderMel)},
        {"mel_length",
         MLFeatureValue(ModelOutputs::scalarInt32(static_cast<std::int32_t>(config.totalMelFrames)))},
        {"cache_channel", MLFeatureValue(before.cacheChannel)},
        {"cache_time", MLFeatureValue(before.cacheTime)},
        {"cache_len", MLFeatureValue(before.cacheLen)},
    });
    const auto started = Clock::now();
    // Counted before the call, so a prediction that throws is still counted; its time is added
    // only when it returns.
    ++encoderCalls;
    const auto output = encoder.prediction(input);
    predictionTime += Clock::now() - started;

    // Each cache the encoder returned replaces the old one; a missing one stays.
    after = before;
    // Only the copy is changed. `before` still points to the old arrays, which is what lets the
    // chunk be run again after a later step fails.
    if (auto channel = ModelOutputs::optionalArray(*output, "cache_channel_out"))
        after.cacheChannel = std::move(channel);
    if (auto time = ModelOutputs::optionalArray(*output, "cache_time_out")) after.cacheTime = std::move(time);
    if (auto length = ModelOutputs::optionalArray(*output, "cache_len_out"))
        after.cacheLen = std::move(length);
    const auto encoded = ModelOutputs::optionalArray(*output, "encoded");
    // `after` may already hold new caches when this throws. The caller drops the whole outcome
    // then, so they never reach the stream.
    if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    const auto& shape = encoded->shape();
    // The check makes the read of shape[2], the frame count, valid. A shape of {1, 512, 7} passes
    // and gives 7 frames; a batch of two or a missing dimension fails the chunk.
    if (shape.size() != 3 || shape[0] != 1)
        throw ASRError::processingFailed("Unexpected encoder output shape " + ModelOutputs::shapeText(shape));
    // The carried frames come from the chunk's own mel, not from the encoder input.
    after.melCache = NemotronMelCache::extractMelCache(*mel, config.preEncodeCache);
    frames = shape[2];

    if (onEncoderOutput) {
        std::map<std::string, std::shared_ptr<MLMultiArray>> outputs;
        for (const auto& name : output->featureNames()) {
            if (StreamingNemotronAsrManager::encoderCacheOutputNames().count(name)) continue;
            if (auto array = ModelOutputs::optionalArray(*output, name))
                outputs.emplace(name, std::move(array));
        }
        // `owner` is the address of the Impl, the same key that Impl::insideChunkCallback() looks
        // up. The two must stay the same, or a call made from inside the callback is not
        // recognised as such. The scope closes with this block, also when the callback throws.
        CallbackScope scope(owner);
        // An exception from the callback fails the chunk. When this or the decoding below fails,
        // the next drain runs the chunk again, so a callback can see the same `absoluteFrameBase`
        // more than once.
        onEncoderOutput(outputs, {0, frames}, absoluteFrameBase);
    }
    // With no frames, `decoded` stays empty and the decoder state stays the copy taken from
    // `before`, but the new caches and mel frames are still committed.
    if (frames > 0) {
        decoded = NemotronGreedyDecoder::decode(models, *encoded, before.decoder, config.blankIdx,
                                                absoluteFrameBase, tokenizer);
        after.decoder = decoded.state;
    }
}

}  // namespace

// Expects `chunkInFlight` to have been set by beginChunkLocked(). Every way out, whether commit,
// reset or exception, clears it again under the lock; a path that did not would leave those who
// wait for the chunk waiting.
void StreamingNemotronAsrManager::runAndCommitChunk(const ChunkContext& context, std::span<const float> chunk,
                                                    std::size_t consumed) {
    Impl& impl = *impl_;
    ChunkOutcome outcome;
    // Called once per chunk, on success and on failure, with the lock held. The number of chunks
    // and `chunkTime` are left out because they grow only with a commit.
    const auto counted = [&] {
        impl.statistics.encoderCalls += outcome.encoderCalls;
        impl.statistics.decoderCalls += outcome.decoded.modelCalls;
        impl.statistics.decoderSteps += outcome.decoded.steps;
        impl.statistics.predictionTime += outcome.predictionTime + outcome.decoded.predictionTime;
    };
    // Ends the chunk's claim on the stream and wakes the waiting threads. The successful path uses
    // it too, after the commit. Needs the lock.
    const auto abandon = [&] {
        impl.chunkInFlight = false;
        impl.changed.notify_all();
    };
    // A reset or clean-up asked for from the chunk's own callback takes the place of the commit.
    // Returns whether the models were released.
    const auto applyRequestsLocked = [&] {
        // A clean-up includes the reset, so when both were asked for the stream is reset once and
        // the models are released after it. The result lets the caller log once the lock is gone.
        if (!impl.resetRequested && !impl.cleanupRequested) return false;
        const bool cleanup = impl.cleanupRequested;
        impl.resetRequested = false;
        impl.cleanupRequested = false;
        impl.resetStreamLocked();
        if (cleanup) impl.releaseModelsLocked();
        return cleanup;
    };
    // The measured time includes the encoder-output callback, which runs inside runChunk().
    const auto started = Clock::now();
    try {
        runChunk(&impl, context.onEncoderOutput, context.config, *context.melExtractor, *context.encoder,
                 context.models, context.tokenizer.get(), context.stream, context.absoluteFrameBase, chunk,
                 outcome.stream, outcome.frames, outcome.decoded, outcome.encoderCalls,
                 outcome.predictionTime);
    } catch (...) {
        // A failed chunk keeps nothing, not even the encoder's new caches, so the chunk left at the
        // front of the buffer is heard once, from the state before it, when it is run again.
        bool cleaned = false;
        {
            std::lock_guard lock(impl.mutex);
            counted();
            // A request made by the callback is honoured even if the chunk failed afterwards; the
            // exception still goes on to the caller.
            cleaned = applyRequestsLocked();
            abandon();
        }
        if (cleaned) impl.logger.info("StreamingNemotronAsrManager resources cleaned up");
        throw;
    }
    outcome.chunkTime = Clock::now() - started;

    // Filled under the lock and used after it is released, so the callback can call back into the
    // recogniser without blocking on the mutex.
    TextCallback partial;
    std::optional<std::string> partialText;
    {
        std::unique_lock lock(impl.mutex);
        counted();
        // Nothing of the outcome is kept here: its tokens are dropped, `consumed` is not applied
        // to the buffer, and no partial transcript is sent.
        if (impl.resetRequested || impl.cleanupRequested) {
            const bool cleaned = applyRequestsLocked();
            abandon();
            lock.unlock();
            if (cleaned) impl.logger.info("StreamingNemotronAsrManager resources cleaned up");
            return;
        }
        const auto& tokens = outcome.decoded.tokenIds;
        try {
            // Everything that may fail comes first; nothing of the stream has changed until it is done.
            impl.accumulatedTokenIds.reserve(impl.accumulatedTokenIds.size() + tokens.size());
            // With room for the old and new entries reserved, the inserts in the commit need not
            // allocate. With 120 tokens so far and 5 new ones, both vectors get room for 125
            // first.
            impl.accumulatedTokenTimings.reserve(impl.accumulatedTokenTimings.size() + tokens.size());
            // A chunk without tokens leaves the transcript as it was, so no callback is made.
            // Otherwise the whole list is decoded, not just the new part: 40 earlier tokens and 3
            // new ones give the text of all 43.
            if (!tokens.empty() && impl.partialCallback && context.tokenizer) {
                std::vector<std::int64_t> all;
                all.reserve(impl.accumulatedTokenIds.size() + tokens.size());
                all.assign(impl.accumulatedTokenIds.begin(), impl.accumulatedTokenIds.end());
                all.insert(all.end(), tokens.begin(), tokens.end());
                partialText = context.tokenizer->decode(all);
                partial = impl.partialCallback;
            }
        } catch (...) {
            // No reset or clean-up needs applying here: both flags were found clear above under
            // this same lock.
            abandon();
            throw;
        }
        // The commit.
        impl.stream = std::move(outcome.stream);
        impl.absoluteFrameBase += outcome.frames;
        impl.accumulatedTokenIds.insert(impl.accumulatedTokenIds.end(), tokens.begin(), tokens.end());
        impl.accumulatedTokenTimings.insert(impl.accumulatedTokenTimings.end(),
                                            std::make_move_iterator(outcome.decoded.tokenTimings.begin()),
                                            std::make_move_iterator(outcome.decoded.tokenTimings.end()));
        impl.processedChunks += 1;
        // Audio appended during the chunk went to the back, so the first `consumed` samples are
        // still the ones that were run. For a padded tail this is the count of real samples, not
        // the padded length.
        impl.audioBuffer.consume(consumed);
        impl.statistics.chunks += 1;
        impl.statistics.chunkTime += outcome.chunkTime;
        abandon();
    }
    // The chunk is already committed and no longer in flight. An exception from this callback
    // reaches the caller of the drain, but the chunk is not run again.
    if (partial && partialText) partial(*partialText);
}

StreamingNemotronAsrManager::ChunkContext StreamingNemotronAsrManager::beginChunkLocked() {
    Impl& impl = *impl_;
    // Filled by position, so the order here must follow the order of the fields in ChunkContext.
    ChunkContext context{impl.config,
                         impl.melExtractor,
                         impl.encoder,
                         {impl.decoder, impl.joint, impl.decoderJoint},
                         impl.tokenizer,
                         impl.stream,
                         impl.absoluteFrameBase,
                         impl.onEncoderOutput};
    // Set after the copies: if one of them throws, no chunk is left marked as in flight.
    impl.chunkInFlight = true;
    return context;
}

void StreamingNemotronAsrManager::drainBufferedChunks(const std::stop_token& stop) {
    Impl& impl = *impl_;
    while (true) {
        ChunkContext context;
        std::vector<float> samples;
        {
            std::lock_guard lock(impl.mutex);
            // A load between chunks may have changed the chunk length.
            const auto chunk = static_cast<std::size_t>(impl.config.chunkSamples());
            // Tested before the stop request and the models, so a drain with less than a chunk
            // pending returns normally even when stopped. With two and a half chunks pending, two
            // are run and the half stays.
            if (impl.audioBuffer.size() < chunk) return;
            // A stop takes effect between chunks; one that has begun is carried through to its
            // commit.
            platform::dispatch::checkCancellation(stop);
            // Checked on every turn, because the lock was released during the last chunk and a
            // clean-up may have come in between.
            if (!impl.canProcessLocked() || !impl.stream.complete()) throw ASRError::notInitialized();
            // Copied out because other threads may append to the buffer while the chunk runs
            // without the lock.
            samples.assign(impl.audioBuffer.data(), impl.audioBuffer.data() + chunk);
            context = beginChunkLocked();
        }
        runAndCommitChunk(context, samples, samples.size());
    }
}

void StreamingNemotronAsrManager::processBufferedAudio(std::stop_token stop) {
    {
        std::lock_guard lock(impl_->mutex);
        // Without this check, an unloaded recogniser with little audio pending would return
        // quietly, as the drain loop looks at the length first.
        if (!impl_->canProcessLocked()) throw ASRError::notInitialized();
    }
    DrainGuard guard(*impl_, stop);
    if (guard.nested()) return;
    drainBufferedChunks(stop);
}

std::string StreamingNemotronAsrManager::process(const platform::avfoundation::AVAudioPCMBuffer& buffer,
                                                 std::stop_token stop) {
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->canProcessLocked()) throw ASRError::notInitialized();
    }
    // The audio is pending from here on. If the drain below is stopped or fails, the caller should
    // drain again and not pass the same buffer twice.
    appendAudio(buffer);
    processBufferedAudio(std::move(stop));
    return {};
}

std::string StreamingNemotronAsrManager::finish(std::stop_token stop) {
    platform::dispatch::checkCancellation(stop);
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        // The tokenizer is required up front because the transcript is decoded at the end; a
        // missing one is reported before any audio is used.
        if (!impl.tokenizer || !impl.canProcessLocked()) throw ASRError::notInitialized();
    }
    DrainGuard guard(impl, stop);
    // The stream cannot end inside one of its own chunks.
    if (guard.nested())
        throw ASRError::processingFailed("finish() cannot be called from the recogniser's own callbacks");
    {
        // The last converted samples, still in the resampler's filter, belong to this stream's end.
        std::lock_guard lock(impl.mutex);
        // This comes before the drain because the flushed samples may complete one more full
        // chunk.
        impl.flushResamplerLocked();
    }
    // Every full chunk first, so only the real tail is padded.
    drainBufferedChunks(stop);

    ChunkContext context;
    std::vector<float> samples;
    std::size_t taken = 0;
    {
        std::lock_guard lock(impl.mutex);
        // When the audio ended exactly on a chunk boundary nothing is left, `taken` stays 0 and no
        // chunk of pure silence is run.
        if (!impl.audioBuffer.empty()) {
            platform::dispatch::checkCancellation(stop);
            if (!impl.tokenizer || !impl.canProcessLocked() || !impl.stream.complete())
                throw ASRError::notInitialized();
            const auto chunk = static_cast<std::size_t>(impl.config.chunkSamples());
            // With a chunk of 8960 samples and 3000 left, 3000 are copied and 5960 zeros follow.
            // The minimum guards the copy, since an append or a load may have changed either
            // length after the drain.
            taken = std::min(chunk, impl.audioBuffer.size());
            samples.assign(chunk, 0.0f);
            std::copy_n(impl.audioBuffer.data(), taken, samples.begin());
            context = beginChunkLocked();
        }
    }
    if (taken > 0) runAndCommitChunk(context, samples, taken);

    std::lock_guard lock(impl.mutex);
    // Checked again because a callback or another thread may have cleaned up while the tail was
    // running.
    if (!impl.tokenizer) throw ASRError::notInitialized();
    // Decoded before anything is cleared, so if decoding throws, the tokens and timings are still
    // there.
    std::string text = impl.tokenizer->decode(impl.accumulatedTokenIds);
    impl.lastFinishTokenTimings = std::move(impl.accumulatedTokenTimings);
    // A moved-from vector has no guaranteed content; clearing it makes sure the next stretch
    // starts empty.
    impl.accumulatedTokenTimings.clear();
    impl.accumulatedTokenIds.clear();
    return text;
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronAsrManager::finishWithTokenTimings(
    std::stop_token stop) {
    std::string text = finish(std::move(stop));
    return {std::move(text), lastFinishTokenTimings()};
}

bool StreamingNemotronAsrManager::Impl::insideChunkCallback() const {
    return CallbackScope::isInside(this);
}

// Takes the model, configuration and state as arguments and touches no recogniser, so it can also
// test an encoder that is not installed. All three caches must be present, as they are inputs of
// the model.
bool nemotronEncoderProducesNonZeroOutput(const platform::coreml::MLModel& encoder,
                                          const NemotronStreamingConfig& config,
                                          const NemotronStreamState& state) {
    if (!state.cacheChannel || !state.cacheTime || !state.cacheLen) throw ASRError::notInitialized();
    auto mel =
        MLMultiArray::create({1, config.melFeatures, config.totalMelFrames}, MLMultiArrayDataType::float32);
    float* values = mel->data<float>();
    const std::int64_t count = mel->count();
    // A repeating ramp from 0.1 to 0.26 that never reaches zero: index 20 gives 3 * 0.01 + 0.1 =
    // 0.13. It is the same on every run.
    for (std::int64_t i = 0; i < count; ++i) values[i] = static_cast<float>(i % 17) * 0.01f + 0.1f;
    const MLDictionaryFeatureProvider input({
        {"mel", MLFeatureValue(mel)},
        {"mel_length",
         MLFeatureValue(ModelOutputs::scalarInt32(static_cast<std::int32_t>(config.totalMelFrames)))},
        {"cache_channel", MLFeatureValue(state.cacheChannel)},
        {"cache_time", MLFeatureValue(state.cacheTime)},
        {"cache_len", MLFeatureValue(state.cacheLen)},
    });
    const auto output = encoder.prediction(input);
    const auto encoded = ModelOutputs::optionalArray(*output, "encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
    const std::int64_t outputs = encoded->count();
    // Raw access is valid only for float32 values without gaps between them; other types and
    // layouts go through value() one element at a time. On both paths a NaN counts as non-zero.
    if (encoded->dataType() == MLMultiArrayDataType::float32 && encoded->isContiguous()) {
        const float* data = encoded->data<float>();
        return std::any_of(data, data + outputs, [](float v) { return v != 0.0f; });
    }
    for (std::int64_t i = 0; i < outputs; ++i)
        if (encoded->value(i) != 0.0) return true;
    return false;
}

// Works on copies taken under the lock and predicts after releasing it. The caches the encoder
// returns are dropped, so the live stream does not move on.
bool StreamingNemotronAsrManager::encoderProducesNonZeroOutput() const {
    std::shared_ptr<platform::coreml::MLModel> encoder;
    NemotronStreamingConfig config;
    NemotronStreamState state;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->encoder) throw ASRError::notInitialized();
        encoder = impl_->encoder;
        config = impl_->config;
        state = impl_->stream;
    }
    return nemotronEncoderProducesNonZeroOutput(*encoder, config, state);
}

}  // namespace aurelon
