/*
 * Streams audio through a chunked speaker model and collects per-frame speaker probabilities on a
 * timeline. Audio is queued in the feature provider (session_), flush runs the ready chunks
 * through model_, and the resulting frames go to timeline_ as one batch. Processing, finalizing,
 * whole-recording runs and enrollment are arrangements of the same steps: queue audio, push
 * silence through, flush. framesFedToModel_ links them, because it decides how many frames at the
 * start of a stream are dropped, so it goes back to zero whenever the timeline starts again.
 */
#include "aurelon/diarizer/lseend/LSEENDDiarizer.h"

#include <map>
#include <set>

#include "aurelon/diarizer/lseend/LSEENDError.h"
#include "aurelon/diarizer/lseend/LSEENDFeatureProvider.h"
#include "aurelon/diarizer/lseend/LSEENDModel.h"
#include "aurelon/shared/AudioConverter.h"

namespace aurelon {

namespace {

// Joins the null check to the metadata access, so a null model throws before the constructor or
// initialize has built anything from it.
const LSEENDModel& required(const std::shared_ptr<LSEENDModel>& model) {
    if (!model) throw LSEENDError::notInitialized();
    return *model;
}

// The caller's other settings survive, but speaker count and frame duration are the model's, since
// predictions arrive with one value per model speaker and frame. A given 8 speakers and 0.5 s on a
// model with 4 and 0.1 s becomes 4 and 0.1 s.
DiarizerTimelineConfig configForModel(std::optional<DiarizerTimelineConfig> given, const LSEENDMetadata& m) {
    DiarizerTimelineConfig config =
        given ? *given : DiarizerTimelineConfig::defaultConfig(m.maxSpeakers, m.frameDurationSeconds);
    config.numSpeakers = m.maxSpeakers;
    config.frameDurationSeconds = m.frameDurationSeconds;
    return config;
}

}  // namespace

LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig ? *timelineConfig : DiarizerTimelineConfig::defaultConfig(1, 0.1f)),
      logger_(AppLogger::defaultSubsystem, "LSEENDDiarizer") {
    // A timeline exists even without a model, so reset() and numFramesProcessed() need no model to
    // work.
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(configForModel(timelineConfig, required(model).metadata())),
      logger_(AppLogger::defaultSubsystem, "LSEENDDiarizer") {
    const LSEENDMetadata& m = model->metadata();
    session_ = std::make_unique<LSEENDFeatureProvider>(m);
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
    // m stays valid after this move: the object it refers to is now kept alive by model_.
    model_ = std::move(model);
    targetSampleRate_ = m.sampleRate;
    modelFrameHz_ = 1.0 / static_cast<double>(m.frameDurationSeconds);
    numSpeakers_ = m.maxSpeakers;
    isAvailable_ = true;
}

LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(LSEENDModel::loadFromHuggingFace(variant, stepSize), std::move(timelineConfig)) {}

LSEENDDiarizer::~LSEENDDiarizer() = default;

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                std::optional<std::filesystem::path> cacheDirectory,
                                platform::coreml::MLComputeUnits computeUnits,
                                const DownloadProgressHandler& progressHandler,
                                const DownloadConfig& config) {
    initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, std::move(cacheDirectory), computeUnits,
                                                progressHandler, config));
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    const LSEENDMetadata& m = required(model).metadata();
    // The provider and the timeline are built in locals first. If either constructor throws, the
    // old stream, model and timeline are still in place; the members change only after both exist.
    auto session = std::make_unique<LSEENDFeatureProvider>(m);
    // Starting from the stored configuration lets the settings given at construction outlive a
    // change of model and a cleanup().
    DiarizerTimelineConfig config = timelineConfig_;
    config.frameDurationSeconds = m.frameDurationSeconds;
    config.numSpeakers = m.maxSpeakers;
    auto timeline = std::make_shared<DiarizerTimeline>(config);

    session_ = std::move(session);
    model_ = std::move(model);
    timelineConfig_ = config;
    timeline_ = std::move(timeline);
    targetSampleRate_ = m.sampleRate;
    modelFrameHz_ = 1.0 / static_cast<double>(m.frameDurationSeconds);
    numSpeakers_ = m.maxSpeakers;
    isAvailable_ = true;
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
}

// Warm-up frames are not on the timeline, so this trails framesFedToModel(): two chunks of 10
// frames with a delay of 2 give 18 here and 20 there.
std::int64_t LSEENDDiarizer::numFramesProcessed() const {
    return timeline_->numFinalizedFrames();
}

void LSEENDDiarizer::requireSession() const {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
}

