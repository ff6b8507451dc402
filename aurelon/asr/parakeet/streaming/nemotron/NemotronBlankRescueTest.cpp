#include "aurelon/asr/parakeet/streaming/nemotron/NemotronBlankRescue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualTestSupport.h"

namespace aurelon {
namespace {

using Rescue = NemotronBlankRescue;
using Tracker = NemotronBlankSpanTracker;

constexpr std::size_t kWindow = 1280;
constexpr std::int64_t kTag = 1000, kTag2 = 1001;

TokenTiming at(std::int64_t frame, std::string piece = "\u2581w", int id = 5) {
    const double start = static_cast<double>(frame) * 0.08;
    return TokenTiming(std::move(piece), id, start, start + 0.08, 1.0f);
}

std::vector<std::int64_t> ids(std::span<const std::int64_t> span) {
    return {span.begin(), span.end()};
}

// Windows at levels: 'L' a loud window (every sample 0.5), '.' silence, 'q' quiet but not silent (RMS
// 0.002, under the default threshold), 'N' a window of NaN.
std::vector<float> windows(const std::string& levels) {
    std::vector<float> audio;
    for (std::size_t w = 0; w < levels.size(); ++w) {
        float value = 0;
        if (levels[w] == 'L') value = 0.5f;
        if (levels[w] == 'q') value = 0.002f;
        if (levels[w] == 'N') value = std::numeric_limits<float>::quiet_NaN();
        audio.insert(audio.end(), kWindow, value);
    }
    return audio;
}

struct Recorder {
    std::vector<Tracker::Span> spans;
    Tracker::CloseHandler handler() {
        return [this](Tracker::Span span) { spans.push_back(std::move(span)); };
    }
};

TEST(NemotronBlankRescueSwitches, ParsersFollowTheirTables) {
    const std::vector<std::pair<const char*, bool>> disable = {
        {"1", false}, {"yes", false}, {"true", false}, {"", false},  {" 0", false},  {"off", false},
        {"0", true},  {"NO", true},   {"False", true}, {"no", true}, {nullptr, true}};
    for (const auto& [text, enabled] : disable)
        EXPECT_EQ(Rescue::parseBlankRescueEnabled(text), enabled) << (text ? text : "unset");

    const std::vector<std::pair<const char*, float>> threshold = {
        {"0.01", 0.01f}, {"abc", 0.0025f},   {" 0.01", 0.0025f}, {"0.01 ", 0.0025f},
        {"", 0.0025f},   {nullptr, 0.0025f}, {"0", 0.0f},        {"-1", -1.0f},
        {"1e-2", 0.01f}, {"+0.5", 0.5f},     {"0x1p-2", 0.25f}};
    for (const auto& [text, value] : threshold)
        EXPECT_EQ(Rescue::parseRescueRmsThreshold(text), value) << (text ? text : "unset");
    EXPECT_TRUE(std::isnan(Rescue::parseRescueRmsThreshold("nan")));
}

TEST(NemotronBlankRescueSwitches, TrackingNeedsTheRescueOnAndAPositiveThreshold) {
    struct Case {
        const char* disable;
        const char* threshold;
        bool active;
        float value;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, true, 0.0025f}, {"0", "0.01", true, 0.01f},    {"yes", nullptr, false, 0.0025f},
        {nullptr, "0", false, 0.0f},       {nullptr, "-1", false, -1.0f}, {nullptr, "abc", true, 0.0025f},
    };
    for (const auto& c : cases) {
        nemotrontest::RescueSwitches switches(c.disable, c.threshold);
        EXPECT_EQ(Rescue::spanTrackingActive(), c.active) << (c.threshold ? c.threshold : "unset");
        EXPECT_EQ(Rescue::rescueRmsThreshold(), c.value);
    }
    nemotrontest::RescueSwitches nan(nullptr, "nan");
    EXPECT_FALSE(Rescue::spanTrackingActive());
}

TEST(NemotronBlankRescueLexical, LettersMarksAndNumbersOfAnyScriptAreLexical) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},       {"\u2581", false}, {",", false},     {"\u2581?!", false},
        {"\u3002", false}, {"7", true},       {"x", true},      {"\u2581\u0416", true},
        {"\u4E2D", true},  {"\u0663", true},  {"\u0301", true}, {"\u2581'", false},
    };
    for (const auto& [text, lexical] : cases)
        EXPECT_EQ(Rescue::containsLexicalContent(text), lexical) << text;
}

