/*
 * Turns text chunks into audio frames on a background thread and hands them to a reader through a
 * stream. `makeStream` starts the thread and ties its stop token to both the reader and the
 * caller; the thread runs `generate`, which takes the chunks in order. For each chunk,
 * `generateChunk` prefills a cache with voice and text, then loops: one flow-LM step, one latent,
 * one decoded frame, the latent becoming the next step's input. `generateChunk` finishes the
 * stream itself when it returns false, `generate` in the other cases.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsStreamingGenerator.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <thread>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/PocketTtsConstants.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsFlow.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsKVCache.h"
#include "platform/coreml/MLModel.h"

namespace aurelon::PocketTtsSynthesizer {

namespace {

using Continuation = FrameStream::Stream::Continuation;

// What keeps a stream's producer: the thread, and the link from the caller's stop token. Going away, it
// cancels the stream first, so the producer stops before its next step, then waits for it.
struct Producer {
    explicit Producer(FrameStream::Stream stream) : stream(std::move(stream)) {}

    FrameStream::Stream stream;
    // Declared after `stream`, so destroyed before it: the jthread destructor requests a stop and
    // joins while the stream still exists.
    std::jthread thread;
    std::optional<std::stop_callback<std::function<void()>>> callerStop;

    ~Producer() {
        // Destroying a stop callback waits for a call of it running on another thread, so no
        // caller stop arrives during the rest of the teardown.
        callerStop.reset();
        stream.cancel();
    }
};

}  // namespace

// `chunkCount_` reads `parts_`, since the argument is already moved from; this relies on `parts_`
// being declared first.
StreamingGenerator::StreamingGenerator(Parts parts)
    : parts_(std::move(parts)), chunkCount_(static_cast<int>(parts_.chunks.size())) {}

void StreamingGenerator::generate(const Continuation& continuation, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    try {
        for (int i = 0; i < chunkCount_; ++i)
            if (!generateChunk(i, continuation, stop)) return;
        // With no chunks the loop is skipped and the reader gets an empty stream without error.
        continuation.finish();
    } catch (...) {
        continuation.finish(std::current_exception());
    }
}

bool StreamingGenerator::generateChunk(int index, const Continuation& continuation, std::stop_token stop) {
    const TextChunk& chunk = parts_.chunks[static_cast<std::size_t>(index)];
    const PocketTtsConstantsBundle& constants = *parts_.constants;
    const NormalizedText normalized = normalizeText(chunk.text, chunk.isMidSentence, parts_.language);
    const std::string number = std::to_string(index + 1);
    logger().info("Stream chunk " + number + "/" + std::to_string(chunkCount_) + ": '" + normalized.text +
                  "'");
    const std::vector<int> ids = constants.tokenizer.encode(normalized.text);
    const std::vector<float> rows = embedTokens(ids, constants);
    KVCacheState state = prefillKVCache(*parts_.voiceData, rows, constants.bosBeforeVoice, *parts_.condModel,
                                        parts_.condLayerKeys, *parts_.condPrefillModel,
                                        parts_.condPrefillLayerKeys, parts_.useCondPrefill);

    const int position = kvCachePosition(state);
    // A prefill ending at 460 in a cache of 512 leaves 52 steps; a full cache leaves 0, and the
    // chunk fails below without a frame.
    const int room = std::max(PocketTtsConstants::kvCacheMaxLen - position, 0);
    const int maxFrames = estimateMaxFrames(chunk.text);
    const int budget = std::min(room, maxFrames);
    // The split-cache step models take no BOS input: they start from the beginning latent itself.
    auto sequence = parts_.flowlmLayerKeys.vCacheKeys ? createSequenceFromLatent(constants.bosEmbedding)
                                                      : createNaNSequence();
    const int tail = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    std::optional<int> eosStep;
    for (int step = 0; step < budget; ++step) {
        if (stop.stop_requested()) break;
        const FlowLMStepResult result =
            runFlowLMStep(sequence, parts_.bosEmb, state, *parts_.stepModel, parts_.flowlmLayerKeys);
        // Only the first logit above the threshold counts; later ones don't move the end.
        if (result.eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
            eosStep = step;
            logger().info("Stream chunk " + number + " EOS at step " + std::to_string(step));
        }
        // With end of speech at step 10 and a tail of 5, frames 0 to 14 are sent; step 15 runs the
        // step model but is not decoded.
        if (eosStep && step >= *eosStep + tail) break;
        const Latent latent =
            flowDecode(*result.transformerOut, parts_.temperature, *parts_.flowModel, parts_.rng);
        std::vector<float> samples =
            runMimiDecoder(latent, parts_.mimiState, *parts_.mimiModel, parts_.mimiKeys);
        continuation.yield(AudioFrame{std::move(samples), step, index, chunkCount_, std::nullopt});
        sequence = createSequenceFromLatent(latent);
    }

    // Checked before the cache test, so that a chunk cut short by a stop ends quietly instead of
    // as an exhausted cache.
    if (stop.stop_requested()) {
        continuation.finish();
        return false;
    }
    // With room for 52 frames and a tail of 5, speech ending at step 47 just fits (47 + 5 = 52);
    // at step 48 the tail is cut and the chunk fails.
    const bool complete = eosStep && *eosStep + tail <= room;
    if (budget == room && !complete) {
        continuation.finish(std::make_exception_ptr(PocketTTSError::processingFailed(
            "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at "
            "position " +
            std::to_string(position) + ", capacity " + std::to_string(PocketTtsConstants::kvCacheMaxLen))));
        return false;
    }
    if (!eosStep)
        logger().warning("Stream chunk " + number + " used its estimate of " + std::to_string(maxFrames) +
                         " frames before end of speech");
    return true;
}

FrameStream makeStream(std::shared_ptr<StreamingGenerator> generator, std::stop_token stop) {
    auto [stream, continuation] =
        FrameStream::Stream::make(FrameStream::Stream::BufferingPolicy::unbounded());
    auto producer = std::make_shared<Producer>(stream);
    producer->thread = std::jthread([generator = std::move(generator), feed = continuation](
                                        std::stop_token own) { generator->generate(feed, own); });
    std::stop_source source = producer->thread.get_stop_source();
    // The handler holds only the stop source: holding the producer could keep it alive and put off
    // the destructor that ends the thread.
    continuation.setOnTermination(
        [source](FrameStream::Stream::Termination) mutable { source.request_stop(); });
    // If the caller's stop was already requested, the callback runs right here, during `emplace`.
    if (stop.stop_possible())
        producer->callerStop.emplace(stop,
                                     std::function<void()>([source]() mutable { source.request_stop(); }));
    return FrameStream(std::move(stream), std::move(producer));
}

}  // namespace aurelon::PocketTtsSynthesizer