// Only queues. The model runs at the next flush, so several pieces can be added before one
// process() call.
void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    if (samples.empty()) return;
    if (!session_) throw LSEENDError::notInitialized();
    session_->enqueueAudio(samples, sourceSampleRate, true);
}

// Runs chunks until the provider has no complete one left, then gives the timeline a single update
// covering them all. Samples short of a chunk stay queued for a later call.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flush(bool recordFrames,
                                                            const ProgressCallback& progressCallback) {
    requireSession();
    const LSEENDMetadata& m = model_->metadata();
    // Used only for the progress figures. At 16000 samples per chunk and 6 ready chunks, the
    // callback sees 16000 of 96000, then 32000 of 96000, up to 96000 of 96000.
    const std::int64_t samplesPerChunk = m.hopLength * m.subsampling * m.chunkSize;
    const std::int64_t ready = session_->readyChunks();
    const std::int64_t total = ready * samplesPerChunk;
    std::vector<float> collected;
    // A single step hands its own array on; only several are gathered into one.
    if (ready > 1) collected.reserve(static_cast<std::size_t>(ready * m.chunkSize * m.maxSpeakers));

    const auto handOver = [&]() -> std::optional<DiarizerTimelineUpdate> {
        // Nothing was collected when no chunk was ready, or when the frames that ran were all
        // warm-up; the timeline is then left alone.
        if (collected.empty()) return std::nullopt;
        return timeline_->addPredictions(std::move(collected), {});
    };
    std::int64_t chunks = 0;
    try {
        while (LSEENDInput* input = session_->emitNextChunk()) {
            if (recordFrames) {
                // The part of the model's delay that falls in this chunk. With a delay of 2 and
                // chunks of 10, the first chunk gets min(10, 2 - 0) = 2; the second gets min(10, 2
                // - 10) = -8, raised to 0.
                input->setWarmupFrames(
                    std::max<std::int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_)));
                framesFedToModel_ += m.chunkSize;
            }
            std::vector<float> frames = model_->predict(*input);
            // Capacity is zero only if the reserve above did not run, so a lone chunk's array is
            // taken over without a copy. With several chunks the reserved block must be kept and
            // appended to.
            if (collected.empty() && collected.capacity() == 0) {
                collected = std::move(frames);
            } else {
                collected.insert(collected.end(), frames.begin(), frames.end());
            }
            chunks += 1;
            // Called after the chunk's frames are stored, so a callback that throws does not lose
            // them.
            if (progressCallback) progressCallback(chunks * samplesPerChunk, total, chunks);
        }
    } catch (...) {
        // The model state has moved past the chunks already run: their frames belong to the timeline
        // whatever happened after them.
        try {
            // A second error is swallowed here so that the caller receives the one that stopped
            // the loop.
            handOver();
        } catch (...) {
        }
        throw;
    }
    // Outside the try on purpose of order: handOver moves the frames out, and a failure here must
    // not lead to a second hand-over in the handler.
    return handOver();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() {
    return flush(true, nullptr);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
    addAudio(samples, sourceSampleRate);
    return process();
}

void LSEENDDiarizer::startCompleteRun(std::optional<bool> keepingEnrolledSpeakers) {
    requireSession();
    // Must be read before the timeline is reset below. Right after an enrollment there are no
    // segments, so the names stay; after a run that found speech there are, so they go.
    const bool keep = keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline_->reset(keep);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::finishCompleteRun(
    bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
    // The silence has to be queued before the flush, because the last real frames leave the model
    // only once enough audio follows them. Without finalizing, the tail stays queued and process()
    // can carry on from it.
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
    flush(true, progressCallback);
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  ProgressCallback progressCallback) {
    // Refused audio leaves the stream and the timeline of the previous run as they were.
    requireSession();
    AudioConverter::requireFinite(samples);
    startCompleteRun(keepingEnrolledSpeakers);
    addAudio(samples, sourceSampleRate);
    return finishCompleteRun(finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  ProgressCallback progressCallback) {
    startCompleteRun(keepingEnrolledSpeakers);
    session_->enqueueAudioFile(audioFileURL);
    return finishCompleteRun(finalizeOnCompletion, progressCallback);
}

// Passing false drops the speakers too, while the model stays loaded for the next stream.
void LSEENDDiarizer::reset() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline_->reset(false);
}

void LSEENDDiarizer::cleanup() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    model_.reset();
    session_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    targetSampleRate_.reset();
    isAvailable_ = false;
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    // Tested before the model check, so a repeated call is a quiet no-op. The flag is set last: if
    // the flush throws, another call tries again.
    if (finalized_) return std::nullopt;
    requireSession();
    session_->drainRightContextWithSilence(true);
    auto update = flush(true, nullptr);
    timeline_->finalize();
    finalized_ = true;
    return update;
}

