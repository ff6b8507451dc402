/*
 * Creates segments from frames or seconds, widens or merges their ranges, and orders them. The
 * range is stored in frames, and lengths and times are computed from it on demand, so a change of
 * either end shows in them at once.
 */
#include "aurelon/diarizer/timeline/DiarizerSegment.h"

#include <algorithm>

#include "aurelon/diarizer/timeline/DiarizerTimelineConfig.h"
#include "platform/foundation/Identifiers.h"

namespace aurelon {

DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                                 bool finalized, float frameDurationSeconds, float activity)
    : speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      activity(activity),
      id_(platform::foundation::makeUuidString()),
      frameDurationSeconds_(frameDurationSeconds) {}

DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime,
                                           bool finalized, float frameDurationSeconds, float activity) {
    return DiarizerSegment(speakerIndex, framesForSeconds(startTime, frameDurationSeconds),
                           framesForSeconds(endTime, frameDurationSeconds), finalized, frameDurationSeconds,
                           activity);
}

// Ten frames at 0.8 absorbing thirty at 0.4 give (8 + 12) / 40 = 0.5. A gap between the two joins
// the range but has no weight here. Two empty segments give 0 instead of a division by zero.
void DiarizerSegment::absorb(const DiarizerSegment& other) {
    const auto a = length();
    const auto b = other.length();
    const float total = static_cast<float>(a) + static_cast<float>(b);
    activity =
        total > 0 ? (activity * static_cast<float>(a) + other.activity * static_cast<float>(b)) / total : 0;
    // Widened last, because length() above depends on the old range.
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

// Can only grow the segment; an earlier frame changes nothing.
void DiarizerSegment::extendEnd(std::int64_t toFrame) {
    endFrame = std::max(endFrame, toFrame);
}

void DiarizerSegment::extendStart(std::int64_t toFrame) {
    startFrame = std::min(startFrame, toFrame);
}

std::weak_ordering operator<=>(const DiarizerSegment& a, const DiarizerSegment& b) {
    if (auto c = a.startFrame <=> b.startFrame; c != 0) return c;
    if (auto c = a.endFrame <=> b.endFrame; c != 0) return c;
    return a.speakerIndex <=> b.speakerIndex;
}

}  // namespace aurelon
