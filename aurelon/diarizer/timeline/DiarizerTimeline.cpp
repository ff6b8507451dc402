/*
 * Stores per-frame speaker probabilities and the speakers built from them, behind one mutex.
 * Locking methods hand over to unlocked bodies or private helpers, because the mutex isn't
 * recursive and a second lock from inside would deadlock. A chunk is checked, appended to the
 * finalized store and run through updateSegments twice, with the cursor advanced between the
 * passes so that tentative frames are numbered after the finalized ones. Probabilities lie frame
 * by frame, one value per slot. The cursor counts trimmed frames too, so absolute frame numbers
 * survive trimming.
 */
#include "aurelon/diarizer/timeline/DiarizerTimeline.h"

#include <limits>
#include <utility>

#include "aurelon/diarizer/timeline/DiarizerTimelineError.h"
#include "platform/foundation/Identifiers.h"

namespace aurelon {

namespace {

// Runs inside the initialiser of config_, which is declared before speakers_ and scratches_, so a
// count below 1 throws before it is cast to an unsigned size for those vectors. It also keeps the
// division in framesIn away from zero.
const DiarizerTimelineConfig& validated(const DiarizerTimelineConfig& config) {
    if (config.numSpeakers < 1) throw DiarizerTimelineError::invalidSpeakerCount(config.numSpeakers);
    if (config.maxStoredFrames && *config.maxStoredFrames < 0)
        throw DiarizerTimelineError::negativeMaxStoredFrames(*config.maxStoredFrames);
    return config;
}

// Returned by the probability lookups when there is no value. Ordered comparisons with NaN are
// false and it is unequal to itself, so a caller has to test for it with std::isnan.
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

}  // namespace

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(validated(config)),
      speakers_(static_cast<std::size_t>(config_.numSpeakers)),
      scratches_(static_cast<std::size_t>(config_.numSpeakers)) {}

DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions,
                                   std::vector<float> tentativePredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(std::move(config)) {
    std::lock_guard guard(lock_);
    _rebuildUnlocked(std::move(finalizedPredictions), std::move(tentativePredictions), false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, std::move(config), isComplete) {}

DiarizerTimeline::DiarizerTimeline(const Snapshot& from, DiarizerTimelineConfig withConfig)
    : DiarizerTimeline(std::move(withConfig)) {
    std::lock_guard guard(lock_);
    // A different slot count throws here, ahead of the speaker loop, so the snapshot's slots are
    // known to index inside speakers_.
    restore(from);
    // The snapshot may come from a timeline that kept more frames than this configuration allows:
    // the store holds only the most recent `maxStoredFrames` frames, whatever it was filled from.
    trimPredictions();
    if (!config_.storeSegments) return;
    for (const auto& [slot, speaker] : from.speakers_)
        speakers_[static_cast<std::size_t>(slot)] = std::make_shared<DiarizerSpeaker>(speaker);
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& from)
    : DiarizerTimeline(from.snapshot, from.config) {}

// --- Queries -------------------------------------------------------------------------------------

std::int64_t DiarizerTimeline::framesIn(std::size_t values) const {
    // Exact for blocks that passed verifyPredictionCounts: with 4 slots, 12 values are 3 frames. A
    // remainder would be dropped silently.
    return static_cast<std::int64_t>(values) / config_.numSpeakers;
}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard guard(lock_);
    return {finalizedPredictions_.begin(), finalizedPredictions_.end()};
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard guard(lock_);
    return tentativePredictions_;
}

std::int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_;
}

std::int64_t DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard guard(lock_);
    return framesIn(tentativePredictions_.size());
}

std::int64_t DiarizerTimeline::numFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_ + framesIn(tentativePredictions_.size());
}

std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>> DiarizerTimeline::speakers() const {
    std::lock_guard guard(lock_);
    std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>> map;
    for (std::size_t slot = 0; slot < speakers_.size(); ++slot)
        if (speakers_[slot]) map.emplace(static_cast<std::int64_t>(slot), speakers_[slot]);
    return map;
}

bool DiarizerTimeline::hasSegments() const {
    std::lock_guard guard(lock_);
    for (const auto& speaker : speakers_)
        if (speaker && speaker->hasSegments()) return true;
    return false;
}

float DiarizerTimeline::finalizedDuration() const {
    std::lock_guard guard(lock_);
    // Based on the cursor, so trimming doesn't shorten it: 100 finalized frames of 0.08 seconds
    // give 8 seconds even if just 30 are still stored.
    return config_.frameDurationSeconds * static_cast<float>(finalizedCursorFrame_);
}

float DiarizerTimeline::tentativeDuration() const {
    std::lock_guard guard(lock_);
    return config_.frameDurationSeconds * static_cast<float>(framesIn(tentativePredictions_.size()));
}

