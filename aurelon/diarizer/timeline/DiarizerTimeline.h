#pragma once

#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aurelon/diarizer/timeline/DiarizerChunkResult.h"
#include "aurelon/diarizer/timeline/DiarizerSegment.h"
#include "aurelon/diarizer/timeline/DiarizerSpeaker.h"
#include "aurelon/diarizer/timeline/DiarizerTimelineConfig.h"
#include "aurelon/diarizer/timeline/SegmentScratch.h"

namespace aurelon {

// The output store of the frame-probability diarizers. It keeps the finalized frame probabilities
// (the most recent maxStoredFrames of them when that is set) and the current provisional block, a
// speaker per slot with its finalized and tentative segments, and the per-slot state of the segment
// extraction. Shared by reference (std::shared_ptr); one mutex, not recursive, serialises every
// operation. While holding it the timeline takes speakers' mutexes, never the reverse, and it never
// calls back into a diarizer: across the subsystem the lock order is diarizer, timeline, speaker.
class DiarizerTimeline {
public:
    // One consistent copy of a timeline's state, for rollback or for building another timeline with
    // the same number of slots.
    class Snapshot {
    public:
        const std::map<std::int64_t, DiarizerSpeaker::Snapshot>& speakers() const { return speakers_; }
        const std::vector<float>& finalizedPredictions() const { return finalizedPredictions_; }
        const std::vector<float>& tentativePredictions() const { return tentativePredictions_; }
        std::int64_t numFinalizedFrames() const { return numFinalizedFrames_; }

    private:
        friend class DiarizerTimeline;
        std::map<std::int64_t, DiarizerSpeaker::Snapshot> speakers_;
        std::vector<float> finalizedPredictions_;
        std::vector<float> tentativePredictions_;
        std::int64_t numFinalizedFrames_ = 0;
        std::vector<SegmentScratch> scratches_;  // carried, not readable
    };

    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    // The choices a caller has about speakers on a reset; the timeline itself takes a Bool or a
    // predicate.
    enum class KeptOnReset {
        nothing,
        namedSpeakers,
        allSpeakers,
        speakersWithoutSegments,
        speakersWithSegments
    };

