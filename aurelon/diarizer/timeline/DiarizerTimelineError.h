#pragma once

#include <cstdint>
#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The error of the frame-probability timeline. what() is the case's fixed description; the
// timeline is left unchanged by a call that fails with it.
class DiarizerTimelineError : public Error {
public:
    enum class Kind {
        misalignedFinalizedPredictions,
        misalignedTentativePredictions,
        // Caller errors that would otherwise divide by zero or corrupt the stores.
        invalidSpeakerCount,
        negativeMaxStoredFrames,
        mismatchedFinalizedFrameCount,
        mismatchedSnapshot,
        unrepresentableFrameCount,
    };

    // `count` predictions do not fill whole frames of `speakers` slots.
    static DiarizerTimelineError misalignedFinalizedPredictions(std::int64_t count, std::int64_t speakers);
    static DiarizerTimelineError misalignedTentativePredictions(std::int64_t count, std::int64_t speakers);
    // A configuration with fewer than one speaker slot.
    static DiarizerTimelineError invalidSpeakerCount(std::int64_t speakers);
    static DiarizerTimelineError negativeMaxStoredFrames(std::int64_t frames);
    // A chunk declaring `declared` finalized frames while its block holds `actual`.
    static DiarizerTimelineError mismatchedFinalizedFrameCount(std::int64_t declared, std::int64_t actual);
    // A snapshot of a timeline with `snapshotSlots` slots restored into one with `speakers`.
    static DiarizerTimelineError mismatchedSnapshot(std::int64_t snapshotSlots, std::int64_t speakers);
    // `seconds` divided by `frameDurationSeconds` is not a finite whole number of frames.
    static DiarizerTimelineError unrepresentableFrameCount(float seconds, float frameDurationSeconds);

    Kind kind() const noexcept { return kind_; }
    // The first and second number of the case (counts, or the seconds and the frame duration).
    double first() const noexcept { return first_; }
    double second() const noexcept { return second_; }
    // The description text (the same as what()).
    std::string errorDescription() const { return what(); }

private:
    DiarizerTimelineError(Kind kind, double first, double second, const std::string& description);

    Kind kind_;
    double first_;
    double second_;
};

}  // namespace aurelon
