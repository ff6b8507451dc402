#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aurelon/diarizer/timeline/DiarizerSegment.h"

namespace aurelon {

// One speaker slot of a timeline as callers see it: an identity, an optional display name, the slot
// it occupies, and its finalized and tentative segments in the order they closed. Shared by
// reference (std::shared_ptr); every operation takes the speaker's own mutex, which is not
// recursive. A timeline calls speakers while holding its own mutex; a speaker never calls back.
class DiarizerSpeaker {
public:
    // The copyable state of a speaker, without its identity.
    struct Snapshot {
        std::optional<std::string> name;
        std::int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };

    DiarizerSpeaker(std::string id, std::int64_t index, std::optional<std::string> name);
    // A new random id; name, slot and both lists from the snapshot.
    explicit DiarizerSpeaker(const Snapshot& from);
    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const std::string& id() const { return id_; }

    // Unlike a plain stored value, these take the mutex: a rename on another thread never tears them.
    std::optional<std::string> name() const;
    void setName(std::optional<std::string> name) { rename(std::move(name)); }
    std::int64_t index() const;
    void setIndex(std::int64_t index) { reassign(index); }

    std::vector<DiarizerSegment> finalizedSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setTentativeSegments(std::vector<DiarizerSegment> segments);

    // The name, or "Speaker <index>" when unnamed.
    std::string description() const;
    bool hasSegments() const;
    std::int64_t segmentCount() const;
    std::int64_t finalizedSegmentCount() const;
    std::int64_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    float speechDuration() const;  // seconds over both lists
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    std::int64_t numSpeechFrames() const;
    std::int64_t numFinalizedSpeechFrames() const;
    std::int64_t numTentativeSpeechFrames() const;

    void rename(std::optional<std::string> name);
    void reassign(std::int64_t toSlot);
    // Moves the tentative segments, unchanged (flags included), to the end of the finalized list.
    void finalize();
    // Empties both lists; id, name and slot stay.
    void reset();
    // Slot and both lists from the snapshot, and its name unless `keepingName`; the id stays.
    void rollback(const Snapshot& to, bool keepingName);
    Snapshot takeSnapshot() const;
    void clearTentative(bool keepingCapacity);
    // These two ignore the segment's flag.
    void appendTentative(DiarizerSegment segment);
    void appendFinalized(DiarizerSegment segment);
    // To the finalized list when the segment's flag is set, else to the tentative list.
    void append(DiarizerSegment segment);
    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> popLast();
    // popLast() only when `predicate` accepts the candidate; the predicate is not called when there
    // is none. It runs under the speaker's mutex, so it must not call this speaker; an exception
    // from it reaches the caller with nothing removed.
    template <class Predicate>
    requires std::predicate<Predicate&, const DiarizerSegment&> std::optional<DiarizerSegment> popLast(
        Predicate&& predicate) {
        return popLastMatching(std::function<bool(const DiarizerSegment&)>(std::ref(predicate)));
    }

private:
    std::optional<DiarizerSegment> popLastMatching(
        const std::function<bool(const DiarizerSegment&)>& predicate);
    std::vector<DiarizerSegment>* candidateList();

    mutable std::mutex lock_;
    const std::string id_;
    std::optional<std::string> name_;
    std::int64_t index_;
    std::vector<DiarizerSegment> finalizedSegments_;
    std::vector<DiarizerSegment> tentativeSegments_;
};

}  // namespace aurelon
