/*
 * Checks the cursor by itself, without a recogniser: a valid chain of revisions, a job with no
 * windows, refused revisions and refused endings. Most refusals start from the same cursor, the
 * one left by a first window with 12 tokens held and 9 settled, and then break one rule. Refused
 * calls to `advance()` must also leave that cursor unchanged.
 */
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowTokenStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace aurelon {
namespace {

using Range = SlidingWindowSampleRange;

// Sound, touching timings of 0.08 s: `timings(10, 12.0)` runs from 12.0 to 12.8 s. Ids restart at
// 0 in each list, which does no harm because the cursor never looks at them.
std::vector<TokenTiming> timings(std::size_t count, double from = 0.0) {
    std::vector<TokenTiming> list;
    for (std::size_t k = 0; k < count; ++k)
        list.emplace_back(" w", static_cast<int>(k), from + 0.08 * static_cast<double>(k),
                          from + 0.08 * static_cast<double>(k + 1), 0.9f);
    return list;
}

// A cursor after one window of 12 tokens (9 settled) over 0 ..< 208000, centre 0 ..< 176000.
SlidingWindowTokenCursor afterFirstWindow() {
    auto cursor = SlidingWindowTokenCursor::fresh();
    // The returned update is dropped; the tests that use this helper need just the cursor's state.
    cursor.advance(timings(12), 0, 0, 9, {0, 208000}, {0, 176000}, false);
    return cursor;
}

// Follows one job through three windows and its end, comparing whole revisions so that a wrong
// count, range or flag shows up.
TEST(SlidingWindowTokenCursorTest, RevisionsFollowOneAnother) {
    auto cursor = SlidingWindowTokenCursor::fresh();
    const std::string job = cursor.jobID;
    // The text form of a UUID has 36 characters, hyphens included.
    EXPECT_EQ(job.size(), 36u);
    EXPECT_NE(SlidingWindowTokenCursor::fresh().jobID, job);

    const auto first = cursor.advance(timings(12), 0, 0, 9, {0, 208000}, {0, 176000}, true);
    EXPECT_EQ(first.revision, (SlidingWindowTokenRevision{job, 1, 0, 0, 9, {0, 208000}, {0, 176000}, false}));
    EXPECT_EQ(first.tokens.size(), 12u);
    EXPECT_TRUE(first.isConfirmed);

    // 12 tokens were held; keeping the 9 settled ones drops 3, and the 10 new ones bring the count
    // to 19.
    const auto second =
        cursor.advance(timings(10, 12.0), 12, 9, 9, {144000, 384000}, {176000, 352000}, false);
    EXPECT_EQ(second.revision,
              (SlidingWindowTokenRevision{job, 2, 12, 9, 9, {144000, 384000}, {176000, 352000}, false}));
    EXPECT_EQ(cursor.count, 19);

    // The last window of a flush may start earlier than the one before; its centre may not.
    const auto third = cursor.advance({}, 19, 19, 19, {100000, 360000}, {352000, 360000}, false);
    // A window without tokens still uses up an ordinal, so a consumer can detect a gap by the
    // numbers alone.
    EXPECT_EQ(third.revision.ordinal, 3);

    const auto terminal = cursor.finish();
    // The terminal revision repeats the ranges of the last window and sets the three counts to the
    // 19 tokens held.
    EXPECT_EQ(terminal.revision,
              (SlidingWindowTokenRevision{job, 4, 19, 19, 19, {100000, 360000}, {352000, 360000}, true}));
    EXPECT_TRUE(terminal.tokens.empty());
    EXPECT_FALSE(terminal.isConfirmed);
    EXPECT_TRUE(cursor.isTerminal);
}

// A fresh cursor passes the checks of `finish()` because its counts and ranges are all 0; the
// second call throws because the first made the cursor terminal.
TEST(SlidingWindowTokenCursorTest, AJobWithoutWindowsEndsWithItsFirstRevision) {
    auto cursor = SlidingWindowTokenCursor::fresh();
    const auto terminal = cursor.finish();
    EXPECT_EQ(terminal.revision,
              (SlidingWindowTokenRevision{cursor.jobID, 1, 0, 0, 0, {0, 0}, {0, 0}, true}));
    EXPECT_THROW(cursor.finish(), SlidingWindowTokenStreamError);
}

TEST(SlidingWindowTokenCursorTest, RevisionsThatBreakTheLineageAreRefused) {
    const double nan = std::nan("");
    using Cursor = SlidingWindowTokenCursor;
    // One refused call. An empty `prepare` leaves the cursor as the first window left it; the loop
    // tests for that before calling, since calling an empty `std::function` throws.
    struct Case {
        const char* name;
        std::function<void(Cursor&)> prepare;  // brings the cursor to the state the case needs
        std::vector<TokenTiming> tokens;
        std::int64_t previous, retained, stable;
        Range window, center;
    };
    // Three sound tokens starting at 12.0, 12.08 and 12.16 s, with the middle one changed, so the
    // fault is not in the first token, which has no predecessor to be compared with.
    auto bent = [](std::function<void(TokenTiming&)> change) {
        auto list = timings(3, 12.0);
        change(list[1]);
        return list;
    };
    // Ranges that are valid after the first window; cases that use them unchanged must be refused
    // for another reason.
    const Range next{144000, 384000}, centre{176000, 352000};
    // `advance()` throws the same error for all its checks, so a case proves its rule only if its
    // other arguments are valid. For example, 12 retained tokens plus 1 new one make 13, and a
    // settled count of 14 is then the sole thing wrong.
    const Case cases[] = {
        {"after the terminal revision", [](Cursor& c) { c.finish(); }, {}, 12, 12, 12, next, centre},
        {"superseding 4 of 9 settled tokens", {}, timings(10), 12, 8, 9, next, centre},
        {"a previous count the consumer does not hold", {}, timings(1), 11, 9, 9, next, centre},
        {"retaining more than there were", {}, timings(1), 12, 13, 9, next, centre},
        {"a settled count that shrinks", {}, timings(1), 12, 12, 8, next, centre},
        {"more settled tokens than tokens", {}, timings(1), 12, 12, 14, next, centre},
        {"a window before sample 0", {}, timings(1), 12, 12, 9, {-1, 384000}, centre},
        {"a centre before its window", {}, timings(1), 12, 12, 9, {180000, 384000}, centre},
        {"a centre that moves back",
         [centre](Cursor& c) { c.center = centre; },
         {},
         12,
         12,
         9,
         {0, 384000},
         {170000, 384000}},
        {"a centre end that moves back", {}, timings(1), 12, 12, 9, next, {176000, 175000}},
        {"a count that overflows", [](Cursor& c) { c.count = std::numeric_limits<std::int64_t>::max(); },
         timings(1), std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 9,
         next, centre},
        {"an ordinal that overflows",
         [](Cursor& c) { c.ordinal = std::numeric_limits<std::int64_t>::max(); },
         {},
         12,
         12,
         12,
         next,
         centre},
        {"a token ending before it starts",
         {},
         bent([](TokenTiming& t) { t.endTime = t.startTime - 0.01; }),
         12,
         12,
         12,
         next,
         centre},
        {"a token before the stream",
         {},
         bent([](TokenTiming& t) { t.startTime = -0.08; }),
         12,
         12,
         12,
         next,
         centre},
        {"a token time that is not a number",
         {},
         bent([&](TokenTiming& t) { t.endTime = nan; }),
         12,
         12,
         12,
         next,
         centre},
        {"a confidence of 1.5",
         {},
         bent([](TokenTiming& t) { t.confidence = 1.5f; }),
         12,
         12,
         12,
         next,
         centre},
        {"a confidence below 0",
         {},
         bent([](TokenTiming& t) { t.confidence = -0.1f; }),
         12,
         12,
         12,
         next,
         centre},
        {"a confidence that is not a number",
         {},
         bent([](TokenTiming& t) { t.confidence = std::nanf(""); }),
         12,
         12,
         12,
         next,
         centre},
        {"starts that go back",
         {},
         bent([](TokenTiming& t) {
             // 11.0 to 11.5 s is a sound timing by itself; it is refused because the token before
             // it starts at 12.0 s.
             t.startTime = 11.0;
             t.endTime = 11.5;
         }),
         12,
         12,
         12,
         next,
         centre},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cursor = afterFirstWindow();
        if (c.prepare) c.prepare(cursor);
        // Copied after `prepare`, so the comparison at the end sees just what `advance()` did.
        const auto before = cursor;
        try {
            cursor.advance(c.tokens, c.previous, c.retained, c.stable, c.window, c.center, false);
            ADD_FAILURE() << "accepted";
        } catch (const SlidingWindowTokenStreamError& error) {
            // Other exception types are not caught here, so they fail the test too.
            EXPECT_EQ(error, SlidingWindowTokenStreamError::invalidLineage());
        }
        EXPECT_EQ(cursor, before);
    }
}

// The fields are set by hand to states that `finish()` must refuse. The cursor is rebuilt before
// each further change, so that one broken field cannot hide the effect of the next.
TEST(SlidingWindowTokenCursorTest, ATerminalRevisionNeedsASoundRecord) {
    auto cursor = afterFirstWindow();
    cursor.stable = 13;  // more settled than held
    EXPECT_THROW(cursor.finish(), SlidingWindowTokenStreamError);
    cursor = afterFirstWindow();
    // The first window ends at 208000, below this centre's end of 300000.
    cursor.center = {0, 300000};  // a centre reaching past its window
    EXPECT_THROW(cursor.finish(), SlidingWindowTokenStreamError);
    cursor = afterFirstWindow();
    // There is no next ordinal to give to the terminal revision.
    cursor.ordinal = std::numeric_limits<std::int64_t>::max();
    EXPECT_THROW(cursor.finish(), SlidingWindowTokenStreamError);
}

// Errors are equal when their kinds are, which lets tests compare a caught error with a newly made
// one.
TEST(SlidingWindowTokenStreamErrorTest, CasesCompareByKind) {
    using E = SlidingWindowTokenStreamError;
    EXPECT_EQ(E::multipleSubscribers(), E::multipleSubscribers());
    EXPECT_FALSE(E::multipleSubscribers() == E::unavailableJob());
    EXPECT_EQ(E::invalidNativeUpdate().kind(), E::Kind::invalidNativeUpdate);
}

}  // namespace
}  // namespace aurelon
