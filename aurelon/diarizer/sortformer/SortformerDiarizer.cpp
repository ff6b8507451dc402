/*
 * Turns audio that arrives in pieces into speaker predictions on a shared timeline. Samples are
 * checked, resampled if needed and collected in audioBuffer, become mel frames in featureBuffer,
 * and are cut into overlapping chunks for the model; the state updater then splits its predictions
 * into confirmed and tentative frames. Methods whose names end in Locked expect the caller to hold
 * operationLock and stateLock, which the public methods that change the session take together. The
 * timeline has its own lock, taken inside those two. finalizeSession closes the stream, after
 * which new audio is ignored until a reset.
 */
#include "aurelon/diarizer/sortformer/SortformerDiarizer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "aurelon/diarizer/sortformer/SortformerDiarizerImpl.h"
#include "aurelon/diarizer/sortformer/SortformerError.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/DecimalText.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace {

// Takes the config by value, so the caller's copy keeps its own speaker count while the timeline
// gets the model's.
DiarizerTimelineConfig withSpeakers(DiarizerTimelineConfig config, std::int64_t speakers) {
    config.numSpeakers = speakers;
    return config;
}

// The index must not be negative, since the cast would turn it into a huge size.
std::size_t at(std::int64_t index) {
    return static_cast<std::size_t>(index);
}

}  // namespace

// Construction, intake and the streaming path.

SortformerDiarizer::Impl::Impl(SortformerConfig configuration, DiarizerTimelineConfig timelineConfig)
    : timeline(std::make_shared<DiarizerTimeline>(withSpeakers(timelineConfig, configuration.numSpeakers))),
      state(configuration),
      config(std::move(configuration)),
      logger("SortformerDiarizerPipeline"),
      stateUpdater(config) {
    // Puts the leading zeros into audioBuffer before any audio can arrive. Members are initialised
    // in the order of their declaration, so config, which moves from configuration, must stay
    // declared after timeline and state, which read it, and before stateUpdater, which is built
    // from config.
    resetMelStreamLocked();
}

// Converts one complete piece with a converter of its own, so nothing carries over to another
// call. The streaming path uses resampleLocked instead, whose resampler lives on between pieces.
std::vector<float> SortformerDiarizer::Impl::convert(std::span<const float> samples,
                                                     std::optional<double> sourceSampleRate) const {
    // One NaN or infinity would pass through the mel frames into the speaker cache and FIFO, where it
    // stays and spoils every later chunk of the session; a file holding one is refused alike.
    AudioConverter::requireFinite(samples);
    const auto target = static_cast<double>(config.sampleRate);
    if (!sourceSampleRate || *sourceSampleRate == target) return {samples.begin(), samples.end()};
    // The finite test is needed for NaN, for which the comparison with zero is false. It stands
    // before the check for empty input, so a bad rate is refused even without samples.
    if (!std::isfinite(*sourceSampleRate) || *sourceSampleRate <= 0)
        throw SortformerError::invalidAudioData();
    if (samples.empty()) return {};
    AudioConverter converter(target, AudioConverter::ResamplerQuality::balanced);
    return converter.resample(samples, *sourceSampleRate);
}

std::vector<float> SortformerDiarizer::Impl::resampleLocked(std::span<const float> samples,
                                                            std::optional<double> sourceSampleRate) {
    const auto target = static_cast<double>(config.sampleRate);
    std::vector<float> out;
    if (!sourceSampleRate || *sourceSampleRate == target) {
        // Audio at the model's rate after audio at another: the other's tail comes first.
        flushResamplerLocked(out);
        out.insert(out.end(), samples.begin(), samples.end());
        return out;
    }
    if (!std::isfinite(*sourceSampleRate) || *sourceSampleRate <= 0)
        throw SortformerError::invalidAudioData();
    // Created at the first piece with a foreign rate and then kept, because its filter holds
    // samples that belong in front of the next piece.
    if (!resampler) resampler = std::make_unique<StreamingResampler>(target);
    // An estimate to save reallocations: 4,800 samples at 48,000 for a target of 16,000 reserve
    // 1,600. The resampler may deliver another number, as some samples can stay in its filter.
    out.reserve(static_cast<std::size_t>(
        std::ceil(target / *sourceSampleRate * static_cast<double>(samples.size()))));
    resampler->convert(samples, *sourceSampleRate, out);
    return out;
}

