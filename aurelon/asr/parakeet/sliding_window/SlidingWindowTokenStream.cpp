/*
 * Turns decoded windows into a gapless chain of token revisions and refuses a revision that would
 * not follow the last one. A cursor starts with `fresh()`, takes one `advance()` per window and is
 * closed by one `finish()`. Both calls check first and write the cursor last, so a throw leaves
 * the record as it was and the error kind tells the consumer why the stream ended.
 */
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowTokenStream.h"

#include <cmath>
#include <limits>
#include <utility>

#include "platform/foundation/Identifiers.h"

namespace aurelon {

namespace {

const char* caseText(SlidingWindowTokenStreamError::Kind kind) {
    switch (kind) {
        case SlidingWindowTokenStreamError::Kind::multipleSubscribers:
            return "SlidingWindowTokenStreamError.multipleSubscribers";
        case SlidingWindowTokenStreamError::Kind::unavailableJob:
            return "SlidingWindowTokenStreamError.unavailableJob";
        case SlidingWindowTokenStreamError::Kind::invalidNativeUpdate:
            return "SlidingWindowTokenStreamError.invalidNativeUpdate";
        case SlidingWindowTokenStreamError::Kind::invalidLineage:
            return "SlidingWindowTokenStreamError.invalidLineage";
    }
    // Reached only when `kind` holds a value outside the enumerators.
    return "SlidingWindowTokenStreamError";
}

// The finite checks are needed beside the comparisons: an infinite end would pass `startTime <=
// endTime`.
bool timingIsSound(const TokenTiming& timing) {
    return std::isfinite(timing.startTime) && std::isfinite(timing.endTime) && timing.startTime >= 0 &&
           timing.startTime <= timing.endTime && std::isfinite(timing.confidence) && timing.confidence >= 0 &&
           timing.confidence <= 1;
}

}  // namespace

SlidingWindowTokenStreamError::SlidingWindowTokenStreamError(Kind kind)
    : Error(caseText(kind)), kind_(kind) {}

SlidingWindowTokenCursor SlidingWindowTokenCursor::fresh() {
    SlidingWindowTokenCursor cursor;
    cursor.jobID = platform::foundation::makeUuidString();
    return cursor;
}

SlidingWindowTokenUpdate SlidingWindowTokenCursor::advance(
    std::vector<TokenTiming> tokens, std::int64_t previous, std::int64_t retained, std::int64_t newStable,
    SlidingWindowSampleRange newWindow, SlidingWindowSampleRange newCenter, bool isConfirmed) {
    // Holds the factory function itself, so an error is built only where `lineage()` is called.
    const auto lineage = SlidingWindowTokenStreamError::invalidLineage;
    if (isTerminal) throw lineage();
    std::int64_t nextOrdinal = 0;
    std::int64_t newCount = 0;
    // Both sums are tested for overflow before use, as signed overflow is undefined.
    if (__builtin_add_overflow(ordinal, 1, &nextOrdinal) ||
        __builtin_add_overflow(retained, static_cast<std::int64_t>(tokens.size()), &newCount))
        throw lineage();
    if (previous != count) throw lineage();
    // With 12 tokens held and 9 settled, `retained` may be 9 to 12.
    if (retained < stable || previous < retained) throw lineage();
    // Retaining 9 and appending 10 gives 19, so the settled count may then be 9 to 19.
    if (newStable < stable || newCount < newStable) throw lineage();
    if (newWindow.lowerBound < 0 || newCenter.lowerBound < newWindow.lowerBound) throw lineage();
    if (newCenter.lowerBound < center.lowerBound || newCenter.upperBound < center.upperBound) throw lineage();
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        if (!timingIsSound(tokens[k])) throw lineage();
        // Equal starts pass; the order is checked within this update, not against the retained
        // tokens.
        if (k > 0 && tokens[k].startTime < tokens[k - 1].startTime) throw lineage();
    }

    SlidingWindowTokenUpdate update;
    update.tokens = std::move(tokens);
    update.revision = {jobID, nextOrdinal, previous, retained, newStable, newWindow, newCenter, false};
    update.isConfirmed = isConfirmed;
    ordinal = nextOrdinal;
    count = newCount;
    stable = newStable;
    window = newWindow;
    center = newCenter;
    return update;
}

SlidingWindowTokenUpdate SlidingWindowTokenCursor::finish() {
    const auto lineage = SlidingWindowTokenStreamError::invalidLineage;
    // The ordinal limit is tested here because `ordinal + 1` is computed unguarded below.
    if (isTerminal || ordinal == std::numeric_limits<std::int64_t>::max() || count < stable ||
        window.lowerBound < 0 || center.lowerBound < window.lowerBound ||
        window.upperBound < center.upperBound)
        throw lineage();
    SlidingWindowTokenUpdate update;
    update.revision = {jobID, ordinal + 1, count, count, count, window, center, true};
    update.isConfirmed = false;
    ordinal += 1;
    // Nothing can supersede a token after the terminal revision, so the whole list settles.
    stable = count;
    isTerminal = true;
    return update;
}

}  // namespace aurelon
