// Chunks of the multilingual Nemotron recogniser: feeding audio, the chunk pipeline with its
// next-chunk prefetch, finishing and reading results.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualBuffers.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualChunkDecoder.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronSplitEncoder.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManagerImpl.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/accelerate/VectorOps.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Buffers = NemotronMultilingualBuffers;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kFrameSamples = 1280;  // one encoder frame, 80 ms at 16 kHz
// Consumed chunks kept in the buffer before it is compacted.
constexpr std::size_t kCompactAfterChunks = 16;

// Sets element 0 only, so the value fills the array just for the one-element shape {1} that is
// passed here.
Array int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = MLMultiArray::create(std::move(shape), MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

// Works on the steady clock, so a change of the system time cannot make the unsigned result wrap.
std::uint64_t nanosSince(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// Compares the root mean square with the threshold. Four samples of 0.5 have squares summing to
// 1.0, a mean of 0.25 and an RMS of 0.5; at a threshold of exactly 0.5 that is not low. Empty
// audio counts as low, which also avoids a division by zero.
bool lowLoudness(std::span<const float> samples, float threshold) {
    if (samples.empty()) return true;
    const float squares = platform::accelerate::svesq(samples.data(), samples.size());
    const float rms = std::sqrt(squares / static_cast<float>(samples.size()));
    return rms < threshold;
}

// Smart speculation is on unless the switch says "0", "false" or "no" (any letter case, untrimmed).
bool smartSpeculationOn() {
    const char* value = std::getenv("AURELON_ENABLE_SMART_SPECULATIVE");
    if (value == nullptr) return true;
    std::string text(value);
    for (char& ch : text)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return text != "0" && text != "false" && text != "no";
}

std::string descriptionOf(const std::exception& error) {
    return error.what();
}

// The bytes of a model state's buffers, to put back when the chunk that advanced it fails.
using StateCopy = std::vector<std::pair<std::string, std::vector<unsigned char>>>;
// Copies each named state buffer byte for byte. Copying the handle would not do, since a stateful
// prediction changes the buffers themselves.
StateCopy copyState(platform::coreml::MLState& state, const platform::coreml::MLModel& model) {
    StateCopy copy;
    // Plain pairs rather than structured bindings: older compilers (the fuzz build's clang) refuse
    // to capture a binding in a lambda.
    for (const auto& entry : model.modelDescription().stateDescriptionsByName) {
        const std::string& name = entry.first;
        state.withMultiArray(name, [&](MLMultiArray& buffer) {
            const auto* bytes = static_cast<const unsigned char*>(buffer.dataPointer());
            copy.emplace_back(name, std::vector<unsigned char>(bytes, bytes + buffer.storageByteCount()));
        });
    }
    return copy;
}
// Writes the bytes back into the same buffers, so every holder of the state sees the earlier
// content again. The smaller of the two sizes bounds each copy.
void restoreState(platform::coreml::MLState& state, const StateCopy& copy) {
    for (const auto& entry : copy) {
        const auto& bytes = entry.second;
        state.withMultiArray(entry.first, [&](MLMultiArray& buffer) {
            std::memcpy(buffer.dataPointer(), bytes.data(),
                        std::min(bytes.size(), buffer.storageByteCount()));
        });
    }
}

// What an encoder call on the next chunk leaves behind: its output and the caches after it.
// encoderProj may be null; the encoded output and the three caches are not.
struct PrefetchResult {
    Array encoded, encoderProj, cacheChannel, cacheTime, cacheLen, newMelCache;
};

// What the prefetch child works on: values copied when it starts; it reads nothing of the recogniser.
struct PrefetchInputs {
    // The one member that does not own its data. It points at the caller's next chunk, which stays
    // alive because processChunk joins the task before it returns.
    const std::vector<float>* samples = nullptr;
    Array cacheChannel, cacheTime, cacheLen, melCache;
    std::optional<NemotronMelExtractor> melExtractor;
    std::optional<NemotronMultilingualEncoder> encoder;
    std::int32_t promptId = 0;
    std::int64_t totalMelFrames = 0, melFeatures = 0, preEncodeCache = 0;
    float gateThreshold = 0;
};

// Encodes the next chunk from the caches the current chunk has just produced. An empty result
// means no prefetch was made, and the next chunk then runs the encoder itself, so each early exit
// here costs time but changes no text.
std::optional<PrefetchResult> prefetchNextChunk(const PrefetchInputs& in,
                                                std::atomic<std::int64_t>& encoderCalls) {
    // The mere presence of the variable turns the prefetch off, so even "0" does, unlike the
    // speculation switch above.
    if (std::getenv("AURELON_DISABLE_TRIPLE_STAGE") != nullptr) return std::nullopt;
    if (!in.samples || !in.cacheChannel || !in.cacheTime || !in.cacheLen || !in.melExtractor || !in.encoder)
        return std::nullopt;
    // A quiet chunk is left alone because the gate may skip it when its turn comes. Once encoded
    // it could no longer be skipped, as its audio would already be in the caches.
    if (in.gateThreshold > 0 && lowLoudness(*in.samples, in.gateThreshold)) return std::nullopt;
    const auto mel = in.melExtractor->melSpectrogram(*in.samples);
    const auto input = Buffers::prependMelCachePure(in.melCache.get(), *mel, in.totalMelFrames,
                                                    in.melFeatures, in.preEncodeCache);
    const MLDictionaryFeatureProvider features(
        {{"mel", MLFeatureValue(input)},
         {"mel_length", MLFeatureValue(int32Array({1}, static_cast<std::int32_t>(in.totalMelFrames)))},
         {"cache_channel", MLFeatureValue(in.cacheChannel)},
         {"cache_time", MLFeatureValue(in.cacheTime)},
         {"cache_len", MLFeatureValue(in.cacheLen)},
         {"prompt_id", MLFeatureValue(int32Array({1}, in.promptId))}});
    // Counted before the call, so a prediction that throws is counted too. The counter is atomic
    // because this runs beside the decoding thread.
    ++encoderCalls;
    // Default options: the recogniser's encoder options back the current chunk's outputs.
    const auto output = in.encoder->prediction(features);
    PrefetchResult result;
    result.encoded = ModelOutputs::optionalArray(*output, "encoded");
    result.cacheChannel = ModelOutputs::optionalArray(*output, "cache_channel_out");
    result.cacheTime = ModelOutputs::optionalArray(*output, "cache_time_out");
    result.cacheLen = ModelOutputs::optionalArray(*output, "cache_len_out");
    // Without all four outputs the result is dropped whole. The current chunk's caches are
    // untouched, so the next chunk can still be encoded from them.
    if (!result.encoded || !result.cacheChannel || !result.cacheTime || !result.cacheLen) return std::nullopt;
    result.encoderProj = ModelOutputs::optionalArray(*output, "encoder_proj");
    // The end of this mel is what the chunk after the next one needs in front of its own.
    result.newMelCache = Buffers::extractMelCachePure(*mel, in.melFeatures, in.preEncodeCache);
    return result;
}

}  // namespace

// ----- buffers -----

Array StreamingNemotronMultilingualAsrManager::Impl::prependMelCache(const MLMultiArray& chunkMel) const {
    const auto& config = models.config;
    // Reads the committed mel cache. processChunk calls this before it replaces its working copy,
    // while the two are still the same.
    return Buffers::prependMelCachePure(stream.melCache.get(), chunkMel, config.totalMelFrames,
                                        config.melFeatures, config.preEncodeCache);
}

Array StreamingNemotronMultilingualAsrManager::Impl::extractMelCache(const MLMultiArray& chunkMel) const {
    return Buffers::extractMelCachePure(chunkMel, models.config.melFeatures, models.config.preEncodeCache);
}

// A gate set by the caller wins over the default from the buffer settings. Needs the field lock,
// which setLoudnessGate takes to write it.
LoudnessGate StreamingNemotronMultilingualAsrManager::Impl::gate() const {
    if (loudnessGate) return *loudnessGate;
    return {Buffers::vadRmsThreshold(), Buffers::vadHangoverChunks()};
}

void StreamingNemotronMultilingualAsrManager::setLoudnessGate(std::optional<LoudnessGate> gate) {
    std::lock_guard lock(impl_->fields);
    // Takes effect with the next chunk, because processChunk copies the gate once at its start. An
    // empty value brings back the default.
    impl_->loudnessGate = gate;
}

// ----- the chunk pipeline -----

void assignChunkState(NemotronMultilingualStreamState& to, const NemotronMultilingualStreamState& from) {
    // Copies handles, not buffers, so both sides share the arrays and the encoder state
    // afterwards. Whatever a chunk carries to the next must be listed here: a field left out would
    // be lost at the commit and would not be put back after a rescue. Span tracking, the rescue
    // flag and the last delivered text are left out, as they outlive a single chunk's state.
    to.cacheChannel = from.cacheChannel;
    to.cacheTime = from.cacheTime;
    to.cacheLen = from.cacheLen;
    to.encoderState = from.encoderState;
    to.melCache = from.melCache;
    to.prefetchedMel = from.prefetchedMel;
    to.prefetchedEncoded = from.prefetchedEncoded;
    to.prefetchedEncoderProj = from.prefetchedEncoderProj;
    to.prefetchedCacheChannel = from.prefetchedCacheChannel;
    to.prefetchedCacheTime = from.prefetchedCacheTime;
    to.prefetchedCacheLen = from.prefetchedCacheLen;
    to.hState = from.hState;
    to.cState = from.cState;
    to.lastToken = from.lastToken;
}

// Takes one chunk through the gate, the encoder and the decoder on a working copy of the stream,
// and writes the result back in one commit at the end. Either the whole chunk enters the
// transcript or an exception leaves the caches, decoder state and tokens as before, and the caller
// may try the same audio again. When next is given it must be exactly the audio of the following
// call, because its encoder output may be kept for that call.
void StreamingNemotronMultilingualAsrManager::Impl::processChunk(std::span<const float> samples,
                                                                 const std::vector<float>* next,
                                                                 Publications& publications) {
    // The operation lock is held, so nothing but getters and the callback and prompt setters run beside
    // this chunk: the models and the stream are read without the field lock and written back with it.
    const auto& m = models;
    NemotronMultilingualStreamState work;
    std::int32_t promptId = 0;
    std::int64_t frameBase = 0;
    std::optional<std::string> language;
    LoudnessGate loudness;
    {
        std::lock_guard lock(fields);
        const auto& s = stream;
        // Thrown before any counter moves, so a call without loaded models leaves no trace in the
        // statistics.
        if (!m.melExtractor || !m.encoder || !s.cacheChannel || !s.cacheTime || !s.cacheLen || !s.hState ||
            !s.cState || !m.tokenizer)
            throw ASRError::notInitialized();
        // Only the chunk state: the span tracking's audio is not the chunk's to copy.
        assignChunkState(work, stream);
        promptId = currentPromptId;
        frameBase = absoluteFrameBase;
        language = firstDetectedLanguage;
        loudness = gate();
        // Counts every attempt, skipped and failed chunks included; processedChunks counts only
        // committed ones.
        statistics.chunkCount += 1;

        // A threshold of zero or below switches the gate off.
        if (loudness.threshold > 0) {
            if (lowLoudness(samples, loudness.threshold)) {
                // With a hangover of 3 the first two quiet chunks in a row are still decoded, and
                // the third and later ones are skipped. One louder chunk sets the count back to 0.
                vadConsecutiveLowChunks += 1;
                // A chunk the previous chunk's prefetch already encoded (under a gate since raised) is
                // decoded: the caches have heard it, and skipping it would leave its encoder output
                // to be taken for the next chunk's.
                if (vadConsecutiveLowChunks >= loudness.hangover && !s.prefetchedEncoded) {
                    statistics.vadSkipCount += 1;
                    // Skipped audio still moves the clock, or later tokens would be timed too
                    // early: 8960 samples advance it by 7 frames. The caches and the decoder state
                    // stay as the last decoded chunk left them.
                    absoluteFrameBase += static_cast<std::int64_t>(samples.size()) / kFrameSamples;
                    return;
                }
            } else {
                vadConsecutiveLowChunks = 0;
            }
        }
    }

    const auto& config = m.config;
    std::uint64_t prep = 0, enc = 0, dec = 0;
    std::map<std::string, std::int64_t> calls;
    std::atomic<std::int64_t> prefetchCalls{0};
    // The bias object is shared by all chunks and moves on during decoding, so its match state is
    // noted here for a failure.
    const std::u32string biasState = vocabularyBias ? vocabularyBias->matchState() : std::u32string();
    StateCopy encoderStateCopy;
    bool encoderStateTouched = false;
    // Starts from the working decoder state and gathers new tokens and timings in itself. Nothing
    // of it reaches the stream before the commit.
    NemotronMultilingualChunkDecoder decoder(m, vocabularyBias.get(), encProjBatchReusable, calls, frameBase,
                                             work.hState, work.cState, work.lastToken, language);
    std::int64_t frames = 0;
    std::optional<PrefetchResult> prefetched;

    // Used on success and on failure, so the time and model calls of a failed chunk count as well.
    // It takes the field lock itself and must therefore run before the commit takes it.
    const auto countStatistics = [&] {
        std::lock_guard lock(fields);
        statistics.prepNanos += prep;
        statistics.encNanos += enc;
        statistics.decNanos += dec;
        statistics.specWindowsTotal += decoder.windowsTotal;
        statistics.specWindowsAllBlank += decoder.windowsAllBlank;
        statistics.specWindowsHitNonBlank += decoder.windowsHit;
        for (const auto& [role, count] : calls) modelCalls[role] += count;
        if (const auto prefetches = prefetchCalls.load(); prefetches > 0)
            modelCalls["encoder prefetch"] += prefetches;
    };

    try {
        // Preparation: the prefetched encoder output, else the mel.
        auto started = Clock::now();
        Array encoded, encoderProj;
        // The encoder already heard this chunk during the previous call, and that call's commit
        // stored the caches that came out of it. This branch therefore leaves the caches and the
        // mel cache alone; running the encoder again would feed the same audio twice.
        if (work.prefetchedEncoded) {
            encoded = work.prefetchedEncoded;
            encoderProj = work.prefetchedEncoderProj;
            // Cleared so the output serves one chunk only; the commit writes the nulls back unless
            // a new prefetch has filled them.
            work.prefetchedEncoded = work.prefetchedEncoderProj = work.prefetchedMel = nullptr;
            prep += nanosSince(started);
        } else {
            Array mel;
            // A mel without an encoder output saves the extraction only; the encoder still runs
            // below.
            if (work.prefetchedMel) {
                mel = work.prefetchedMel;
                work.prefetchedMel = nullptr;
            } else {
                mel = m.melExtractor->melSpectrogram(samples);
            }
            prep += nanosSince(started);

            started = Clock::now();
            const auto input = prependMelCache(*mel);
            const auto melLength = int32Array({1}, static_cast<std::int32_t>(config.totalMelFrames));
            const auto prompt = int32Array({1}, promptId);
            // The stateful call needs platform support, an existing state and an encoder that is
            // one model. Otherwise the caches travel as arrays.
            const bool stateful = statefulPredictionAvailable() && work.encoderState && !m.encoder->isSplit();
            std::shared_ptr<MLFeatureProvider> output;
            ++calls["encoder"];
            if (stateful) {
                // The prediction advances the state in place, and the working copy shares that
                // state with the stream, so discarding the working copy would not undo it. The
                // flag is set only after the copy is complete; a failed copy must not be written
                // back.
                encoderStateCopy = copyState(*work.encoderState, *m.encoder->singleModel());
                encoderStateTouched = true;
                const MLDictionaryFeatureProvider features({{"mel", MLFeatureValue(input)},
                                                            {"mel_length", MLFeatureValue(melLength)},
                                                            {"cache_len", MLFeatureValue(work.cacheLen)},
                                                            {"prompt_id", MLFeatureValue(prompt)}});
                const auto& model = m.encoder->singleModel();
                output = m.encoderPredictionOptions
                             ? model->prediction(features, *work.encoderState, *m.encoderPredictionOptions)
                             : model->prediction(features, *work.encoderState);
                // The channel and time caches are not passed in this call, so only the length
                // comes back as an array. If the output is absent the old length stays.
                if (auto length = ModelOutputs::optionalArray(*output, "cache_len_out"))
                    work.cacheLen = std::move(length);
            } else {
                const MLDictionaryFeatureProvider features(
                    {{"mel", MLFeatureValue(input)},
                     {"mel_length", MLFeatureValue(melLength)},
                     {"cache_channel", MLFeatureValue(work.cacheChannel)},
                     {"cache_time", MLFeatureValue(work.cacheTime)},
                     {"cache_len", MLFeatureValue(work.cacheLen)},
                     {"prompt_id", MLFeatureValue(prompt)}});
                // The prediction options are used with the single model only; a split encoder goes
                // through its own prediction call.
                if (m.encoderPredictionOptions && !m.encoder->isSplit())
                    output = m.encoder->singleModel()->prediction(features, *m.encoderPredictionOptions);
                else
                    output = m.encoder->prediction(features);
                // Each cache is replaced only if the model returned it, so a missing output keeps
                // the earlier value.
                if (auto channel = ModelOutputs::optionalArray(*output, "cache_channel_out"))
                    work.cacheChannel = std::move(channel);
                if (auto time = ModelOutputs::optionalArray(*output, "cache_time_out"))
                    work.cacheTime = std::move(time);
                if (auto length = ModelOutputs::optionalArray(*output, "cache_len_out"))
                    work.cacheLen = std::move(length);
            }
            encoded = ModelOutputs::optionalArray(*output, "encoded");
            // The encoded frames are required, while the projection may be absent, in which case
            // the decoder works frame by frame.
            if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
            encoderProj = ModelOutputs::optionalArray(*output, "encoder_proj");
            enc += nanosSince(started);
            // Replaced only after the encoder input was built, since that input needed the
            // previous chunk's end. The prefetch below already takes the new one.
            work.melCache = extractMelCache(*mel);
        }
        // The frame count is read from the third dimension, which must exist first.
        if (encoded->rank() < 3)
            throw ASRError::processingFailed("Encoder output \"encoded\" has shape " +
                                             ModelOutputs::shapeText(encoded->shape()) +
                                             "; expected [1, D, frames]");
        frames = encoded->shape()[2];
        // Compared once, on the first chunk that gets here, and only warned about. 7 frames match
        // 8960 samples; with 8000 samples the frame clock would run ahead of the audio, because
        // the commit advances it by encoder frames.
        if (!chunkFramesChecked) {
            chunkFramesChecked = true;
            if (frames * kFrameSamples != static_cast<std::int64_t>(samples.size()))
                logger.warning("Encoder gives " + std::to_string(frames) +
                               " frames of 1280 samples for a chunk of " + std::to_string(samples.size()) +
                               " samples; token times will drift");
        }

        {
            // The next chunk's mel and encoder run beside this chunk's decoding; the group is joined on
            // every way out of this block.
            platform::dispatch::TaskGroup<std::optional<PrefetchResult>> group;
            const bool stateful = statefulPredictionAvailable() && work.encoderState;
            // prefetchNextChunk passes the caches on as arrays and knows no encoder state, so a
            // stateful stream encodes each chunk in its own turn.
            if (next && !stateful) {
                PrefetchInputs in;
                in.samples = next;
                // These caches already include the current chunk, whose encoder step is finished.
                // The encoder takes nothing from the decoder, which is why the next chunk can be
                // encoded before this one is decoded.
                in.cacheChannel = work.cacheChannel;
                in.cacheTime = work.cacheTime;
                in.cacheLen = work.cacheLen;
                in.melCache = work.melCache;
                in.melExtractor = m.prefetchMelExtractor;
                in.encoder = m.encoder;
                in.promptId = promptId;
                in.totalMelFrames = config.totalMelFrames;
                in.melFeatures = config.melFeatures;
                in.preEncodeCache = config.preEncodeCache;
                in.gateThreshold = loudness.threshold;
                // The inputs move into the task, while the call counter is captured by reference;
                // it is declared outside the group's block and so outlives the task. The stop
                // token is not read, so a prefetch that has begun runs to its end even when
                // cancelled.
                group.spawn([in = std::move(in), &prefetchCalls](std::stop_token) {
                    return prefetchNextChunk(in, prefetchCalls);
                });
            }

            started = Clock::now();
            try {
                // The speculative path needs the switch, the batched joint model, the decoder
                // model and the encoder projection together. Lacking one of them, the frames are
                // decoded one after another, and a chunk of no frames gives no tokens.
                if (smartSpeculationOn() && m.jointNoEncProjBatched && m.decoder && encoderProj)
                    decoder.speculative(encoded, encoderProj, frames);
                else if (frames > 0)
                    decoder.frameLoop(encoded, encoderProj, frames);
            } catch (...) {
                dec += nanosSince(started);
                // The prefetch belongs to a chunk that will be tried again and its result is not
                // wanted. The group still waits for it while the exception leaves the block, so
                // the audio it points to is not freed under it.
                group.cancelAll();
                throw;
            }
            dec += nanosSince(started);

            try {
                // At most one task was spawned. The list is empty without a next chunk, and its
                // one entry may itself be empty when the prefetch declined.
                auto results = group.waitAll();
                if (!results.empty()) prefetched = std::move(results.front());
            } catch (const std::exception& error) {
                // Only an optimisation failed: the next chunk is encoded in its own call. Passing the
                // error on would leave this chunk, decoded and committed, to be decoded again.
                logger.warning("Next-chunk prefetch failed; the next chunk is encoded fresh: " +
                               descriptionOf(error));
            }
        }
    } catch (...) {
        // A failed chunk keeps nothing (caches, mel cache, encoder state, decoder state, tokens), so the
        // retry of the unconsumed chunk hears it once, from the state before it.
        if (encoderStateTouched) restoreState(*work.encoderState, encoderStateCopy);
        if (vocabularyBias) vocabularyBias->restoreMatchState(biasState);
        countStatistics();
        throw;
    }

    // The commit.
    work.hState = decoder.h;
    work.cState = decoder.c;
    work.lastToken = decoder.token;
    // The stored caches now run one chunk ahead of the transcript: they include the next chunk,
    // whose encoder output waits beside them. Output and caches must be stored together, or the
    // next call would either miss that audio or encode it a second time.
    if (prefetched) {
        work.prefetchedEncoded = prefetched->encoded;
        work.prefetchedEncoderProj = prefetched->encoderProj;
        work.cacheChannel = prefetched->cacheChannel;
        work.cacheTime = prefetched->cacheTime;
        work.cacheLen = prefetched->cacheLen;
        work.melCache = prefetched->newMelCache;
    }
    countStatistics();
    // One lock covers the whole commit, so a getter never sees tokens without their timings or an
    // outdated frame clock.
    std::lock_guard lock(fields);
    assignChunkState(stream, work);
    accumulatedTokenIds.insert(accumulatedTokenIds.end(), decoder.newTokens.begin(), decoder.newTokens.end());
    accumulatedTokenTimings.insert(accumulatedTokenTimings.end(), decoder.newTimings.begin(),
                                   decoder.newTimings.end());
    // The first language found is kept; later chunks do not replace it.
    if (!firstDetectedLanguage) firstDetectedLanguage = decoder.firstLanguage;
    absoluteFrameBase += frames;
    processedChunks += 1;
    // Only queues text, and does nothing while the tracked caller holds publications back.
    if (!decoder.newTokens.empty()) publishPartialTranscriptLocked(false, publications);
}

// Decodes full chunks until less than one is left. With chunks of 8000 and 20000 samples pending,
// the first chunk runs with a prefetch of the second, the second without one because only 12000
// samples remain, and 4000 samples stay buffered.
void StreamingNemotronMultilingualAsrManager::Impl::processBufferedChunks(const std::stop_token& stop,
                                                                          Publications& publications) {
    while (true) {
        std::vector<float> chunk, next;
        bool hasNext = false;
        std::size_t chunkSamples = 0;
        {
            std::lock_guard lock(fields);
            chunkSamples = static_cast<std::size_t>(models.config.chunkSamples());
            const std::size_t pending = audioBuffer.size() - audioBufferOffset;
            if (chunkSamples == 0 || pending < chunkSamples) return;
            // Checked between chunks, before audio is taken, so a cancelled call leaves the
            // pending samples for a later one. When no full chunk is pending the call has already
            // returned normally.
            platform::dispatch::checkCancellation(stop);
            const auto begin = audioBuffer.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset);
            // The audio is copied out because appendAudio needs only the field lock and may make
            // the buffer reallocate while this chunk is being decoded.
            chunk.assign(begin, begin + static_cast<std::ptrdiff_t>(chunkSamples));
            if (pending >= 2 * chunkSamples) {
                next.assign(begin + static_cast<std::ptrdiff_t>(chunkSamples),
                            begin + static_cast<std::ptrdiff_t>(2 * chunkSamples));
                hasNext = true;
            }
        }
        const auto consume = [&] {
            std::lock_guard lock(fields);
            // The offset moves first and the vector is erased only now and then, which avoids
            // shifting all the remaining samples after each chunk. With chunks of 8000 the erase
            // comes once the offset passes 128000, at the seventeenth chunk. Other threads only
            // append at the end, so the offset stays valid meanwhile.
            audioBufferOffset += chunkSamples;
            if (audioBufferOffset > kCompactAfterChunks * chunkSamples) {
                audioBuffer.erase(audioBuffer.begin(),
                                  audioBuffer.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset));
                audioBufferOffset = 0;
            }
        };
        bool committed = false;
        try {
            processChunkTracked(chunk, hasNext ? &next : nullptr, publications, committed);
        } catch (...) {
            // A rescue that failed after the chunk went in: the chunk is decoded and must not be
            // decoded again.
            if (committed) consume();
            throw;
        }
        // Consumed only after the chunk is decoded: if processChunk throws, the same samples are
        // still first in the buffer for the next call.
        consume();
    }
}

