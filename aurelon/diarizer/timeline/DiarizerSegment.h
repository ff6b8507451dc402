#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace aurelon {

// One speech segment of one speaker slot: the half-open frame range [startFrame, endFrame). Padding
// may put the start before frame 0 and the end past the last frame seen. Every construction draws
// a fresh random id; comparisons ignore it (and the flag and activity).
class DiarizerSegment {
public:
    DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity);
    // The times are divided by the frame duration and rounded, halves away from zero; throws
    // DiarizerTimelineError when a quotient is not a finite 64-bit frame count.
    static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime,
                                     bool finalized, float frameDurationSeconds, float activity);

    const std::string& id() const { return id_; }
    float frameDurationSeconds() const { return frameDurationSeconds_; }

    std::int64_t speakerIndex;
    std::int64_t startFrame;
    std::int64_t endFrame;  // exclusive
    // True when the timeline emitted the segment as final; provisional segments that a timeline's
    // finalize step promotes keep false.
    bool isFinalized;
    float activity;  // mean activity over the active frames; 0 when not given

    float startTime() const { return frameDurationSeconds_ * static_cast<float>(startFrame); }
    float endTime() const { return frameDurationSeconds_ * static_cast<float>(endFrame); }
    float duration() const { return frameDurationSeconds_ * static_cast<float>(endFrame - startFrame); }
    std::int64_t length() const { return endFrame - startFrame; }
    std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

    // Segments that merely touch (one ends where the other starts) overlap.
    bool overlaps(const DiarizerSegment& other) const {
        return endFrame >= other.startFrame && other.endFrame >= startFrame;
    }
    // Takes in the other's range and its activity, weighted by the two lengths; speaker, flag and id
    // stay those of this segment.
    void absorb(const DiarizerSegment& other);
    void extendEnd(std::int64_t toFrame);
    void extendStart(std::int64_t toFrame);

    // By start, then end, then speaker slot.
    friend std::weak_ordering operator<=>(const DiarizerSegment& a, const DiarizerSegment& b);
    // Same start, end and speaker slot.
    friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) {
        return a.startFrame == b.startFrame && a.endFrame == b.endFrame && a.speakerIndex == b.speakerIndex;
    }

private:
    std::string id_;
    float frameDurationSeconds_;
};

}  // namespace aurelon
