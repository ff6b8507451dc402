/*
 * Runs the diarizer over audio, either as a live stream or as one complete recording, and turns
 * the probabilities into speaker segments. In a stream, appended samples go to the front end, and
 * draining takes chunks from it until none is ready. Both ways pass their chunks through the same
 * step, which runs the model on the streaming state and then updates that state, so chunks must be
 * stepped in time order. A finished stream refuses more audio until it is reset.
 */
#include "aurelon/diarizer/nemotron3/Nemotron3Diarizer.h"

#include <algorithm>
#include <chrono>

#include "aurelon/diarizer/nemotron3/Nemotron3Error.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/AudioMelSpectrogram.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr float kLogFloor = 5.9604645e-08f;  // 2^-24

struct Offsets {
    std::int64_t lc = 0, rc = 0;
};

// Context frames in encoder frames: the left one to the nearest (halves up), the right one up.
Offsets encoderOffsets(std::int64_t leftOffsetMel, std::int64_t rightOffsetMel, std::int64_t sub) {
    // With sub 8, a left offset of 11 mel frames gives 15 / 8 = 1 and one of 12 gives 16 / 8 = 2,
    // while a right offset of 1 already gives 8 / 8 = 1.
    return {(leftOffsetMel + sub / 2) / sub, (rightOffsetMel + sub - 1) / sub};
}

}  // namespace

// Members are initialised in the order the class declares them, so config_ and models_ must be
// declared ahead of updater_, state_ and frontend_, which are built from them. The parameters have
// been moved from by then and must not be read.
Nemotron3Diarizer::Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models)
    : config_(std::move(config)),
      models_(std::move(models)),
      updater_(config_, models_.silenceEmbedding()),
      state_(config_),
      logger_(AppLogger::defaultSubsystem, "Nemotron3Diarizer"),
      frontend_(config_) {}

// Clears everything that belongs to one stream, including results and a chunk kept after a failed
// step. The models and the updater stay.
void Nemotron3Diarizer::reset() {
    state_ = Nemotron3StreamingState(config_);
    frontend_.reset();
    streamFinished_ = false;
    streamedFrameCount_ = 0;
    pending_.clear();
    retryChunk_.reset();
}

