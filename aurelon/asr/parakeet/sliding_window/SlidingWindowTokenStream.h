#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/tdt/ASRResult.h"
#include "aurelon/shared/Error.h"

namespace aurelon {

// A half-open range of absolute 16 kHz sample indices, lowerBound ..< upperBound.
struct SlidingWindowSampleRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;
    bool operator==(const SlidingWindowSampleRange&) const = default;
};

// How one update's tokens attach to the token list a consumer holds.
struct SlidingWindowTokenRevision {
    std::string jobID;                    // the same in every revision of one stream
    std::int64_t ordinal = 0;             // 1, 2, 3, ... without gaps
    std::int64_t previousTokenCount = 0;  // the consumer's count before this revision
    std::int64_t retainedTokenCount = 0;  // how many of those stay; the rest are superseded
    std::int64_t stableTokenCount = 0;    // leading tokens of the new list that never change again
    SlidingWindowSampleRange window;      // the decoded window
    SlidingWindowSampleRange center;      // the window's new audio
    bool isTerminal = false;              // the last revision of the job

    bool operator==(const SlidingWindowTokenRevision&) const = default;
};

// One element of the token stream: keep `retainedTokenCount` tokens, then append `tokens`.
struct SlidingWindowTokenUpdate {
    // Every token of the window, "<unk>" included, with start and end in seconds of the stream.
    std::vector<TokenTiming> tokens;
    SlidingWindowTokenRevision revision;
    bool isConfirmed = false;

    bool operator==(const SlidingWindowTokenUpdate&) const = default;
};

// Why a token stream ended other than with its terminal revision.
class SlidingWindowTokenStreamError : public Error {
public:
    enum class Kind { multipleSubscribers, unavailableJob, invalidNativeUpdate, invalidLineage };

    explicit SlidingWindowTokenStreamError(Kind kind);

    static SlidingWindowTokenStreamError multipleSubscribers() {
        return SlidingWindowTokenStreamError(Kind::multipleSubscribers);
    }
    static SlidingWindowTokenStreamError unavailableJob() {
        return SlidingWindowTokenStreamError(Kind::unavailableJob);
    }
    static SlidingWindowTokenStreamError invalidNativeUpdate() {
        return SlidingWindowTokenStreamError(Kind::invalidNativeUpdate);
    }
    static SlidingWindowTokenStreamError invalidLineage() {
        return SlidingWindowTokenStreamError(Kind::invalidLineage);
    }

    Kind kind() const noexcept { return kind_; }
    bool operator==(const SlidingWindowTokenStreamError& other) const noexcept {
        return kind_ == other.kind_;
    }

private:
    Kind kind_;
};

// The producer's record of the last revision it emitted; every new revision is checked against it
// so that a consumer applying them in order always holds the producer's tokens.
struct SlidingWindowTokenCursor {
    std::string jobID;
    std::int64_t ordinal = 0;
    std::int64_t count = 0;
    std::int64_t stable = 0;
    bool isTerminal = false;
    SlidingWindowSampleRange window;
    SlidingWindowSampleRange center;

    // A new job: a fresh random id, nothing emitted.
    static SlidingWindowTokenCursor fresh();

    // The revision of one window: `previous` tokens before it, `retained` of them kept, `tokens`
    // appended, `stable` leading tokens settled. Throws invalidLineage (and changes nothing) when
    // the revision would not follow the last one: a terminal cursor, a count that does not match,
    // superseding settled tokens, a settled count that shrinks or exceeds the list, ranges that
    // start before 0 or move the centre back, timings that are not finite, ordered and within
    // 0 <= start <= end, or a confidence outside 0 to 1.
    SlidingWindowTokenUpdate advance(std::vector<TokenTiming> tokens, std::int64_t previous,
                                     std::int64_t retained, std::int64_t stable,
                                     SlidingWindowSampleRange window, SlidingWindowSampleRange center,
                                     bool isConfirmed);

    // The terminal revision: no tokens, every count equal to the cursor's count. Throws
    // invalidLineage when the cursor is already terminal or its record is inconsistent.
    SlidingWindowTokenUpdate finish();

    bool operator==(const SlidingWindowTokenCursor&) const = default;
};

}  // namespace aurelon