// Runs the clip on the current model state, scores slots by the segments it yields, and names the
// winner. Provider, model state and timeline have all changed by then, so the exits without a name
// go through rollback.
std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> named,
                                                               bool overwritingAssignedSpeakerName) {
    requireSession();
    // The stream's last resampled samples, still in the filter, go to the queue first: the enrollment
    // ends the stream there anyway, and a rollback, which drops the filter, would lose them.
    session_->endResampledStream();
    // Everything the enrollment touches, to put back when no slot can be named or anything fails.
    std::optional<LSEENDFeatureProvider::Snapshot> providerSnapshot = session_->takeSnapshot();
    const DiarizerTimeline::Snapshot timelineSnapshot = timeline_->takeSnapshot();
    const std::int64_t framesBefore = framesFedToModel_;
    // Works once: it moves the provider snapshot out, then empties the optional, which tells the
    // catch block that nothing is left to put back.
    const auto rollback = [&] {
        session_->rollback(std::move(*providerSnapshot), false);
        providerSnapshot.reset();
        timeline_->rollback(timelineSnapshot, false);
        framesFedToModel_ = framesBefore;
    };

    if (timeline_->hasSegments())
        logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");

    try {
        // The audio so far belongs to the session, not to the enrolled speaker.
        session_->drainRightContextWithSilence(true);
        // Pending frames must come out now. Otherwise their segments would appear in the clip's
        // update and be scored as the enrolled voice.
        flush(true, nullptr);

        // Filled after the flush, which can bring speakers of its own. With a name given, only
        // slots that already carry a name count as taken; without one, every slot the timeline
        // lists does.
        std::set<std::int64_t> taken;
        for (const auto& [index, speaker] : timeline_->speakers()) {
            if (!named || (speaker && speaker->name())) taken.insert(index);
        }

        session_->enqueueAudio(withAudio, sourceSampleRate, false);
        session_->drainRightContextWithSilence(true);
        // With false, the clip neither advances framesFedToModel_ nor takes a warm-up length from
        // it; its frames serve to find the slot.
        const auto update = flush(false, nullptr);
        // Tentative segments add to the score below, but alone they are not enough to name anyone.
        // A silent clip ends here.
        if (!update || update->finalizedSegments.empty()) {
            rollback();
            return nullptr;
        }

        std::map<std::int64_t, double> scores;
        for (const auto* list : {&update->finalizedSegments, &update->tentativeSegments}) {
            for (const auto& segment : *list) {
                // Activity weighted by length in frames: 0.8 over 10 frames adds 8, so a long
                // steady turn beats a short loud one.
                scores[segment.speakerIndex] += static_cast<double>(segment.activity) *
                                                static_cast<double>(segment.endFrame - segment.startFrame);
            }
        }
        // A slot not yet taken wins over a taken one; among equals the higher score wins.
        std::optional<std::int64_t> best;
        double bestScore = 0;
        // The map runs in ascending slot order and the comparisons are strict, so on equal scores
        // the lower slot stays.
        for (const auto& [index, score] : scores) {
            bool replace = false;
            if (!best) {
                replace = true;
            } else if (taken.empty()) {
                replace = score > bestScore;
            } else {
                const bool candidateTaken = taken.count(index) > 0;
                const bool bestTaken = taken.count(*best) > 0;
                // With slot 0 taken at score 20 and slot 1 free at 4, slot 1 replaces slot 0
                // despite its lower score. In the other order, a taken slot cannot replace a free
                // one.
                replace =
                    candidateTaken ? (bestTaken && score > bestScore) : (bestTaken || score > bestScore);
            }
            if (replace) {
                best = index;
                bestScore = score;
            }
        }

        // The best slot is a taken one only if no free slot scored. A given name then needs leave
        // to overwrite, while a call without a name may reuse the slot.
        if (best && (overwritingAssignedSpeakerName || !named || taken.count(*best) == 0)) {
            if (auto speaker = timeline_->upsertSpeaker(named, *best)) {
                // The slot is named before the reset, which keeps speakers. Zeroing the counter
                // makes the next stream drop its warm-up frames again.
                timeline_->reset(true);
                framesFedToModel_ = 0;
                return speaker;
            }
        }
        rollback();
        return nullptr;
    } catch (...) {
        if (providerSnapshot) {
            try {
                rollback();
            } catch (...) {
            }
        }
        throw;
    }
}

}  // namespace aurelon