float DiarizerTimeline::duration() const {
    std::lock_guard guard(lock_);
    return config_.frameDurationSeconds *
           static_cast<float>(finalizedCursorFrame_ + framesIn(tentativePredictions_.size()));
}

float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard guard(lock_);
    if (speaker < 0 || speaker >= config_.numSpeakers || frame < 0 || frame >= finalizedCursorFrame_)
        return notANumber;
    // The store ends at the cursor; frames before its first one were trimmed away.
    const std::int64_t stored = framesIn(finalizedPredictions_.size());
    const std::int64_t back = finalizedCursorFrame_ - frame;  // 1 for the last finalized frame
    // With 4 slots, a cursor of 100 and 30 stored frames, frame 75 is 25 back and sits in row 5,
    // so slot 2 is at 5 * 4 + 2 = 22. Frame 69 is 31 back and has been trimmed.
    if (back > stored) return notANumber;
    return finalizedPredictions_[static_cast<std::size_t>((stored - back) * config_.numSpeakers + speaker)];
}

float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard guard(lock_);
    if (speaker < 0 || speaker >= config_.numSpeakers || frame < finalizedCursorFrame_) return notANumber;
    // With the cursor at 100 and 4 slots, frame 102 has offset 2, and its slot 1 is value 9. Once
    // the block is finalized, the same frame is answered by probability instead.
    const std::int64_t offset = frame - finalizedCursorFrame_;
    if (offset >= framesIn(tentativePredictions_.size())) return notANumber;
    return tentativePredictions_[static_cast<std::size_t>(offset * config_.numSpeakers + speaker)];
}

// --- Feeding -------------------------------------------------------------------------------------

void DiarizerTimeline::verifyPredictionCounts(std::span<const float> finalized,
                                              std::span<const float> tentative) const {
    const auto speakers = config_.numSpeakers;
    const auto finalizedCount = static_cast<std::int64_t>(finalized.size());
    const auto tentativeCount = static_cast<std::int64_t>(tentative.size());
    if (finalizedCount % speakers != 0)
        throw DiarizerTimelineError::misalignedFinalizedPredictions(finalizedCount, speakers);
    if (tentativeCount % speakers != 0)
        throw DiarizerTimelineError::misalignedTentativePredictions(tentativeCount, speakers);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(DiarizerChunkResult chunk) {
    std::lock_guard guard(lock_);
    return _addChunkUnlocked(std::move(chunk));
}

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
    std::lock_guard guard(lock_);
    // Checked before the frame counts are derived from them.
    verifyPredictionCounts(finalizedPredictions, tentativePredictions);
    // Counted before the vectors are moved: inside the call below, argument order is unspecified
    // and a moved-from vector could count as zero frames.
    const auto finalizedFrames = framesIn(finalizedPredictions.size());
    const auto tentativeFrames = framesIn(tentativePredictions.size());
    return _addChunkUnlocked(DiarizerChunkResult(finalizedCursorFrame_, std::move(finalizedPredictions),
                                                 finalizedFrames, std::move(tentativePredictions),
                                                 tentativeFrames));
}

DiarizerTimelineUpdate DiarizerTimeline::_addChunkUnlocked(DiarizerChunkResult chunk) {
    // The checks come before the first change to a member, which is what lets a rejected chunk
    // leave the timeline as it was.
    verifyPredictionCounts(chunk.finalizedPredictions, chunk.tentativePredictions);
    // The cursor follows the declared count while the pass reads the block: a count that disagrees
    // would leave every later frame misplaced.
    if (const auto frames = framesIn(chunk.finalizedPredictions.size()); chunk.finalizedFrameCount != frames)
        throw DiarizerTimelineError::mismatchedFinalizedFrameCount(chunk.finalizedFrameCount, frames);

    // An unset limit also compares unequal to 0, so unlimited stores enter here. With a limit of 0
    // the block skips the store, while the segments and the cursor still follow from the chunk
    // itself.
    if (config_.maxStoredFrames != 0) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimPredictions();
    }
    tentativePredictions_.assign(chunk.tentativePredictions.begin(), chunk.tentativePredictions.end());
    // The pass over the new provisional block produces the tentative segments afresh; keeping the
    // old ones would list the same speech twice.
    for (const auto& speaker : speakers_)
        if (speaker) speaker->clearTentative(true);

    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    updateSegments(chunk.finalizedPredictions, true, false, finalizedSegments, tentativeSegments);
    // updateSegments numbers frames from the cursor, so it moves between the two passes: from 100
    // with 6 finalized frames, the tentative pass starts at 106. Moving it earlier would shift the
    // finalized segments, moving it later the tentative ones.
    finalizedCursorFrame_ += chunk.finalizedFrameCount;
    updateSegments(chunk.tentativePredictions, false, true, finalizedSegments, tentativeSegments);
    return DiarizerTimelineUpdate(std::move(finalizedSegments), std::move(tentativeSegments),
                                  std::move(chunk));
}