// Validates the samples and the rate before anything is changed, so a refused piece leaves the
// session as it was.
std::vector<float> SortformerDiarizer::Impl::streamPieceLocked(std::span<const float> samples,
                                                               std::optional<double> sourceSampleRate) {
    AudioConverter::requireFinite(samples);
    if (sourceSampleRate && (!std::isfinite(*sourceSampleRate) || *sourceSampleRate <= 0))
        throw SortformerError::invalidAudioData();
    // The stream is closed and intakeLocked will drop the piece, so the resampler is left alone.
    if (melInputExhausted) return {samples.begin(), samples.end()};
    return resampleLocked(samples, sourceSampleRate);
}

// Appends what the filter still holds; without a resampler the output stays as it is.
void SortformerDiarizer::Impl::flushResamplerLocked(std::vector<float>& out) {
    if (resampler) resampler->finish(out);
}

// Compares the five lengths that fix the model's input shapes. A model that carries no such
// description is accepted as it is. Both initialize methods call this before they install
// anything, so a mismatch leaves the current models and session in place.
void SortformerDiarizer::Impl::checkModelGeometry(const SortformerModels& candidate) const {
    const auto embedded = candidate.embeddedConfig();
    if (!embedded) return;
    const SortformerModels::EmbeddedConfig mine{config.chunkLen, config.chunkLeftContext,
                                                config.chunkRightContext, config.fifoLen, config.spkcacheLen};
    if (*embedded == mine) return;
    const auto describe = [](const SortformerModels::EmbeddedConfig& c) {
        return "chunkLen=" + std::to_string(c.chunkLen) + ", leftCtx=" + std::to_string(c.chunkLeftContext) +
               ", rightCtx=" + std::to_string(c.chunkRightContext) +
               ", fifoLen=" + std::to_string(c.fifoLen) + ", spkcacheLen=" + std::to_string(c.spkcacheLen);
    };
    // Running a model with another geometry gives wrong speakers, slowly: refuse it.
    throw SortformerError::configurationError(
        "Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This produces "
        "incorrect and much slower diarization. diarizer(" +
        describe(mine) + ") vs model(" + describe(*embedded) +
        "). Construct SortformerDiarizer with the SortformerConfig matching the model variant.");
}

// Installing models starts a new session: the speaker cache, the FIFO, buffered audio and the
// timeline are all reset. The caller holds both locks.
void SortformerDiarizer::Impl::install(SortformerModels candidate) {
    models.emplace(std::move(candidate));
    state = SortformerStreamingState(config);
    resetBuffersLocked(false);
}

// The buffers and counters have to be reset together, because the number of frames due is worked
// out from realSamplesReceived and melFramesEmitted, and a stale value in either would skip or
// repeat frames.
void SortformerDiarizer::Impl::resetMelStreamLocked() {
    featureBuffer.clear();
    featureHead = 0;
    startFeat = 0;
    lastAudioSample = 0;
    melFramesEmitted = 0;
    melInputExhausted = false;
    warnedDroppedAudio = false;
    // Counts audio handed to the intake only; the zeros put in front below are left out of it.
    realSamplesReceived = 0;
    resampler.reset();
    audioBuffer.clear();
    // Half a transform of zeros centres the first frame's window on the first sample.
    audioBuffer.insert(audioBuffer.end(), at(melSpectrogram.nFFT() / 2), 0.0f);
}

// Leaves the models and the streaming state alone, so callers that need a new state set it
// themselves.
void SortformerDiarizer::Impl::resetBuffersLocked(bool keepingSpeakers) {
    resetMelStreamLocked();
    diarizerChunkIndex = 0;
    numFramesProcessed = 0;
    finalized = false;
    {
        std::lock_guard timelineLock(timeline->lock());
        timeline->_resetUnlocked(keepingSpeakers);
    }
    // Room for one full chunk plus one core, with the default config (112 + 48) x 128 = 20,480
    // values.
    featureBuffer.reserve(at((config.chunkMelFrames() + config.coreFrames()) * config.melFeatures));
}

// Returns false when the audio was dropped, which lets process return without running a step. The
// samples must already be at the model's rate. The warning comes once per session, however many
// pieces follow.
bool SortformerDiarizer::Impl::intakeLocked(std::span<const float> samples) {
    if (melInputExhausted) {
        if (!warnedDroppedAudio) {
            logger.warning(
                "Audio added after finalizeSession is ignored; call reset() to start a new session");
            warnedDroppedAudio = true;
        }
        return false;
    }
    audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
    // Has to be up to date before the next call, which derives the number of complete frames from
    // it.
    realSamplesReceived += static_cast<std::int64_t>(samples.size());
    preprocessAudioToFeaturesLocked();
    return true;
}