    // Throws DiarizerTimelineError for fewer than one slot or a negative maxStoredFrames.
    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // A timeline rebuilt from whole blocks (see rebuild); throws on a misaligned count.
    DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                     DiarizerTimelineConfig config, bool isComplete);
    DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete);
    // Stores, cursor and extraction state from the snapshot, the finalized store trimmed to this
    // configuration's maxStoredFrames; its speakers become new objects (new ids) when the
    // configuration stores segments. Throws when the snapshot has another slot count.
    DiarizerTimeline(const Snapshot& from, DiarizerTimelineConfig withConfig);
    explicit DiarizerTimeline(const ConfiguredSnapshot& from);
    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    // Queries.
    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    std::int64_t numFinalizedFrames() const;  // every frame finalized so far, trimmed ones included
    std::int64_t numTentativeFrames() const;
    std::int64_t numFrames() const;
    // A copy of the map; the speaker objects are shared.
    std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>> speakers() const;
    bool hasSegments() const;
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;
    // These two read the fixed configuration without the mutex.
    std::int64_t speakerCapacity() const { return config_.numSpeakers; }
    const DiarizerTimelineConfig& config() const { return config_; }

    // Slot `speaker` at absolute `frame` among the stored finalized frames; NaN for a frame not yet
    // finalized or trimmed away, and for any slot or frame out of range (negative ones included).
    float probability(std::int64_t speaker, std::int64_t frame) const;
    // The same over the provisional block, which starts at numFinalizedFrames().
    float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

    // Feeding. A failing call (misaligned counts, finalized block checked first, or a finalized frame
    // count that disagrees with its block) throws DiarizerTimelineError and changes nothing.
    // The finalized block lands at the cursor whatever chunk.startFrame says; the update lists the
    // segments that became final in this chunk and the complete provisional picture.
    DiarizerTimelineUpdate addChunk(DiarizerChunkResult chunk);
    DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                          std::vector<float> tentativePredictions);
    // Promotes the provisional block and segments as they are (their flags stay false).
    void finalize();
    // Everything over again from frame 0: a reset, both blocks stored, a finalized and a tentative
    // pass, then finalize() when `isComplete`. The update holds the segments of both passes as
    // emitted (promoted ones still under tentativeSegments).
    DiarizerTimelineUpdate rebuild(std::vector<float> finalizedPredictions,
                                   std::vector<float> tentativePredictions, bool keepingSpeakers,
                                   bool isComplete);

    // Stores and extraction state cleared; speakers kept (with their ids and names, without segments)
    // or dropped.
    void reset(bool keepingSpeakers);
    // Keeps exactly the speakers the predicate accepts. It runs under the timeline's mutex and must
    // not call the timeline.
    template <class Predicate>
    requires std::predicate<Predicate&, const DiarizerSpeaker&>
    void reset(Predicate&& keepingSpeakersWhere) {
        resetKeeping(std::function<bool(const DiarizerSpeaker&)>(std::ref(keepingSpeakersWhere)));
    }
    // Stores, cursor and extraction state from the snapshot; speakers present in both are rolled back
    // (keeping their names when `keepingSpeakers`); without `keepingSpeakers`, speakers the snapshot
    // does not know are dropped. Throws when the snapshot has another slot count.
    void rollback(const Snapshot& to, bool keepingSpeakers);
    Snapshot takeSnapshot() const;

    // Speakers. The slot is `atIndex`, or the lowest free one; none (nullptr) when it lies outside
    // the capacity or no slot is free. An existing speaker there is renamed (a none name removes the
    // name); otherwise a new one is entered, whatever storeSegments says.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> named,
                                                   std::optional<std::int64_t> atIndex);
    // Enters `speaker` under the slot, replacing the one there. With `transferCurrentSegment`, while
    // the slot has a run open, the old speaker's current segment moves to the new one and the run
    // continues into it; otherwise the slot's extraction state starts fresh.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                   std::optional<std::int64_t> atIndex,
                                                   bool transferCurrentSegment);
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment);

    // For the diarizers of this subsystem: the mutex, and the bodies of the locked operations, to
    // be run only while holding it. lock() + _addChunkUnlocked + unlock is exactly addChunk, and
    // likewise for finalize, reset(keepingSpeakers:) and rebuild.
    std::mutex& lock() const { return lock_; }
    DiarizerTimelineUpdate _addChunkUnlocked(DiarizerChunkResult chunk);
    void _finalizeUnlocked();
    void _resetUnlocked(bool keepingSpeakers);
    DiarizerTimelineUpdate _rebuildUnlocked(std::vector<float> finalizedPredictions,
                                            std::vector<float> tentativePredictions, bool keepingSpeakers,
                                            bool isComplete);
    // Throws misalignedFinalizedPredictions, else misalignedTentativePredictions, when a count is
    // not a multiple of the slot count. Reads only the configuration.
    void verifyPredictionCounts(std::span<const float> finalized, std::span<const float> tentative) const;

private:
    void resetKeeping(const std::function<bool(const DiarizerSpeaker&)>& keep);
    void clearStores();
    void restore(const Snapshot& from);
    // Runs the segment extraction over one block starting at the cursor (defined with the algorithm
    // in TimelineSegmentExtraction.cpp).
    void updateSegments(std::span<const float> predictions, bool isFinalized, bool addTrailingTentative,
                        std::vector<DiarizerSegment>& finalizedSegments,
                        std::vector<DiarizerSegment>& tentativeSegments);
    // Drops the oldest finalized frames beyond maxStoredFrames.
    void trimPredictions();
    std::optional<std::int64_t> slotFor(std::optional<std::int64_t> atIndex) const;
    std::int64_t framesIn(std::size_t values) const;

    mutable std::mutex lock_;
    const DiarizerTimelineConfig config_;
    std::vector<std::shared_ptr<DiarizerSpeaker>> speakers_;  // one entry per slot; null when none
    std::deque<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    std::int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

}  // namespace aurelon
