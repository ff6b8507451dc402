/*
 * Creates the timeline's errors, one factory per kind. Each factory passes the private constructor
 * a kind, up to two numbers and a finished sentence, so callers can test kind() and read the
 * numbers without parsing the text. The sentence goes to the Error base and the rest is kept in
 * the object's own fields.
 */
#include "aurelon/diarizer/timeline/DiarizerTimelineError.h"

#include "aurelon/shared/DecimalText.h"

namespace aurelon {

namespace {

// Shared by the finalized and tentative cases, which differ in one word. Tests compare these
// sentences character by character, so a change of wording has to be made there too.
std::string misaligned(const char* block, std::int64_t count, std::int64_t speakers) {
    return std::string("The number of ") + block + " predictions (" + std::to_string(count) + ") isn't a " +
           "multiple of the speaker count (" + std::to_string(speakers) + ").";
}

// The factories return braced lists, where an implicit conversion from a 64-bit variable to double
// would be a narrowing error, hence the explicit cast. Counts beyond 2^53 may be rounded in
// first() and second(), while the text is built from the integer and stays exact.
double asDouble(std::int64_t value) {
    return static_cast<double>(value);
}

}  // namespace

// Not explicit, so that the factories can return a plain braced list.
DiarizerTimelineError::DiarizerTimelineError(Kind kind, double first, double second,
                                             const std::string& description)
    : Error(description), kind_(kind), first_(first), second_(second) {}

DiarizerTimelineError DiarizerTimelineError::misalignedFinalizedPredictions(std::int64_t count,
                                                                            std::int64_t speakers) {
    return {Kind::misalignedFinalizedPredictions, asDouble(count), asDouble(speakers),
            misaligned("finalized", count, speakers)};
}

DiarizerTimelineError DiarizerTimelineError::misalignedTentativePredictions(std::int64_t count,
                                                                            std::int64_t speakers) {
    return {Kind::misalignedTentativePredictions, asDouble(count), asDouble(speakers),
            misaligned("tentative", count, speakers)};
}

DiarizerTimelineError DiarizerTimelineError::invalidSpeakerCount(std::int64_t speakers) {
    // This case has a single number, so second() is 0 here, as it is for negativeMaxStoredFrames.
    return {Kind::invalidSpeakerCount, asDouble(speakers), 0,
            "The speaker count (" + std::to_string(speakers) + ") must be at least 1."};
}

DiarizerTimelineError DiarizerTimelineError::negativeMaxStoredFrames(std::int64_t frames) {
    return {Kind::negativeMaxStoredFrames, asDouble(frames), 0,
            "The maximum number of stored frames (" + std::to_string(frames) + ") can't be negative."};
}

DiarizerTimelineError DiarizerTimelineError::mismatchedFinalizedFrameCount(std::int64_t declared,
                                                                           std::int64_t actual) {
    // The declared count comes first and the actual one second, both in the stored numbers and in
    // the text.
    return {Kind::mismatchedFinalizedFrameCount, asDouble(declared), asDouble(actual),
            "The finalized frame count (" + std::to_string(declared) +
                ") doesn't match the finalized predictions (" + std::to_string(actual) + " frames)."};
}

DiarizerTimelineError DiarizerTimelineError::mismatchedSnapshot(std::int64_t snapshotSlots,
                                                                std::int64_t speakers) {
    return {Kind::mismatchedSnapshot, asDouble(snapshotSlots), asDouble(speakers),
            "The snapshot has " + std::to_string(snapshotSlots) + " speaker slots, but the timeline has " +
                std::to_string(speakers) + "."};
}

DiarizerTimelineError DiarizerTimelineError::unrepresentableFrameCount(float seconds,
                                                                       float frameDurationSeconds) {
    // Both floats widen to double without loss, so no cast is needed. The seconds may be infinite
    // or NaN here, since such values are among those framesForSeconds refuses.
    return {Kind::unrepresentableFrameCount, seconds, frameDurationSeconds,
            "The duration (" + shortestFloatDecimal(seconds) + " s) can't be converted to frames of " +
                shortestFloatDecimal(frameDurationSeconds) + " s."};
}

}  // namespace aurelon