// Computes up to count new frames and removes one stride of samples for each. The samples behind
// them stay in the buffer because the windows of the next frames overlap them.
void SortformerDiarizer::Impl::emitMelFramesLocked(std::int64_t count) {
    const std::int64_t stride = config.melStride;
    const auto frames = std::min(count, static_cast<std::int64_t>(audioBuffer.size()) / stride);
    if (frames <= 0) return;
    const auto result = melSpectrogram.computeFlatTransposed(
        audioBuffer, lastAudioSample, AudioMelSpectrogram::PaddingMode::prePadded, static_cast<int>(frames));
    featureBuffer.insert(featureBuffer.end(), result.mel.begin(),
                         result.mel.begin() + static_cast<std::ptrdiff_t>(frames * config.melFeatures));
    const std::int64_t consumed = frames * stride;
    // Read before the erase below. Pre-emphasis needs the sample in front of the next frame: 3
    // frames with a stride of 160 consume 480 samples, and sample 479 is kept.
    lastAudioSample = audioBuffer[at(consumed - 1)];
    audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + consumed);
    melFramesEmitted += frames;
}

// With a window of 400 and a stride of 160, the first frame is due at 200 samples, the second at
// 360, and 1,000 samples give 800 / 160 + 1 = 6 frames.
void SortformerDiarizer::Impl::preprocessAudioToFeaturesLocked() {
    if (melInputExhausted) return;
    const std::int64_t half = config.melWindow / 2;
    // Not just a shortcut: with 199 samples the division below would round -1 / 160 to 0 and
    // report one frame too early.
    if (realSamplesReceived < half) return;
    // Frame t is complete once the samples up to t x stride + window / 2 are in.
    const std::int64_t available = (realSamplesReceived - half) / config.melStride + 1;
    const std::int64_t count = available - melFramesEmitted;
    if (count > 0) emitMelFramesLocked(count);
}

// Emits the frames at the end whose windows reach past the last sample. For 100,000 samples
// streaming yields 624 frames and the total is 626, so 2 are added here, and a streamed recording
// ends with as many frames as one loaded whole.
void SortformerDiarizer::Impl::padAndEmitRemainingMelLocked() {
    if (melInputExhausted) return;
    // Set before anything else, even when there is no audio, so that a second call adds no more
    // padding and later audio is refused.
    melInputExhausted = true;
    if (realSamplesReceived <= 0) return;
    const std::int64_t total =
        (realSamplesReceived + melSpectrogram.nFFT() - config.melWindow) / config.melStride + 1;
    const std::int64_t count = total - melFramesEmitted;
    if (count <= 0) return;
    const float h = melSpectrogram.preemph();
    const std::size_t padding = at(melSpectrogram.nFFT() / 2);
    // Plain zeros after a last sample x would leave pre-emphasis as -h x, a click that is not in
    // the recording. Without pre-emphasis, or with no sample to continue from, zeros will do.
    if (h != 0.0f && !audioBuffer.empty()) {
        // x h, x h^2, ...: zero after pre-emphasis, like the silence a centred analysis pads with.
        float value = audioBuffer.back();
        for (std::size_t k = 0; k < padding; ++k) {
            value *= h;
            audioBuffer.push_back(value);
        }
    } else {
        audioBuffer.insert(audioBuffer.end(), padding, 0.0f);
    }
    emitMelFramesLocked(count);
}

// Frames in front of featureHead are used up but still stored, so they are subtracted.
std::int64_t SortformerDiarizer::Impl::liveFeatureFrames() const {
    return static_cast<std::int64_t>(featureBuffer.size()) / config.melFeatures - featureHead;
}