// ----- audio -----

namespace {

template <class Publications>
void deliver(const Publications& publications) {
    // Runs with neither lock held, so a callback may call back into the recogniser without
    // blocking on itself. The texts go out in the order in which they were queued.
    for (const auto& publication : publications) publication.callback(publication.text);
}

}  // namespace

// Needs the field lock. It ends the running conversion and appends the samples its filter still
// held, so they come before whatever is appended next.
void StreamingNemotronMultilingualAsrManager::Impl::flushResamplerLocked() {
    if (!resampler.running()) return;
    std::vector<float> tail;
    resampler.finish(tail);
    audioBuffer.insert(audioBuffer.end(), tail.begin(), tail.end());
}

// Only stores audio. It takes the field lock but not the operation lock, so it can run while a
// chunk is being decoded; the samples are decoded by a later process or finish, or by a decoding
// loop still running.
void StreamingNemotronMultilingualAsrManager::appendAudio(
    const platform::avfoundation::AVAudioPCMBuffer& buffer) {
    std::vector<float> samples;
    std::lock_guard lock(impl_->fields);
    impl_->resampler.convert(buffer, samples);
    impl_->audioBuffer.insert(impl_->audioBuffer.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(
    const platform::avfoundation::AVAudioPCMBuffer& buffer, std::stop_token stop) {
    return impl_->processAppending(
        [&] {
            // A conversion error comes before anything else.
            std::vector<float> samples;
            if (!impl_->loadedLocked()) {
                // Converted by the stream's resampler, the refused buffer's last samples would stay
                // in its filter and come out ahead of the next audio, and the stream's own last
                // samples would go out with the refused ones.
                StreamingResampler(impl_->audioConverter).convert(buffer, samples);
                throw ASRError::notInitialized();
            }
            // The stream's own resampler carries its filter from buffer to buffer, so consecutive
            // buffers join without a gap. Samples reach the audio buffer only after the conversion
            // succeeded.
            impl_->resampler.convert(buffer, samples);
            impl_->audioBuffer.insert(impl_->audioBuffer.end(), samples.begin(), samples.end());
        },
        stop);
}

std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples,
                                                             std::stop_token stop) {
    return impl_->processAppending(
        [&] {
            // Checked before the flush, so refused samples change neither the resampler nor the
            // buffer.
            if (!impl_->loadedLocked()) throw ASRError::notInitialized();
            // Samples already at 16 kHz follow the converted audio before them, its tail included.
            impl_->flushResamplerLocked();
            impl_->audioBuffer.insert(impl_->audioBuffer.end(), samples.begin(), samples.end());
        },
        stop);
}

// Shared body of both process overloads. The operation lock is always taken before the field lock,
// and the returned string is always empty: text reaches the caller through the partial callback or
// from finish.
std::string StreamingNemotronMultilingualAsrManager::Impl::processAppending(
    const std::function<void()>& append, const std::stop_token& stop) {
    Publications publications;
    std::exception_ptr error;
    {
        std::lock_guard lock(operation);
        {
            std::lock_guard fieldsLock(fields);
            // Runs under both locks. An exception from here leaves directly, as no chunk has been
            // decoded yet and there is nothing to deliver.
            append();
        }
        try {
            processBufferedChunks(stop, publications);
        } catch (...) {
            // Kept until the operation lock is released and the queued texts are delivered, then
            // thrown again.
            error = std::current_exception();
        }
    }
    // Chunks decoded before a failure still reach the caller.
    deliver(publications);
    if (error) std::rethrow_exception(error);
    return {};
}

// Ends the utterance: it drains the resampler, decodes the full chunks and the padded rest, closes
// an open span, then moves tokens and timings into the last-finish fields. If a step fails the
// accumulated transcript is kept and the error is thrown after delivery, so finish can be called
// again.
std::string StreamingNemotronMultilingualAsrManager::finish(std::stop_token stop) {
    // Comes before any lock or flush, so a cancelled call leaves the utterance untouched.
    platform::dispatch::checkCancellation(stop);
    Impl& impl = *impl_;
    Impl::Publications publications;
    std::exception_ptr error;
    std::string text;
    {
        std::lock_guard operation(impl.operation);
        {
            std::lock_guard lock(impl.fields);
            if (!impl.loadedLocked() || !impl.models.tokenizer) throw ASRError::notInitialized();
        }
        try {
            {
                // The last converted samples, still in the resampler's filter, belong to this
                // utterance's end.
                std::lock_guard lock(impl.fields);
                impl.flushResamplerLocked();
            }
            // Every full chunk first, then the rest padded to one chunk: no audio is dropped unheard.
            impl.processBufferedChunks(stop, publications);
            std::vector<float> last;
            {
                std::lock_guard lock(impl.fields);
                // With chunks of 8000 and 4000 samples pending, the last chunk is those 4000
                // samples followed by 4000 zeros. With nothing pending no chunk is made.
                const std::size_t pending = impl.audioBuffer.size() - impl.audioBufferOffset;
                if (pending > 0) {
                    last.assign(static_cast<std::size_t>(impl.models.config.chunkSamples()), 0.0f);
                    std::copy_n(
                        impl.audioBuffer.begin() + static_cast<std::ptrdiff_t>(impl.audioBufferOffset),
                        std::min(pending, last.size()), last.begin());
                }
            }
            if (!last.empty()) {
                // As in the decoding loop, the audio leaves the buffer only when its chunk is
                // decoded, so a finish that failed earlier still finds it there.
                const auto consume = [&] {
                    std::lock_guard lock(impl.fields);
                    impl.audioBuffer.clear();
                    impl.audioBufferOffset = 0;
                };
                bool committed = false;
                try {
                    impl.processChunkTracked(last, nullptr, publications, committed);
                } catch (...) {
                    if (committed) consume();
                    throw;
                }
                consume();
            }
            if (NemotronBlankRescue::spanTrackingActive()) {
                // A span still open at the end is closed (and rescued when blank) before the final text.
                impl.stream.rescueSpans.closeOpenSpan([&](NemotronBlankSpanTracker::Span span) {
                    impl.closeSpanAndMaybeRescue(std::move(span), publications);
                });
                // Publishes the text with nothing held back. It comes before the punctuation step
                // below, so this last partial may differ from the returned string.
                impl.publishPartialTranscript(true, publications);
            }
            std::lock_guard lock(impl.fields);
            // Decoded before the lists are cleared below. Its language serves only if no chunk has
            // reported one.
            const auto decoded = impl.models.tokenizer->decode(impl.accumulatedTokenIds);
            if (!impl.firstDetectedLanguage) impl.firstDetectedLanguage = decoded.detectedLanguage;
            impl.lastFinishTokenCount = static_cast<std::int64_t>(impl.accumulatedTokenIds.size());
            impl.lastFinishDetectedLanguage = impl.firstDetectedLanguage;
            impl.lastFinishProcessedChunks = impl.processedChunks;
            // The timings move to the last-finish field, where finishWithTokenTimings reads them.
            // A moved-from vector has no guaranteed content, hence the explicit clear after it.
            impl.lastFinishTokenTimings = std::move(impl.accumulatedTokenTimings);
            impl.accumulatedTokenTimings.clear();
            impl.accumulatedTokenIds.clear();
            // Otherwise a next utterance beginning with the same text would have its first partial
            // dropped as unchanged.
            impl.stream.lastDeliveredPartialText.reset();
            // A phrase half matched at the end of this utterance must not continue into the next
            // one.
            if (impl.vocabularyBias) impl.vocabularyBias->resetMatchState();
            text = impl.appendTerminalPunctuation
                       ? tidyTerminalPunctuation(decoded.text, impl.lastFinishDetectedLanguage)
                       : decoded.text;
        } catch (...) {
            error = std::current_exception();
        }
    }
    deliver(publications);
    if (error) std::rethrow_exception(error);
    return text;
}

std::pair<std::string, std::vector<TokenTiming>>
StreamingNemotronMultilingualAsrManager::finishWithTokenTimings(std::stop_token stop) {
    // Called before the lock is taken, because finish takes both locks itself. By then the running
    // list is empty and the timings are in the last-finish field.
    std::string text = finish(std::move(stop));
    std::lock_guard lock(impl_->fields);
    return {std::move(text), impl_->lastFinishTokenTimings};
}

// Timings of the utterance in progress; after a successful finish the list is empty until new
// tokens are decoded.
std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
    std::lock_guard lock(impl_->fields);
    return impl_->accumulatedTokenTimings;
}