TEST(NemotronBlankRescueLexical, TheIntervalReachesOneFrameBeforeAndFiveAfterTheSpan) {
    // A span from frame 10 to frame 12: lexical tokens from 9 x 0.08 to 17 x 0.08 count.
    const std::vector<std::pair<TokenTiming, bool>> cases = {
        {at(9), true},
        {at(17), true},
        {at(8), false},
        {at(18), false},
        {at(11), true},
        {at(11, ","), false},
        {at(11, "\u2581"), false},
        {at(11, ""), false},
    };
    for (const auto& [timing, lexical] : cases) {
        const std::vector<TokenTiming> timings{at(2), timing, at(30)};
        EXPECT_EQ(Rescue::spanEmittedLexicalToken(timings, 10, 12), lexical)
            << timing.token << " at " << timing.startTime;
    }
    EXPECT_FALSE(Rescue::spanEmittedLexicalToken({}, 10, 12));
}

TEST(NemotronBlankRescuePublication, TokensARescueCouldLandInFrontOfAreHeldBack) {
    using Span = Rescue::OpenSpan;
    struct Case {
        std::string name;
        std::vector<std::int64_t> ids;
        std::vector<TokenTiming> timings;
        std::optional<Span> span;
        std::int64_t next;
        std::vector<std::int64_t> shown;
    };
    const std::vector<Case> cases = {
        // Cursor 10 with two quiet windows pending: the cut is frame 8.
        {"pre-roll cut", {1, 2, 3}, {at(7), at(8), at(9)}, std::nullopt, 8, {1, 2}},
        {"nothing after the cut", {1, 2}, {at(3), at(8)}, std::nullopt, 10, {1, 2}},
        {"negative cut", {1}, {at(0)}, std::nullopt, -3, {1}},
        {"nothing before the cut", {1}, {at(1)}, std::nullopt, 0, {}},
        // Open span from 12 with 3 pre-roll frames: tokens after 9 x 0.08 wait...
        {"open span", {1, 2, 3}, {at(9), at(10), at(12, "!")}, Span{12, 14, 3, false}, 50, {1}},
        // ... until a lexical token lands in its interval.
        {"open span with a word",
         {1, 2, 3, 4},
         {at(9), at(10), at(12, "!"), at(13)},
         Span{12, 14, 3, false},
         50,
         {1, 2, 3, 4}},
        {"overflowed span", {1, 2}, {at(9), at(40)}, Span{12, 400, 3, true}, 50, {1, 2}},
        // Tags have no timing: one right after the last shown token is shown, one before the next
        // held token too, and a leading tag always.
        {"tags",
         {kTag, 1, kTag2, 2, kTag, 3},
         {at(7), at(8), at(9)},
         std::nullopt,
         8,
         {kTag, 1, kTag2, 2, kTag}},
        {"only a tag", {kTag}, {}, std::nullopt, 0, {kTag}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(Rescue::partialPublicationTokenIds(c.ids, c.timings, {kTag, kTag2}, c.span, c.next)),
                  c.shown)
            << c.name;
}

TEST(NemotronBlankRescueMerge, RescuedTokensGoInFrontOfTheFirstLaterLiveToken) {
    struct Case {
        std::string name;
        std::vector<std::int64_t> ids;
        std::vector<TokenTiming> timings;
        std::vector<TokenTiming> rescued;
        std::int64_t spanStart;
        std::vector<std::int64_t> mergedIds;
        std::vector<double> mergedStarts;
    };
    const auto id = [](std::int64_t frame) {
        return TokenTiming("\u2581r", 77, frame * 0.08, frame * 0.08 + 0.08, 1);
    };
    const std::vector<Case> cases = {
        {"between",
         {kTag, 1, 2, kTag2, 3},
         {at(0), at(25), at(30)},
         {id(15), id(16)},
         12,
         {kTag, 1, 77, 77, 2, kTag2, 3},
         {0, 15 * 0.08, 16 * 0.08, 25 * 0.08, 30 * 0.08}},
        // A live token starting exactly at the first rescued one stays in front, with its tag.
        {"same start",
         {1, kTag2, 2},
         {at(15), at(20)},
         {id(15)},
         12,
         {1, kTag2, 77, 2},
         {15 * 0.08, 15 * 0.08, 20 * 0.08}},
        {"after everything", {1}, {at(3)}, {id(15)}, 12, {1, 77}, {3 * 0.08, 15 * 0.08}},
        {"empty live lists", {}, {}, {id(15)}, 12, {77}, {15 * 0.08}},
        {"before everything", {1}, {at(20)}, {id(15)}, 12, {77, 1}, {15 * 0.08, 20 * 0.08}},
    };
    for (const auto& c : cases) {
        auto ids = c.ids;
        auto timings = c.timings;
        std::vector<std::int64_t> rescuedIds(c.rescued.size(), 77);
        Rescue::mergeRescuedTokens(ids, timings, {kTag, kTag2}, rescuedIds, c.rescued, c.spanStart);
        EXPECT_EQ(ids, c.mergedIds) << c.name;
        std::vector<double> starts;
        for (const auto& timing : timings) starts.push_back(timing.startTime);
        EXPECT_EQ(starts, c.mergedStarts) << c.name;
    }
}

TEST(NemotronBlankSpanTrackerTest, SpansOpenOnALoudWindowAndCloseOnTheSecondQuietOne) {
    const float threshold = 0.0025f;
    {
        // Loud, quiet, quiet: a span of one loud window (the caller drops it).
        Tracker tracker;
        Recorder closed;
        tracker.updateRescueSpans(windows("L.."), threshold, closed.handler());
        ASSERT_EQ(closed.spans.size(), 1u);
        EXPECT_EQ(closed.spans[0].speechWindows, 1);
        EXPECT_EQ(closed.spans[0].preRollFrames, 0);
        EXPECT_EQ(closed.spans[0].audio.size(), 3 * kWindow);
        EXPECT_FALSE(tracker.rescueSpanOpen());
    }
    {
        // Three quiet, loud, loud, quiet, quiet: start 3 after 3 pre-roll frames, 8,960 samples; a
        // rescue of it covers frames 0 to 4.
        Tracker tracker;
        Recorder closed;
        tracker.updateRescueSpans(windows("q..LL.."), threshold, closed.handler());
        ASSERT_EQ(closed.spans.size(), 1u);
        const auto& span = closed.spans[0];
        EXPECT_EQ(span.startFrame, 3);
        EXPECT_EQ(span.lastSpeechFrame, 4);
        EXPECT_EQ(span.speechWindows, 2);
        EXPECT_EQ(span.preRollFrames, 3);
        EXPECT_EQ(span.audio.size(), 8960u);
        EXPECT_EQ(span.audio.front(), 0.002f);  // the pre-roll begins with the first quiet window
        EXPECT_EQ(span.startFrame - span.preRollFrames, 0);
        EXPECT_EQ(span.lastSpeechFrame + 1, 5);
        EXPECT_EQ(tracker.rescueFrameCursor(), 7);
        // The closing window does not become pre-roll of the next span.
        EXPECT_EQ(tracker.rescuePreRollTailSamples(), 0u);
    }
    {
        // More than three quiet windows: the last three are the pre-roll. One quiet window inside a
        // span does not close it; a NaN window is loud.
        Tracker tracker;
        Recorder closed;
        tracker.updateRescueSpans(windows("q....L.N.."), threshold, closed.handler());
        ASSERT_EQ(closed.spans.size(), 1u);
        EXPECT_EQ(closed.spans[0].startFrame, 5);
        EXPECT_EQ(closed.spans[0].preRollFrames, 3);
        EXPECT_EQ(closed.spans[0].audio.front(), 0.0f);
        EXPECT_EQ(closed.spans[0].lastSpeechFrame, 7);
        EXPECT_EQ(closed.spans[0].speechWindows, 2);
    }
}

TEST(NemotronBlankSpanTrackerTest, ChunksMoveTheCursorByTheirWholeWindows) {
    Tracker tracker;
    Recorder closed;
    // 3,000 samples are two windows (the last 440 samples are ignored); 1,000 samples are none.
    auto chunk = windows("..");
    chunk.resize(3000, 0.5f);
    tracker.updateRescueSpans(chunk, 0.0025f, closed.handler());
    EXPECT_EQ(tracker.rescueFrameCursor(), 2);
    EXPECT_FALSE(tracker.rescueSpanOpen());
    tracker.updateRescueSpans(std::vector<float>(1000, 0.5f), 0.0025f, closed.handler());
    EXPECT_EQ(tracker.rescueFrameCursor(), 2);
    EXPECT_FALSE(tracker.rescueSpanOpen());
    // Two quiet windows pending in front of cursor 2: the next span would start at frame 0.
    EXPECT_EQ(tracker.nextSpanStartFrame(), 0);

    // A span carried over a chunk boundary; the open span is what publication sees.
    tracker.updateRescueSpans(windows(".LL"), 0.0025f, closed.handler());
    ASSERT_TRUE(tracker.openSpan());
    EXPECT_EQ(tracker.openSpan()->startFrame, 3);
    EXPECT_EQ(tracker.openSpan()->lastSpeechFrame, 4);
    EXPECT_EQ(tracker.openSpan()->preRollFrames, 3);
    tracker.updateRescueSpans(windows("L.L.."), 0.0025f, closed.handler());
    ASSERT_EQ(closed.spans.size(), 1u);
    EXPECT_EQ(closed.spans[0].lastSpeechFrame, 7);
    EXPECT_EQ(closed.spans[0].speechWindows, 4);
    EXPECT_EQ(closed.spans[0].audio.size(), 10 * kWindow);
    EXPECT_EQ(tracker.rescueFrameCursor(), 10);

    // closeOpenSpan hands over an open span and nothing when there is none.
    tracker.updateRescueSpans(windows("L"), 0.0025f, closed.handler());
    tracker.closeOpenSpan(closed.handler());
    tracker.closeOpenSpan(closed.handler());
    ASSERT_EQ(closed.spans.size(), 2u);
    EXPECT_EQ(closed.spans[1].startFrame, 10);
    EXPECT_EQ(closed.spans[1].speechWindows, 1);
}

TEST(NemotronBlankSpanTrackerTest, MemoryIsBoundedWhateverTheStream) {
    Tracker tracker;
    Recorder closed;
    // Long silence: the pre-roll never passes three windows.
    tracker.updateRescueSpans(std::vector<float>(100 * kWindow, 0.0f), 0.0025f, closed.handler());
    EXPECT_EQ(tracker.rescuePreRollTailSamples(), 3 * kWindow);
    // A span keeps 240,000 samples at most, then none: 3 pre-roll + 184 loud windows fit, one more
    // does not.
    tracker.updateRescueSpans(windows(std::string(184, 'L')), 0.0025f, closed.handler());
    EXPECT_EQ(tracker.rescueSpanAudioSamples(), 187 * kWindow);
    ASSERT_TRUE(tracker.openSpan());
    EXPECT_FALSE(tracker.openSpan()->overflowed);
    tracker.updateRescueSpans(windows("L"), 0.0025f, closed.handler());
    EXPECT_EQ(tracker.rescueSpanAudioSamples(), 0u);
    EXPECT_TRUE(tracker.openSpan()->overflowed);
    // Ten minutes of loud audio later the span still holds nothing, while its frames go on.
    const std::vector<float> minute(60 * 16000, 0.5f);
    for (int m = 0; m < 10; ++m) tracker.updateRescueSpans(minute, 0.0025f, closed.handler());
    EXPECT_EQ(tracker.rescueSpanAudioSamples(), 0u);
    EXPECT_EQ(tracker.rescueSpanSpeechWindows(), 185 + 10 * 750);
    tracker.updateRescueSpans(windows(".."), 0.0025f, closed.handler());
    ASSERT_EQ(closed.spans.size(), 1u);
    EXPECT_TRUE(closed.spans[0].overflowed);
    EXPECT_TRUE(closed.spans[0].audio.empty());
    EXPECT_EQ(tracker.rescuePreRollTailSamples(), 0u);
}

TEST(NemotronBlankSpanTrackerTest, AFailingCloseEndsTheChunkWithTheSpanGone) {
    Tracker tracker;
    int closes = 0;
    const auto failing = [&](Tracker::Span) {
        ++closes;
        throw std::runtime_error("rescue failed");
    };
    // The first span closes at window 3 and fails; windows 4 to 7 are not examined.
    EXPECT_THROW(tracker.updateRescueSpans(windows("LL..LL.."), 0.0025f, failing), std::runtime_error);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(tracker.rescueFrameCursor(), 8);
    EXPECT_FALSE(tracker.rescueSpanOpen());
    EXPECT_EQ(tracker.rescuePreRollTailSamples(), 0u);
}

}  // namespace
}  // namespace aurelon