void DiarizerTimeline::finalize() {
    std::lock_guard guard(lock_);
    _finalizeUnlocked();
}

void DiarizerTimeline::_finalizeUnlocked() {
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    // Counted before the clear below, which would make it 0. A cursor of 106 with 4 tentative
    // frames ends at 110.
    finalizedCursorFrame_ += framesIn(tentativePredictions_.size());
    tentativePredictions_.clear();
    for (const auto& speaker : speakers_)
        if (speaker) speaker->finalize();
    // Comes after the append because promoted frames count against the limit too; with a limit of
    // 0 this empties the store again.
    trimPredictions();
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions,
                                                 std::vector<float> tentativePredictions,
                                                 bool keepingSpeakers, bool isComplete) {
    std::lock_guard guard(lock_);
    return _rebuildUnlocked(std::move(finalizedPredictions), std::move(tentativePredictions), keepingSpeakers,
                            isComplete);
}

DiarizerTimelineUpdate DiarizerTimeline::_rebuildUnlocked(std::vector<float> finalizedPredictions,
                                                          std::vector<float> tentativePredictions,
                                                          bool keepingSpeakers, bool isComplete) {
    // Checked ahead of the reset, so a misaligned block throws while the old contents are still in
    // place.
    verifyPredictionCounts(finalizedPredictions, tentativePredictions);
    _resetUnlocked(keepingSpeakers);
    // Copied rather than moved: the parameters are still read by the passes below and then handed
    // out in the update.
    finalizedPredictions_.assign(finalizedPredictions.begin(), finalizedPredictions.end());
    tentativePredictions_ = tentativePredictions;

    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    updateSegments(finalizedPredictions, true, false, finalizedSegments, tentativeSegments);
    const auto finalizedFrames = framesIn(finalizedPredictions.size());
    finalizedCursorFrame_ = finalizedFrames;
    updateSegments(tentativePredictions, false, true, finalizedSegments, tentativeSegments);
    // _finalizeUnlocked trims by itself, so either branch applies the storage limit.
    if (isComplete)
        _finalizeUnlocked();
    else
        trimPredictions();

    // Taken from the parameter, since the member tentativePredictions_ is already empty after
    // _finalizeUnlocked.
    const auto tentativeFrames = framesIn(tentativePredictions.size());
    return DiarizerTimelineUpdate(std::move(finalizedSegments), std::move(tentativeSegments),
                                  DiarizerChunkResult(0, std::move(finalizedPredictions), finalizedFrames,
                                                      std::move(tentativePredictions), tentativeFrames));
}

void DiarizerTimeline::trimPredictions() {
    if (!config_.maxStoredFrames) return;
    // A limit whose values pass 64 bits is more than any store holds: nothing to trim.
    std::int64_t values = 0;
    if (__builtin_mul_overflow(*config_.maxStoredFrames, config_.numSpeakers, &values)) return;
    // The store and the limit are both whole frames, so cutting at the front keeps the first value
    // on slot 0. With a limit of 3 frames and 4 slots this is 12; 20 stored values lose the oldest
    // 8, which is two frames.
    const auto limit = static_cast<std::size_t>(values);
    if (finalizedPredictions_.size() > limit)
        finalizedPredictions_.erase(finalizedPredictions_.begin(),
                                    finalizedPredictions_.begin() +
                                        static_cast<std::ptrdiff_t>(finalizedPredictions_.size() - limit));
}

// --- Reset and restore ---------------------------------------------------------------------------

void DiarizerTimeline::clearStores() {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    // Keeps the length, because there must be one entry per slot and restore reads a snapshot's
    // slot count from it.
    scratches_.assign(scratches_.size(), SegmentScratch{});
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    _resetUnlocked(keepingSpeakers);
}

void DiarizerTimeline::_resetUnlocked(bool keepingSpeakers) {
    clearStores();
    for (auto& speaker : speakers_) {
        if (!speaker) continue;
        // The two calls differ by one token: the arrow clears the speaker's segments and keeps the
        // object in its slot, the dot empties the slot's pointer. A dropped speaker lives on while
        // a caller still holds it.
        if (keepingSpeakers)
            speaker->reset();
        else
            speaker.reset();
    }
}

void DiarizerTimeline::resetKeeping(const std::function<bool(const DiarizerSpeaker&)>& keep) {
    std::lock_guard guard(lock_);
    clearStores();
    for (auto& speaker : speakers_) {
        if (!speaker) continue;
        // The predicate sees the speaker before its segments are cleared, so it can choose by
        // them. The timeline's own stores are already empty by then, and vacant slots are not
        // offered.
        if (keep(*speaker))
            speaker->reset();
        else
            speaker.reset();
    }
}

