/*
 * Opens speech streams for a text and a voice, and joins their frames into a finished WAV for
 * callers who want the whole result. All four public entry points go through `openStream`, which
 * needs a model store bound to the context, checks the voice and temperature, and then either
 * feeds a stateful session or collects the models and chunks for a `StreamingGenerator`. The
 * `synthesize` forms then drain that stream in `joinFrames`, while the streaming forms return it
 * at once. A caller's stop token is passed down the whole path, so it ends both producing and
 * reading.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizer.h"

#include <chrono>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioWAV.h"
#include "aurelon/shared/DecimalText.h"
#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/PocketTtsConstants.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsFlow.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsKVCache.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsModelStore.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSession.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSessionConstruction.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsStreamingGenerator.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizerContext.h"
#include "aurelon/tts/shared/AudioPostProcessor.h"
#include "platform/crypto/SecureSeed.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Unicode.h"

namespace aurelon::PocketTtsSynthesizer {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int cacheLen = PocketTtsConstants::kvCacheMaxLen;
constexpr float sampleRate = PocketTtsConstants::audioSampleRate;

// The de-esser's shelf at 24 kHz and -3 dB, evaluated once and kept as constants so every build gives
// the same audio.
constexpr AudioPostProcessor::ShelfCoefficients deEssShelf{0.84139514f, 0.085031606f, 0.14581876f,
                                                           -0.10106043f, 0.17330593f};

template <class Value>
Value require(Value value, const char* missing) {
    if (!value) throw PocketTTSError::modelNotFound(missing);
    return value;
}

// The checks and model lookups run on the caller's thread before a generator starts, so their
// failures are thrown from this call instead of ending the stream.
FrameStream openStream(std::string_view text, std::shared_ptr<const PocketTtsVoiceData> voice,
                       std::optional<float> temperature, std::optional<std::uint64_t> seed,
                       int maxTokensPerChunk, PocketTtsLanguage language, std::stop_token stop) {
    PocketTtsModelStore& store = Context::requireModelStore();
    logger().info("PocketTTS streaming synthesis with custom voice: '" + std::string(text) + "'");
    requireFiniteVoice(*voice);
    const int position = voiceCachePosition(*voice);
    // The chunk budget depends on the voice as well as on the caller's limit, because the voice's
    // positions and the chunk's tokens share one cache.
    const int budget = effectiveMaxTokensPerChunk(maxTokensPerChunk, position, cacheLen);

    const float resolved = checkedTemperature(temperature.value_or(defaultTemperature(language)));
    if (store.placement() == PocketTtsModelPlacement::aneState) {
        // The stateful model is reached through a session: it gets the whole text as one piece.
        const auto session = makeStateSession(*voice, resolved, seed, language, budget);
        // The stream is taken before the text goes in, and nothing is enqueued after `finish`, so
        // each session made here serves a single text.
        FrameStream frames = session->frames(stop);
        session->enqueue(std::string(text));
        session->finish();
        return frames;
    }

    StreamingGenerator::Parts parts;
    parts.temperature = resolved;
    parts.language = language;
    // Set before the chunks, which are cut with the tokenizer held in these constants.
    parts.constants = store.constants();
    // A text of white space alone gives no chunk, as a stateful session drops it: chunked, it would
    // be one empty chunk, and the model would speak its full frame budget conditioned on no text.
    // A chunk of pause marks alone normalises to the same nothing and is dropped too.
    if (!platform::foundation::unicode::trimmed(text).empty())
        parts.chunks = speakableChunks(
            chunkTextWithMetadata(text, parts.constants->tokenizer, budget,
                                  std::min(budget, PocketTtsConstants::preferredTokensPerChunk), position,
                                  language, cacheLen),
            language);
    // The members are moved out one by one below; after that only `models.root` may still be read.
    CacheModelSet models = takeCacheModels(store);
    parts.condModel = std::move(models.condModel);
    parts.condPrefillModel = std::move(models.condPrefillModel);
    parts.useCondPrefill = models.useCondPrefill;
    parts.stepModel = std::move(models.stepModel);
    parts.flowModel = std::move(models.flowModel);
    parts.mimiModel = std::move(models.mimiModel);
    parts.condLayerKeys = std::move(models.condLayerKeys);
    parts.condPrefillLayerKeys = std::move(models.condPrefillLayerKeys);
    parts.flowlmLayerKeys = std::move(models.flowlmLayerKeys);
    parts.mimiKeys = std::move(models.mimiKeys);
    const auto& root = models.root;

    // Uses `parts.mimiKeys`, as the keys in `models` are already moved from. Each stream loads a
    // state of its own here, which the generator then carries from chunk to chunk.
    parts.mimiState = loadMimiInitialState(root, parts.mimiKeys);
    parts.bosEmb = createBosEmbedding(parts.constants->bosEmbedding);
    // Tests whether a seed was given, not its value, so a seed of 0 is used as it stands and
    // repeats its noise. Without one, each stream draws a new seed.
    parts.rng = SeededRNG(seed ? *seed : platform::crypto::secureSeed());
    parts.voiceData = std::move(voice);
    return makeStream(std::make_shared<StreamingGenerator>(std::move(parts)), stop);
}

}  // namespace

// Built on first use, which the language makes thread-safe; generator threads log through it as
// well.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// Filters the samples in place. The shelf's coefficients hold for 24 kHz only, so audio at another
// rate would be shaped at the wrong frequencies.
void deEss(std::span<float> samples) {
    AudioPostProcessor::removeRumble(samples, sampleRate, 80);
    AudioPostProcessor::applyShelf(samples, deEssShelf);
}

// Blocks until the stream ends. An error from the producer passes through `next` to the caller,
// and the samples gathered so far are dropped.
SynthesisResult joinFrames(FrameStream stream, bool deEss, std::stop_token stop, Clock::time_point start) {
    SynthesisResult result;
    // An empty result means either the end of the audio or a stop, which is why the token is
    // tested again after the loop. A stop requested after the last frame therefore throws too.
    while (auto frame = stream.next(stop)) {
        result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
        ++result.frameCount;
    }
    // Audio cut short by the caller is not a result.
    if (stop.stop_requested()) throw platform::dispatch::CancellationError();
    // The time covers opening the stream and reading its frames, but not the de-essing and WAV
    // encoding that follow.
    logger().info("Generated " + std::to_string(result.frameCount) + " frames in " +
                  fixedDecimal(std::chrono::duration<double>(Clock::now() - start).count(), 2) + "s");
    // Qualified because the `deEss` parameter hides the function. It runs before the encoding, so
    // `samples` and `audio` hold the same filtered sound.
    if (deEss) PocketTtsSynthesizer::deEss(result.samples);
    result.audio = AudioWAV::data(result.samples, sampleRate, true);
    // For example, 15 frames of 1920 samples are 28800 samples, logged at 24 kHz as 1.20s.
    logger().info(
        "Audio duration: " +
        fixedDecimal(static_cast<double>(result.samples.size()) / static_cast<double>(sampleRate), 2) + "s");
    return result;
}

// The producer is held as `void` because the stream only has to keep it alive; releasing the last
// reference still runs the real destructor, which for a generator's producer waits for its thread.
FrameStream::FrameStream(Stream stream, std::shared_ptr<void> producer)
    : stream_(std::move(stream)), producer_(std::move(producer)) {}

// Returns a frame, or nothing at the end of the audio or on a stop. A frame that arrives is
// returned even if a stop came in meanwhile; the next call with that token then sees it.
std::optional<AudioFrame> FrameStream::next(std::stop_token stop) {
    if (!stop.stop_requested()) {
        if (auto frame = stream_.next(stop)) return frame;
        if (!stop.stop_requested()) return std::nullopt;
    }
    // Reached only on a stop: cancelling tells the producer that nobody reads on, and later calls,
    // even without a token, find the stream ended.
    stream_.cancel();
    return std::nullopt;
}

void FrameStream::cancel() {
    stream_.cancel();
}

FrameStream synthesizeStreaming(std::string_view text, std::string_view voice,
                                std::optional<float> temperature, std::optional<std::uint64_t> seed,
                                int maxTokensPerChunk, PocketTtsLanguage language, std::stop_token stop) {
    PocketTtsModelStore& store = Context::requireModelStore();
    // The same token also covers fetching the voice, which happens before any stream exists.
    auto voiceData = store.voiceData(voice, stop);
    return openStream(text, std::move(voiceData), temperature.value_or(defaultTemperature(language)), seed,
                      maxTokensPerChunk, language, stop);
}

FrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                std::optional<float> temperature, std::optional<std::uint64_t> seed,
                                int maxTokensPerChunk, PocketTtsLanguage language, std::stop_token stop) {
    // The voice is copied because generation goes on after this call returns, when the caller's
    // reference may no longer be valid.
    return openStream(text, std::make_shared<const PocketTtsVoiceData>(voiceData), temperature, seed,
                      maxTokensPerChunk, language, stop);
}

SynthesisResult synthesize(std::string_view text, std::string_view voice, std::optional<float> temperature,
                           std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                           PocketTtsLanguage language, std::stop_token stop) {
    PocketTtsModelStore& store = Context::requireModelStore();
    auto voiceData = store.voiceData(voice, stop);
    logger().info("PocketTTS synthesizing with custom voice: '" + std::string(text) + "'");
    // Started after the voice is fetched, so the logged generation time leaves out loading it.
    const Clock::time_point start = Clock::now();
    return joinFrames(
        openStream(text, std::move(voiceData), temperature.value_or(defaultTemperature(language)), seed,
                   maxTokensPerChunk, language, stop),
        deEss, stop, start);
}

SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                           std::optional<float> temperature, std::optional<std::uint64_t> seed, bool deEss,
                           int maxTokensPerChunk, PocketTtsLanguage language, std::stop_token stop) {
    logger().info("PocketTTS synthesizing with custom voice: '" + std::string(text) + "'");
    const Clock::time_point start = Clock::now();
    // No store is looked up before this point, so without one the text is logged first and
    // `openStream` then throws.
    return joinFrames(openStream(text, std::make_shared<const PocketTtsVoiceData>(voiceData), temperature,
                                 seed, maxTokensPerChunk, language, stop),
                      deEss, stop, start);
}

}  // namespace aurelon::PocketTtsSynthesizer
