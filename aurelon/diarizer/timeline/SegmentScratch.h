#pragma once

#include <cstdint>
#include <limits>

namespace aurelon {

// What the segment extraction carries from one finalized block of a speaker slot to the next:
// idle (neither flag), a closed segment that bridging may still extend (`hasSegment`), or an open
// speech run (`speaking`); never both flags.
struct SegmentScratch {
    static constexpr std::int64_t none = std::numeric_limits<std::int64_t>::min();

    bool speaking = false;
    bool hasSegment = false;
    std::int64_t startFrame = none;  // start of the current segment (pending or open)
    // End of the pending segment; while a run is open, the end of the part closed so far.
    std::int64_t endFrame = none;
    float activitySum = 0;                   // activity of the active frames merged into the segment
    std::int64_t activeFrameCount = 0;       // and their number
    std::int64_t unmergedStartFrame = none;  // padded start of the open run
    float unmergedActivitySum = 0;           // activity of the open run's active frames
    std::int64_t unmergedActiveFrameCount = 0;

    bool operator==(const SegmentScratch&) const = default;
};

}  // namespace aurelon