// Cuts the next core with the context around it. startFeat counts from featureHead, not from the
// start of the buffer. With 8 left, 48 core and 56 right frames, the first chunk needs 104 live
// frames and has no left context. Then 40 frames are dropped and startFeat becomes 8, so the
// second chunk needs 112.
std::optional<SortformerDiarizer::Impl::ChunkFeatures> SortformerDiarizer::Impl::getNextChunkFeaturesLocked(
    bool isFinal) {
    const std::int64_t sub = config.subsamplingFactor;
    const std::int64_t core = config.chunkLen * sub;
    const std::int64_t lc = config.chunkLeftContext * sub;
    const std::int64_t rc = config.chunkRightContext * sub;
    const std::int64_t M = config.melFeatures;
    const std::int64_t u = liveFeatureFrames();
    const std::int64_t end = std::min(u, startFeat + core);
    if (startFeat >= end) return std::nullopt;
    // A streaming chunk waits for its whole right context.
    if (!isFinal && u < end + rc) return std::nullopt;
    ChunkFeatures chunk;
    chunk.leftOffset = std::min(startFeat, lc);
    chunk.rightOffset = std::min(u - end, rc);
    // Positions in the whole buffer, hence the added featureHead.
    const std::int64_t first = featureHead + startFeat - chunk.leftOffset;
    const std::int64_t last = featureHead + end + chunk.rightOffset;
    chunk.mel.assign(featureBuffer.begin() + first * M, featureBuffer.begin() + last * M);
    chunk.melLength = last - first;
    startFeat = end;
    // Only the next chunk's left context is still needed before its core.
    const std::int64_t drop = end - lc;
    if (drop > 0) {
        featureHead += drop;
        startFeat -= drop;
        // Erasing only once the used part is at least as long as the live part means that no more
        // frames are moved than are removed. The chunk holds its own copy of its frames and is not
        // affected.
        if (featureHead >= liveFeatureFrames()) {
            featureBuffer.erase(featureBuffer.begin(), featureBuffer.begin() + featureHead * M);
            featureHead = 0;
        }
    }
    return chunk;
}

// Runs the model on the chunk together with the speaker cache and FIFO, then lets the updater work
// the result into that same state. The chunks must therefore run in the order of the audio.
StreamingUpdateResult SortformerDiarizer::Impl::runChunkLocked(std::span<const float> mel,
                                                               std::int64_t melLength,
                                                               std::int64_t leftOffset,
                                                               std::int64_t rightOffset) {
    auto output = models->runMainModel(mel, melLength, state.spkcache, state.spkcacheLength, state.fifo,
                                       state.fifoLength, config);
    // Cut to the frames the model counts, compared by division: the count comes from the model and
    // its product with the width can pass 64 bits.
    const std::int64_t frames = std::max<std::int64_t>(0, output.chunkLength);
    const std::int64_t dims = std::max<std::int64_t>(0, config.preEncoderDims);
    const auto held = static_cast<std::int64_t>(output.chunkEmbeddings.size());
    // True exactly when frames x dims is less than held. With 7,680 values of width 512, a count
    // of 14 gives 14 <= 7,679 / 512 = 14 and cuts to 7,168 values, while a count of 15 keeps them
    // all. A negative count was raised to 0 and empties the list.
    if (held > 0 && (dims == 0 || frames <= (held - 1) / dims))
        output.chunkEmbeddings.resize(at(frames * dims));
    const std::int64_t sub = config.subsamplingFactor;
    // Converts the contexts from mel to encoder frames, the left rounded to the nearest and the
    // right rounded up. Offsets of 8 and 56 become 1 and 7, and a right rest of 2 frames near the
    // end still counts as 1.
    const std::int64_t left = (leftOffset + sub / 2) / sub;
    const std::int64_t right = (rightOffset + sub - 1) / sub;
    return stateUpdater.streamingUpdate(state, output.chunkEmbeddings, output.predictions, left, right);
}