StreamingNemotronMultilingualAsrManager::DecodeStats
StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    std::lock_guard lock(impl_->fields);
    return {impl_->lastFinishTokenCount, impl_->lastFinishDetectedLanguage, impl_->lastFinishProcessedChunks};
}

// Decodes everything accumulated so far, including tokens that the partial callback holds back for
// a possible rescue. It needs only the field lock, so it can answer between the steps of a running
// chunk. It is not const because it may record the detected language.
std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
    std::lock_guard lock(impl_->fields);
    if (!impl_->models.tokenizer) return {};
    const auto decoded = impl_->models.tokenizer->decode(impl_->accumulatedTokenIds);
    if (!impl_->firstDetectedLanguage) impl_->firstDetectedLanguage = decoded.detectedLanguage;
    return decoded.text;
}

// Trims the text, capitalises its first character and adds a full stop if no end mark is there: "
// hello there " becomes "Hello there.". Text of white space alone is returned as it came,
// untrimmed.
std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(
    std::string_view text, const std::optional<std::string>& language) {
    namespace unicode = platform::foundation::unicode;
    const std::string trimmed = unicode::trimmed(text);
    if (trimmed.empty()) return std::string(text);
    const auto characters = unicode::graphemes(trimmed);
    // The rest is cut at the byte length of the original first character, because its upper-case
    // form can have a different length.
    std::string out = unicode::uppercased(characters.front()) + trimmed.substr(characters.front().size());
    static const char* const kTerminal[] = {".", "!", "?", "\u3002", "\uFF01", "\uFF1F", "\u2026"};
    // Compared as a whole grapheme, so a mark of several bytes such as the ideographic full stop
    // is recognised too.
    const std::string& last = characters.back();
    const bool ends = std::any_of(std::begin(kTerminal), std::end(kTerminal),
                                  [&](const char* mark) { return last == mark; });
    if (!ends) {
        // A prefix test, so "zh-CN" matches as well as "zh". Without a known language the plain
        // full stop is used.
        const bool ideographic = language && (language->rfind("zh", 0) == 0 || language->rfind("ja", 0) == 0);
        out += ideographic ? "\u3002" : ".";
    }
    return out;
}

}  // namespace aurelon