void DiarizerTimeline::restore(const Snapshot& from) {
    // Tested before the first assignment, so a mismatch changes nothing. A snapshot carries no
    // configuration; its scratch count gives the number of slots.
    if (static_cast<std::int64_t>(from.scratches_.size()) != config_.numSpeakers)
        throw DiarizerTimelineError::mismatchedSnapshot(static_cast<std::int64_t>(from.scratches_.size()),
                                                        config_.numSpeakers);
    finalizedPredictions_.assign(from.finalizedPredictions_.begin(), from.finalizedPredictions_.end());
    tentativePredictions_ = from.tentativePredictions_;
    finalizedCursorFrame_ = from.numFinalizedFrames_;
    scratches_ = from.scratches_;
}

void DiarizerTimeline::rollback(const Snapshot& to, bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    restore(to);
    for (std::size_t slot = 0; slot < speakers_.size(); ++slot) {
        auto& speaker = speakers_[slot];
        // A slot that is empty now stays empty, even if the snapshot holds a speaker for it.
        if (!speaker) continue;
        const auto saved = to.speakers_.find(static_cast<std::int64_t>(slot));
        if (saved != to.speakers_.end())
            speaker->rollback(saved->second, keepingSpeakers);
        else if (!keepingSpeakers)
            speaker.reset();
    }
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    std::lock_guard guard(lock_);
    Snapshot snapshot;
    // Speakers and stores are copied under one hold of the timeline's lock, so a chunk can't land
    // between them.
    for (std::size_t slot = 0; slot < speakers_.size(); ++slot)
        if (speakers_[slot])
            snapshot.speakers_.emplace(static_cast<std::int64_t>(slot), speakers_[slot]->takeSnapshot());
    snapshot.finalizedPredictions_.assign(finalizedPredictions_.begin(), finalizedPredictions_.end());
    snapshot.tentativePredictions_ = tentativePredictions_;
    snapshot.numFinalizedFrames_ = finalizedCursorFrame_;
    snapshot.scratches_ = scratches_;
    return snapshot;
}

// --- Speakers ------------------------------------------------------------------------------------

std::optional<std::int64_t> DiarizerTimeline::slotFor(std::optional<std::int64_t> atIndex) const {
    // An explicit index may name an occupied slot, while the search returns an empty one: with 0
    // and 2 taken it gives 1.
    if (atIndex) {
        if (*atIndex < 0 || *atIndex >= config_.numSpeakers) return std::nullopt;
        return atIndex;
    }
    for (std::size_t slot = 0; slot < speakers_.size(); ++slot)
        if (!speakers_[slot]) return static_cast<std::int64_t>(slot);
    return std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> named,
                                                                 std::optional<std::int64_t> atIndex) {
    std::lock_guard guard(lock_);
    const auto slot = slotFor(atIndex);
    if (!slot) return nullptr;
    auto& speaker = speakers_[static_cast<std::size_t>(*slot)];
    if (speaker)
        speaker->rename(std::move(named));
    else
        speaker = std::make_shared<DiarizerSpeaker>(platform::foundation::makeUuidString(), *slot,
                                                    std::move(named));
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<std::int64_t> atIndex,
                                                                 bool transferCurrentSegment) {
    if (!speaker) return nullptr;
    std::lock_guard guard(lock_);
    const auto slot = slotFor(atIndex);
    if (!slot) return nullptr;
    const auto at = static_cast<std::size_t>(*slot);
    auto& current = speakers_[at];
    if (transferCurrentSegment) {
        // A slot found by search has no current speaker, so no segment moves, but the scratch is
        // left alone and an open run carries on under the newcomer.
        const auto& scratch = scratches_[at];
        // The open run keeps going; the segment it has already produced belongs to the new speaker.
        if (scratch.speaking && current && current != speaker) {
            const auto runStart = scratch.startFrame;
            // popLast offers one candidate, so older speech stays behind: with a run open since
            // 40, a segment starting at 44 moves and one starting at 30 does not. The call has
            // returned before append runs, so the two speakers' locks are not nested.
            if (auto segment =
                    current->popLast([&](const DiarizerSegment& s) { return s.startFrame >= runStart; }))
                speaker->append(std::move(*segment));
        }
    } else {
        scratches_[at] = SegmentScratch{};
    }
    current = speaker;
    speaker->reassign(*slot);
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t atIndex,
                                                                 bool clearCurrentSegment) {
    std::lock_guard guard(lock_);
    if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
    const auto at = static_cast<std::size_t>(atIndex);
    // Left alone, an open run stays in the scratch for whichever speaker enters the slot next.
    if (clearCurrentSegment) scratches_[at] = SegmentScratch{};
    // Empties the slot and hands its pointer to the caller, segments included; the result is null
    // when the slot was already empty.
    return std::exchange(speakers_[at], nullptr);
}

}  // namespace aurelon