// Runs the chunks that are ready and joins their confirmed frames into one result. An error is
// thrown as long as no frames were confirmed; after that it goes into failure, if given, and the
// frames gained so far are returned. The caller must then store them before it rethrows.
std::optional<DiarizerChunkResult> SortformerDiarizer::Impl::makeStreamingChunkLocked(
    bool isFinal, const std::stop_token& stop, std::exception_ptr* failure) {
    if (!models) throw SortformerError::notInitialized();
    std::vector<float> finalized;
    std::vector<float> tentative;
    std::int64_t finalizedFrames = 0;
    while (true) {
        try {
            // Checked before a chunk is taken, so a cancelled stream loses no audio.
            platform::dispatch::checkCancellation(stop);
            auto chunk = getNextChunkFeaturesLocked(isFinal);
            if (!chunk) break;
            auto update = runChunkLocked(chunk->mel, chunk->melLength, chunk->leftOffset, chunk->rightOffset);
            finalized.insert(finalized.end(), update.confirmed.begin(), update.confirmed.end());
            finalizedFrames += update.confirmedFrameCount();
            // Replaced, not appended: the newer chunk predicts those provisional frames again with
            // more context.
            tentative = std::move(update.tentative);
            diarizerChunkIndex += 1;
        } catch (...) {
            // The chunks already run have moved the streaming memory past their frames: dropping
            // their frames here would leave the timeline behind the audio for the rest of the session,
            // every later segment placed that much too early.
            if (failure == nullptr || finalized.empty()) throw;
            *failure = std::current_exception();
            break;
        }
    }
    if (finalized.empty()) return std::nullopt;
    const std::int64_t tentativeFrames = static_cast<std::int64_t>(tentative.size()) / config.numSpeakers;
    // numFramesProcessed is still the position of the first new frame here; the callers advance it
    // after they receive the chunk.
    return DiarizerChunkResult(numFramesProcessed, std::move(finalized), finalizedFrames,
                               std::move(tentative), tentativeFrames);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::Impl::streamingStepLocked(
    const std::stop_token& stop) {
    std::exception_ptr failure;
    auto chunk = makeStreamingChunkLocked(false, stop, &failure);
    if (!chunk) return std::nullopt;
    // Read before the chunk is moved into the timeline below.
    numFramesProcessed += chunk->finalizedFrameCount;
    std::optional<DiarizerTimelineUpdate> update;
    {
        std::lock_guard timelineLock(timeline->lock());
        update = timeline->_addChunkUnlocked(std::move(*chunk));
    }
    // Rethrown only after the timeline has taken the frames and its lock is released. The caller
    // gets the exception instead of the update, but the timeline has the frames.
    if (failure) std::rethrow_exception(failure);
    return update;
}

SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : impl_(std::make_unique<Impl>(std::move(config), timelineConfig)) {}

SortformerDiarizer::~SortformerDiarizer() = default;

// Loads and checks the model before taking the locks, so a running session is not held up by the
// load and a failed one changes nothing.
void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<platform::coreml::MLComputeUnits> computeUnits) {
    impl_->logger.info("Initializing Sortformer diarizer (combined pipeline mode)");
    auto loaded = SortformerModels::load(impl_->config, mainModelPath, computeUnits);
    impl_->checkModelGeometry(loaded);
    // Read now because the models are moved away below.
    const double duration = loaded.compilationDuration();
    {
        std::scoped_lock lock(impl_->operationLock, impl_->stateLock);
        impl_->install(std::move(loaded));
    }
    impl_->logger.info("Sortformer initialized in " + fixedDecimal(duration, 2) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
    impl_->checkModelGeometry(models);
    {
        std::scoped_lock lock(impl_->operationLock, impl_->stateLock);
        impl_->install(std::move(models));
    }
    impl_->logger.info("Sortformer initialized with pre-loaded models");
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard lock(impl_->stateLock);
    return impl_->models.has_value();
}

// process holds stateLock for its whole step, so this waits for a running step and does not see a
// half-updated count.
std::int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard lock(impl_->stateLock);
    return impl_->numFramesProcessed;
}

// Takes no lock, as nothing here changes the config after construction.
std::optional<std::int64_t> SortformerDiarizer::targetSampleRate() const {
    return impl_->config.sampleRate;
}

// A frame of 0.08 seconds gives 12.5 frames per second.
std::optional<double> SortformerDiarizer::modelFrameHz() const {
    return 1.0 / static_cast<double>(impl_->config.frameDurationSeconds());
}

std::optional<std::int64_t> SortformerDiarizer::numSpeakers() const {
    return impl_->config.numSpeakers;
}

// Hands out the live timeline, not a snapshot: later steps and resets show through this pointer.
// state() below returns a copy instead.
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
    std::lock_guard lock(impl_->stateLock);
    return impl_->timeline;
}

SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard lock(impl_->stateLock);
    return impl_->state;
}

const SortformerConfig& SortformerDiarizer::config() const {
    return impl_->config;
}

void SortformerDiarizer::addAudio(std::span<const float> samples) {
    // Needed here because intakeLocked does not check the samples; the overload with a rate gets
    // the check from streamPieceLocked.
    AudioConverter::requireFinite(samples);
    std::scoped_lock lock(impl_->operationLock, impl_->stateLock);
    impl_->intakeLocked(samples);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    std::scoped_lock lock(impl_->operationLock, impl_->stateLock);
    impl_->intakeLocked(impl_->streamPieceLocked(samples, sourceSampleRate));
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    // A default stop token has no source behind it, so this call cannot be cancelled.
    return process(std::stop_token());
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::stop_token stop) {
    std::scoped_lock lock(impl_->operationLock, impl_->stateLock);
    return impl_->streamingStepLocked(stop);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
    return process(samples, sourceSampleRate, std::stop_token());
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::stop_token stop) {
    std::scoped_lock lock(impl_->operationLock, impl_->stateLock);
    // After the session is finalized the audio is dropped, and the call returns without running
    // the model.
    if (!impl_->intakeLocked(impl_->streamPieceLocked(samples, sourceSampleRate))) return std::nullopt;
    return impl_->streamingStepLocked(stop);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    return finalizeSession(std::stop_token());
}

