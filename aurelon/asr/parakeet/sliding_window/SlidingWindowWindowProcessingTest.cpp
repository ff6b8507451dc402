// Window cutting, flushing, merging and failure handling of the sliding-window recogniser, over a
// batch recogniser whose window results are scripted.

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/sliding_window/SlidingWindowManagerTestSupport.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {
namespace {

using testing_windows::DecodedWindow;
using testing_windows::FakeWindowRecognizer;
using Window = FakeWindowRecognizer::Window;
using Strings = std::vector<std::string>;

class SlidingWindowWindowProcessingTest : public testing_windows::SlidingWindowManagerTest {};

// Compares the exact ranges handed to the recogniser. The expected numbers follow from a chunk of
// 176,000 samples with 32,000 of context on each side, so the first regular cut needs 208,000
// samples and the second 384,000.
TEST_F(SlidingWindowWindowProcessingTest, WindowsAreCutOnceTheirRightContextArrivesAndTheRestIsFlushed) {
    struct Case {
        std::int64_t samples;
        std::vector<DecodedWindow> windows;
    };
    // Each window reads start, end, whether it is the last chunk, and the start in whole encoder
    // frames, for example 48,000 / 1,280 = 37.5, cut to 37.
    const Case cases[] = {
        // Shorter than a chunk: one last window from sample 0.
        {100000, {{0, 100000, true, 0}}},
        {192000, {{0, 176000, false, 0}, {0, 192000, true, 0}}},
        {208000, {{0, 208000, false, 0}, {0, 208000, true, 0}}},
        // 80,000 samples after the next centre: one last window reaching back a chunk and a context.
        {256000, {{0, 208000, false, 0}, {48000, 256000, true, 37}}},
        // 190,000 after it: a whole chunk without right context, then 14,000 new samples.
        {366000, {{0, 208000, false, 0}, {144000, 352000, false, 112}, {158000, 366000, true, 123}}},
        {384000, {{0, 208000, false, 0}, {144000, 384000, false, 112}, {176000, 384000, true, 137}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        fake = std::make_shared<FakeWindowRecognizer>();
        auto manager = makeManager();
        manager->startStreaming();
        // 208,000 is not a multiple of the 10,000 fed at a time, so the buffer passes the limit at
        // 210,000; the window must still end at 208,000.
        feed(*manager, 0, c.samples, 10000);
        // The fake has no script here, and the expected text is empty; the windows count as
        // processed all the same.
        EXPECT_EQ(manager->finish(), "");
        EXPECT_EQ(decodedWindows(), c.windows);
        EXPECT_EQ(manager->processedChunks(), static_cast<std::int64_t>(c.windows.size()));
    }
}

// Checks the frame arithmetic alone and then through a whole stream, where the shifted frames come
// back as the next window's previous timestamps.
TEST_F(SlidingWindowWindowProcessingTest, WindowFramesMoveToTheStreamsTimeAxis) {
    struct Case {
        std::vector<int> frames;
        std::int64_t start;
        std::vector<int> global;
    };
    // 1,279 samples are still less than one frame and shift nothing, while 1,280 shift by one. An
    // empty list stays empty whatever the offset.
    const Case cases[] = {
        {{3, 4}, 0, {3, 4}},          {{3, 4}, 1279, {3, 4}}, {{3, 4}, 1280, {4, 5}},
        {{5, 9}, 144000, {117, 121}}, {{}, 144000, {}},       {{0}, 320000, {250}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset(c.frames, c.start), c.global);

    // Through the recogniser: every window's tokens are kept with their stream frames.
    fake->script = {Window{{101}, {5}}, Window{{102, 103}, {5, 9}}, Window{{104}, {6}}};
    auto manager = makeManager();
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming();
    // Gives three windows, starting at 0, 144,000 and 176,000, one for each script entry.
    feed(*manager, 0, 384000);
    EXPECT_EQ(manager->finish(), "w101 w102 w103 w104");
    const auto calls = fake->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].previousTokens, (std::vector<int>{101}));
    EXPECT_EQ(calls[2].previousTokens, (std::vector<int>{101, 102, 103}));
    // The first window starts at 0 and keeps frame 5; the second starts 112 frames in, so its 5
    // and 9 become 117 and 121.
    EXPECT_EQ(calls[2].previousTimestamps, (std::vector<int>{5, 117, 121}));
    // The second window's tokens begin at index 1, after the single token of the first.
    EXPECT_EQ(calls[2].previousWindowTokenStart, 1);
    updates.next();
    updates.next();
    const auto last = updates.next();
    ASSERT_TRUE(last);
    ASSERT_EQ(last->tokenTimings.size(), 1u);
    // Frame 6 of the window at 176,000 (137 frames in), one frame of emission delay.
    EXPECT_NEAR(last->tokenTimings[0].startTime, 142 * 0.08, 1e-9);
    EXPECT_EQ(last->tokenIds, (std::vector<int>{104}));
}

TEST_F(SlidingWindowWindowProcessingTest, TheSampleBufferStaysBoundedOverALongStream) {
    fake->script.assign(40, Window{{7}, {3}});
    auto manager = makeManager();
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming();
    const std::int64_t buffer = 16000;
    // The terms add up to 432,000: a chunk and a left context kept before the next centre, a chunk
    // and a right context awaited after it, and one fed buffer on top.
    const std::int64_t bound = 2 * 176000 + 32000 + 32000 + buffer;
    // Three minutes: sixteen windows of new audio; without trimming the buffer would hold it all.
    feed(*manager, 0, 16000 * 180, buffer);
    // Waiting for an update before each reading ties the check to a window that has been
    // processed.
    for (int window = 0; window < 15; ++window) {
        ASSERT_TRUE(updates.next());
        EXPECT_LE(manager->bufferedSampleCount(), bound);
    }
    manager->finish();
    EXPECT_LE(manager->bufferedSampleCount(), bound);
}

// Runs the same first window of three tokens before each case. The third decode, made by the
// flush, reveals the accumulated lists, because the recogniser receives them as previous tokens
// and timestamps.
TEST_F(SlidingWindowWindowProcessingTest, MergingKeepsEveryIndexInRange) {
    struct Case {
        const char* name;
        Window second;
        std::vector<int> tokens;      // accumulated after the second window
        std::vector<int> timestamps;  // their stream frames
        std::string text;             // confirmed|volatile after the second window
    };
    // The fourth value of a window is the number of earlier tokens it supersedes. The second
    // window starts 112 frames into the stream, so its frame 6 is expected as 118.
    const Case cases[] = {
        {"superseding two of three", Window{{4}, {6}, {}, 2}, {1, 4}, {1, 118}, "w1|w4"},
        {"superseding as many as there are removes nothing",
         Window{{4}, {6}, {}, 3},
         {1, 2, 3, 4},
         {1, 2, 3, 118},
         "w1 w2 w3|w4"},
        {"superseding more than there are removes nothing",
         Window{{4}, {6}, {}, 9},
         {1, 2, 3, 4},
         {1, 2, 3, 118},
         "w1 w2 w3|w4"},
        {"a negative count removes nothing",
         Window{{4}, {6}, {}, -1},
         {1, 2, 3, 4},
         {1, 2, 3, 118},
         "w1 w2 w3|w4"},
        {"missing timestamps are -1",
         Window{{4, 5, 6}, {6}},
         {1, 2, 3, 4, 5, 6},
         {1, 2, 3, 118, -1, -1},
         "w1 w2 w3|w4 w5 w6"},
        // An empty text has the lowest confidence: nothing is confirmed.
        {"an empty window", Window{}, {1, 2, 3}, {1, 2, 3}, "|w1 w2 w3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake = std::make_shared<FakeWindowRecognizer>();
        fake->script = {Window{{1, 2, 3}, {1, 2, 3}}, c.second};
        auto manager = makeManager();
        auto updates = manager->transcriptionUpdates();
        manager->startStreaming();
        feed(*manager, 0, 384000);
        ASSERT_TRUE(updates.next());
        const auto second = updates.next();
        ASSERT_TRUE(second);
        // The confirmed part precedes the bar. In the first case tokens 2 and 3 have left the text
        // as well as the list, which leaves w1 confirmed and w4 volatile.
        EXPECT_EQ(second->confirmedTranscript + "|" + second->volatileTranscript, c.text);
        EXPECT_EQ(second->tokenIds, c.second.tokens);
        manager->finish();
        const auto calls = fake->calls();
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[2].previousTokens, c.tokens);
        EXPECT_EQ(calls[2].previousTimestamps, c.timestamps);
        // Odd counts and missing timestamps are handled as ordinary windows, not as failures.
        EXPECT_EQ(manager->failedWindowCount(), 0);
    }
}

// Follows one failure through its effects: the counter, the decoder reset, the untouched tokens,
// the log and the number of updates.
TEST_F(SlidingWindowWindowProcessingTest, AFailedWindowIsCountedAndTheNextOneDecodedAfresh) {
    fake->script = {Window{{1, 2}, {1, 2}},
                    Window{.error = std::make_exception_ptr(std::runtime_error("boom"))}, Window{{3}, {4}}};
    auto manager = makeManager();
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming();
    // Enough for three regular windows, which end at 208,000, 384,000 and 560,000; the flush adds
    // a fourth.
    feed(*manager, 0, 560000);
    EXPECT_EQ(manager->finish(), "w1 w2 w3");
    EXPECT_EQ(manager->failedWindowCount(), 1);
    const auto calls = fake->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_FALSE(calls[1].stateWasFresh);  // carried from the first window
    EXPECT_TRUE(calls[2].stateWasFresh);   // reset after the failure
    // The failed window left the tokens as they were, and its audio is never decoded again.
    EXPECT_EQ(calls[2].previousTokens, (std::vector<int>{1, 2}));
    // The centre moved on past the failed window to 352,000, and 32,000 samples of left context
    // put the start at 320,000.
    EXPECT_EQ(decodedWindows()[2].start, 320000);
    const Strings expected{
        "Model processing error (window failure #1): Model processing failed: boom",
        "Attempting error recovery for: Model processing failed: boom",
        "Recovering from model processing error - resetting decoder state",
        "Successfully reset decoder state during error recovery",
    };
    const auto all = lines();
    // The search matches the four lines only as one unbroken run, so it also checks their order.
    EXPECT_NE(std::search(all.begin(), all.end(), expected.begin(), expected.end()), all.end());
    EXPECT_TRUE(logged("1 window(s) failed during streaming; transcript may be missing segments"));
    // The failed window published nothing: three updates for four windows.
    int published = 0;
    while (updates.tryNext()) ++published;
    EXPECT_EQ(published, 3);
}

// Contrasts with the failure above: the cancelled window adds no text, yet the error counter stays
// at 0 and the decoder keeps its state.
TEST_F(SlidingWindowWindowProcessingTest, ACancelledDecodeIsNeitherCountedNorRecovered) {
    fake->script = {Window{{1}, {1}},
                    Window{.error = std::make_exception_ptr(platform::dispatch::CancellationError())},
                    Window{{3}, {4}}};
    auto manager = makeManager();
    manager->startStreaming();
    feed(*manager, 0, 560000);
    EXPECT_EQ(manager->finish(), "w1 w3");
    EXPECT_EQ(manager->failedWindowCount(), 0);
    const auto calls = fake->calls();
    ASSERT_GE(calls.size(), 3u);
    // The state carried out of the first window is still in use, since a cancelled decode neither
    // replaces nor resets it.
    EXPECT_FALSE(calls[2].stateWasFresh);
    for (const auto& line : lines())
        EXPECT_EQ(line.find("Attempting error recovery"), std::string::npos) << line;
}

// Two outcomes of finish() are told apart: when no window succeeded it throws the last error, and
// when some did it returns their text with a warning.
TEST_F(SlidingWindowWindowProcessingTest, FinishReportsFailedWindows) {
    const auto boom = std::make_exception_ptr(std::runtime_error("boom"));
    {
        // All three windows of 24 s fail: the last error, not an empty text.
        fake->script.assign(3, Window{.error = boom});
        auto manager = makeManager();
        manager->startStreaming();
        feed(*manager, 0, 384000);
        try {
            manager->finish();
            ADD_FAILURE() << "finished";
        } catch (const SlidingWindowAsrError& error) {
            EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::modelProcessingFailed);
            EXPECT_STREQ(error.what(), "Model processing failed: boom");
        }
        EXPECT_TRUE(
            logged("All 3 window(s) failed to process; throwing last error instead of returning an empty "
                   "transcript"));
        EXPECT_EQ(manager->failedWindowCount(), 3);
    }
    {
        // Two of five fail: the text of the other three and a warning.
        fake = std::make_shared<FakeWindowRecognizer>();
        fake->script = {Window{{1}, {1}}, Window{.error = boom}, Window{{2}, {1}}, Window{.error = boom},
                        Window{{3}, {1}}};
        // Drops the first block's lines, so the checks below cannot be met by them.
        log.clear();
        auto manager = makeManager();
        manager->startStreaming();
        // Four regular windows, the fourth ending at 736,000, and one from the flush match the
        // five script entries.
        feed(*manager, 0, 736000);
        EXPECT_EQ(manager->finish(), "w1 w2 w3");
        EXPECT_EQ(fake->calls().size(), 5u);
        EXPECT_EQ(manager->failedWindowCount(), 2);
        EXPECT_TRUE(logged("2 window(s) failed during streaming; transcript may be missing segments"));
        EXPECT_TRUE(logged("Final transcription: 8 characters"));
    }
}

// Covers two ways to lose the decoder state, a failed recovery and a failed reset(). Both must
// leave the manager able to finish.
TEST_F(SlidingWindowWindowProcessingTest, WithoutADecoderStateWindowsAreSkippedNotFatal) {
    // The state cannot be allocated again after a failure: every later window is skipped.
    fake->script = {Window{.error = std::make_exception_ptr(std::runtime_error("boom"))}, Window{{1}, {1}}};
    auto manager = makeManager();
    manager->startStreaming();
    // Changed after startStreaming(), so the first state is allocated normally and the later
    // attempt fails.
    fake->layers = -1;
    feed(*manager, 0, 384000);
    EXPECT_THROW(manager->finish(), SlidingWindowAsrError);
    // The first of three windows reaches the recogniser; the other two stop at the state check,
    // which accounts for the two log lines counted below.
    EXPECT_EQ(fake->calls().size(), 1u);
    const auto all = lines();
    const auto failed = std::find_if(all.begin(), all.end(), [](const std::string& line) {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        return line.rfind("Failed to allocate decoder state: ", 0) == 0;
    });
    ASSERT_NE(failed, all.end());
    EXPECT_EQ(std::count(all.begin(), all.end(), "Decoder state not initialized"), 2);

    // The same after a reset() that cannot allocate.
    fake = std::make_shared<FakeWindowRecognizer>();
    log.clear();
    auto second = makeManager();
    second->startStreaming();
    fake->layers = -1;
    second->reset();
    feed(*second, 0, 100000);
    // A skipped window is not counted as failed, so finish() returns an empty text here instead of
    // throwing as above.
    EXPECT_EQ(second->finish(), "");
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_TRUE(logged("Decoder state not initialized"));
}

}  // namespace
}  // namespace aurelon