void Nemotron3Diarizer::appendAudio(std::span<const float> samples) {
    if (streamFinished_)
        throw Nemotron3Error::invalidState("appendAudio called after finishStream without reset");
    // One NaN or infinity would make its mel frames NaN, and their embeddings would stay in the FIFO
    // and the speaker cache that every later chunk attends over; refused as a file holding one is.
    AudioConverter::requireFinite(samples);
    frontend_.appendAudio(samples);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::processBufferedAudio() {
    return drain(false);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::finishStream() {
    if (streamFinished_) return {};
    auto results = drain(true);
    // Set only after the drain succeeded: if a step throws, the stream stays open and finishStream
    // can be called again to carry on.
    streamFinished_ = true;
    return results;
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::drain(bool final) {
    std::vector<Nemotron3ChunkResult> results = std::move(pending_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    pending_.clear();
    while (true) {
        // A chunk whose step failed comes before new ones, since the front end will not produce it
        // again. The reset is needed because moving out of an optional leaves it engaged.
        std::optional<Nemotron3Chunk> chunk = std::move(retryChunk_);
        retryChunk_.reset();
        if (!chunk) chunk = frontend_.nextChunk(final);
        if (!chunk) break;
        Nemotron3ChunkResult result;
        try {
            result = runStep(chunk->features, chunk->length, chunk->leftOffset, chunk->rightOffset, nullptr);
        } catch (...) {
            // The state has moved past the chunks stepped so far, and the front end past this one:
            // keep both so the next call neither loses results nor skips audio.
            retryChunk_ = std::move(chunk);
            pending_ = std::move(results);
            throw;
        }
        // There is one output frame per mel frame, but the model works in whole encoder frames, so
        // the last result can run past the audio. With 105 mel frames computed and 72 already
        // returned, 33 are owed and a result of 40 is cut to 33.
        const std::int64_t owed = frontend_.melFramesComputed() - streamedFrameCount_;
        if (final && result.frameCount > owed) {
            result.frameCount = std::max<std::int64_t>(owed, 0);
            // The values are frame-major, so shortening the vector drops whole frames from the
            // end.
            result.probabilities.resize(static_cast<std::size_t>(result.frameCount * result.numSpeakers));
        }
        streamedFrameCount_ += result.frameCount;
        results.push_back(std::move(result));
    }
    return results;
}

// Bypasses the front end and its frame count but advances the same state as the stream, so mixing
// it with buffered audio affects later chunks.
Nemotron3ChunkResult Nemotron3Diarizer::step(std::span<const float> chunkFeatures,
                                             std::int64_t chunkMelLength, std::int64_t leftOffsetMel,
                                             std::int64_t rightOffsetMel) {
    return runStep(chunkFeatures, chunkMelLength, leftOffsetMel, rightOffsetMel, nullptr);
}

// Offsets arrive in mel frames and are converted to encoder frames for the updater. `times` may be
// null when nobody collects a profile.
Nemotron3ChunkResult Nemotron3Diarizer::runStep(std::span<const float> features, std::int64_t length,
                                                std::int64_t leftOffset, std::int64_t rightOffset,
                                                StepTimes* times) {
    auto start = Clock::now();
    auto output = config_.splitGraph ? models_.runSplit(features, length, state_, config_)
                                     : models_.run(features, length, state_, config_);
    if (times) {
        times->inference += secondsSince(start);
        times->inputPrep += output.inputPrepSeconds;
        times->predict += output.predictSeconds;
        times->readback += output.readbackSeconds;
    }
    const auto offsets = encoderOffsets(leftOffset, rightOffset, config_.subsamplingFactor);
    start = Clock::now();
    auto result = updater_.update(state_, output.chunkEmbeddings, output.chunkLength, output.predictions,
                                  output.highResPredictions, offsets.lc, offsets.rc);
    if (times) times->stateUpdate += secondsSince(start);
    return result;
}

Nemotron3Diarizer::Probabilities Nemotron3Diarizer::processComplete(
    std::span<const float> samples, const std::optional<std::vector<bool>>& speechMask,
    std::stop_token stop) {
    // Checked before the stream is discarded, so refused audio leaves it as it was.
    AudioConverter::requireFinite(samples);
    // The run uses the streaming state, so a stream in progress is dropped together with its kept
    // results.
    reset();
    const auto total = Clock::now();
    PipelineProfile profile;
    const std::int64_t S = config_.numSpeakers, sub = config_.subsamplingFactor, U = config_.upsampleFactor;

    auto start = Clock::now();
    std::vector<float> mel;
    std::int64_t M = 0;
    {
        AudioMelSpectrogram front(16000, 128, 512, 160, 400, Nemotron3StreamingFrontend::preemph, 1,
                                  kLogFloor, AudioMelSpectrogram::LogFloorMode::additive, false, std::nullopt,
                                  std::nullopt);
        auto computed = front.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                                    std::nullopt);
        M = computed.melLength;
        mel = std::move(computed.mel);
    }
    profile.melSeconds = secondsSince(start);

    std::vector<float> output;
    output.reserve(static_cast<std::size_t>(M * S));
    Nemotron3FeatureLoader loader(config_, mel, M, M);
    Nemotron3Chunk chunk;
    std::int64_t p = 0;
    StepTimes times;
    while (true) {
        // Checked once per chunk, so a stop request takes effect between steps and not inside one.
        platform::dispatch::checkCancellation(stop);
        start = Clock::now();
        const bool more = loader.next(chunk);
        profile.chunkSliceSeconds += secondsSince(start);
        if (!more) break;
        // The chunk's own mel frames, without context, are p up to coreEnd. With 9 encoder frames
        // per chunk these are 0 to 72, then 72 to 144, with the last range cut at M.
        const std::int64_t coreEnd = std::min(p + sub * config_.chunkLen, M);
        bool speech = true;
        // The mask holds one flag per mel frame, and a single set flag within the core range is
        // enough to run the chunk. Frames past the end of a short mask count as silence, so an
        // empty mask skips every chunk, whereas no mask at all runs every chunk.
        if (speechMask) {
            speech = false;
            const std::int64_t end =
                std::min<std::int64_t>(coreEnd, static_cast<std::int64_t>(speechMask->size()));
            for (std::int64_t f = p; f < end && !speech; ++f)
                speech = (*speechMask)[static_cast<std::size_t>(f)];
        }
        if (!speech) {
            const auto offsets = encoderOffsets(chunk.leftOffset, chunk.rightOffset, sub);
            const std::int64_t capacity = config_.chunkEncFrames() - offsets.lc - offsets.rc;
            // A skipped chunk reaches neither the model nor the state, but it must still fill its
            // place with zeros or all later frames would shift in time. For a last chunk of 20 mel
            // frames with no offsets and a capacity of 13, (20 + 7) / 8 = 3 encoder frames give 24
            // output frames.
            const std::int64_t V = std::max<std::int64_t>(
                std::min(capacity, std::max<std::int64_t>((chunk.length + sub - 1) / sub - offsets.lc, 0)),
                0);
            output.resize(output.size() + static_cast<std::size_t>(V * U * S), 0.0f);
            ++profile.skippedChunks;
        } else {
            auto result = runStep(chunk.features, chunk.length, chunk.leftOffset, chunk.rightOffset, &times);
            start = Clock::now();
            output.insert(output.end(), result.probabilities.begin(), result.probabilities.end());
            profile.outputAppendSeconds += secondsSince(start);
            ++profile.chunkCount;
        }
        p = coreEnd;
    }

    Probabilities result;
    // Rounding up to encoder frames can leave a few frames more than the recording has; the excess
    // is cut here.
    result.frameCount = std::min(static_cast<std::int64_t>(output.size()) / S, M);
    output.resize(static_cast<std::size_t>(result.frameCount * S));
    result.probabilities = std::move(output);
    profile.inferenceSeconds = times.inference;
    profile.inputPrepSeconds = times.inputPrep;
    profile.predictSeconds = times.predict;
    profile.readbackSeconds = times.readback;
    profile.stateUpdateSeconds = times.stateUpdate;
    profile.totalSeconds = secondsSince(total);
    // Stored only on completion, so a run ended by an exception leaves the previous profile in
    // place.
    lastProfile_ = profile;
    return result;
}

std::vector<Nemotron3Segment> Nemotron3Diarizer::segments(std::span<const float> probabilities,
                                                          std::int64_t frameCount, std::int64_t numSpeakers,
                                                          float threshold, float frameSeconds,
                                                          float minDurationSeconds) {
    std::vector<Nemotron3Segment> found;
    if (numSpeakers <= 0) return found;
    // Limits the count to the whole frames the span really holds, which keeps the indexing below
    // in bounds.
    frameCount = std::min(frameCount, static_cast<std::int64_t>(probabilities.size()) / numSpeakers);
    for (std::int64_t j = 0; j < numSpeakers; ++j) {
        std::optional<std::int64_t> open;
        // Runs one step past the last frame. That extra step counts as inactive and closes a
        // segment still open at the end.
        for (std::int64_t i = 0; i <= frameCount; ++i) {
            const bool active =
                i < frameCount && probabilities[static_cast<std::size_t>(i * numSpeakers + j)] > threshold;
            if (active && !open) {
                open = i;
            } else if (!active && open) {
                const std::int64_t start = *open;
                open.reset();
                // The end is exclusive: a run active in frames 5 to 24 closes at i = 25 and, at
                // 0.01 s per frame, spans 0.05 to 0.25 s. A run exactly as long as the minimum is
                // kept.
                if (frameSeconds * static_cast<float>(i - start) >= minDurationSeconds) {
                    found.push_back(
                        {j, frameSeconds * static_cast<float>(start), frameSeconds * static_cast<float>(i)});
                }
            }
        }
    }
    // Segments were collected speaker by speaker; the stable sort keeps the lower speaker index
    // first when two start together.
    std::stable_sort(found.begin(), found.end(), [](const Nemotron3Segment& a, const Nemotron3Segment& b) {
        return a.startSeconds < b.startSeconds;
    });
    return found;
}

}  // namespace aurelon