// Ends the session in a fixed order: the resampler's rest, the padded last frames, the remaining
// chunks, the provisional frames, and then the timeline. If a chunk fails the session stays
// unfinalized, and a repeated call skips the input steps already done and goes on with the chunks
// that are left.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession(std::stop_token stop) {
    std::scoped_lock lock(impl_->operationLock, impl_->stateLock);
    Impl& d = *impl_;
    if (!d.models) throw SortformerError::notInitialized();
    if (d.finalized) return std::nullopt;
    // Must come before the padding below, which closes the input; intakeLocked would drop the tail
    // after that.
    if (d.resampler && d.resampler->running() && !d.melInputExhausted) {
        // The last resampled samples, still in the filter.
        std::vector<float> tail;
        d.flushResamplerLocked(tail);
        d.intakeLocked(tail);
    }
    d.padAndEmitRemainingMelLocked();

    std::vector<float> accumulated;
    std::optional<std::vector<float>> lastTentative;
    std::exception_ptr failure;
    // The first pass normally runs the chunks that are left, and the next one finds nothing and
    // ends the loop.
    while (true) {
        std::optional<DiarizerChunkResult> chunk;
        try {
            chunk = d.makeStreamingChunkLocked(true, stop, &failure);
        } catch (...) {
            // With nothing gathered there is nothing to store, so the error goes straight out.
            // Otherwise it waits until the frames are on the timeline.
            if (accumulated.empty()) throw;
            failure = std::current_exception();
        }
        if (chunk) {
            accumulated.insert(accumulated.end(), chunk->finalizedPredictions.begin(),
                               chunk->finalizedPredictions.end());
            d.numFramesProcessed += chunk->finalizedFrameCount;
            lastTentative = std::move(chunk->tentativePredictions);
        }
        if (failure || !chunk) break;
    }
    if (failure) {
        // The frames of the chunks that ran reach the timeline as they would have streaming; the
        // session stays open, so a later call can still finish it.
        if (!accumulated.empty())
            d.timeline->addPredictions(std::move(accumulated), lastTentative.value_or(std::vector<float>()));
        std::rethrow_exception(failure);
    }
    // Without a last chunk, the provisional frames the timeline holds are as final as they get.
    const std::vector<float> tail =
        lastTentative ? std::move(*lastTentative) : d.timeline->tentativePredictions();
    // The provisional frames join the confirmed ones, as no later chunk can revise them.
    accumulated.insert(accumulated.end(), tail.begin(), tail.end());
    // With 4 speakers, a tail of 28 values adds 7 frames.
    d.numFramesProcessed += static_cast<std::int64_t>(tail.size()) / d.config.numSpeakers;

    std::optional<DiarizerTimelineUpdate> result;
    // The empty second argument leaves no provisional frames behind. A session without predictions
    // returns no update, but its timeline is still finalized below.
    if (!accumulated.empty()) result = d.timeline->addPredictions(std::move(accumulated), {});
    {
        std::lock_guard timelineLock(d.timeline->lock());
        d.timeline->_finalizeUnlocked();
    }
    // Set last, so an exception in the steps above leaves the session open for another call.
    d.finalized = true;
    return result;
}

// Starts a new session with the same models, so initialize is not needed again. Timeline speakers
// are not kept.
void SortformerDiarizer::reset() {
    {
        std::scoped_lock lock(impl_->operationLock, impl_->stateLock);
        impl_->state = SortformerStreamingState(impl_->config);
        impl_->resetBuffersLocked(false);
    }
    impl_->logger.debug("Sortformer state reset");
}

// Also drops the models, so isAvailable turns false and processing throws notInitialized until
// initialize is called again, which builds a new state as well.
void SortformerDiarizer::cleanup() {
    {
        std::scoped_lock lock(impl_->operationLock, impl_->stateLock);
        impl_->models.reset();
        impl_->state.cleanup();
        impl_->resetBuffersLocked(false);
    }
    impl_->logger.info("Sortformer resources cleaned up");
}

}  // namespace aurelon
