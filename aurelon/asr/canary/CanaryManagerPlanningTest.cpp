// The recogniser's pure steps: window plans, seam merges, segment packing and detokenising.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "aurelon/asr/canary/CanaryManager.h"
#include "aurelon/asr/parakeet/streaming/Tokenizer.h"
#include "aurelon/vad/VadTypes.h"

namespace aurelon {
namespace {

using Range = CanaryManager::SampleRange;
using Ranges = std::vector<Range>;
using Tokens = std::vector<std::int64_t>;

// Half-open: iota(100, 133) is the 33 ids 100 to 132, and nothing comes out when from is not below
// to. The seam rows use it as filler whose ids occur on one side only, so it cannot match by
// accident.
Tokens iota(std::int64_t from, std::int64_t to) {
    Tokens tokens;
    for (std::int64_t t = from; t < to; ++t) tokens.push_back(t);
    return tokens;
}

// Joins the parts in the order given, so a row can place a shared run at an exact distance from
// the end or start of a stream.
Tokens concat(std::initializer_list<Tokens> parts) {
    Tokens all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(CanaryManagerPlanningTest, LongAudioIsCutIntoWindowsTwelveSecondsApart) {
    struct Case {
        std::int64_t samples;
        Ranges windows;
    };
    // At 16 kHz a window is 240000 samples and the step 192000, so neighbours share 48000. Rows
    // sit on both sides of a limit: 432000 = 192000 + 240000 still fits two windows, and one more
    // sample needs a third, starting at 2 * 192000. That third window holds 48001 samples, the
    // overlap plus the one new sample. No samples still give one window, an empty one, not an
    // empty plan.
    const Case cases[] = {
        {0, {{0, 0}}},
        {16000, {{0, 16000}}},
        {240000, {{0, 240000}}},
        {240001, {{0, 240000}, {192000, 240001}}},
        {300000, {{0, 240000}, {192000, 300000}}},
        {432000, {{0, 240000}, {192000, 432000}}},
        {432001, {{0, 240000}, {192000, 432000}, {384000, 432001}}},
        {624001, {{0, 240000}, {192000, 432000}, {384000, 624000}, {576000, 624001}}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message; the EXPECT checks do not stop the loop, so the
        // remaining rows still run.
        SCOPED_TRACE(c.samples);
        const auto windows = CanaryManager::windowRanges(c.samples);
        EXPECT_EQ(windows, c.windows);
        // 1 + ceil((n - 240000) / 192000) windows beyond one window's length.
        if (c.samples > 240000) {
            // Adding 191999 before the integer division rounds up: 432000 gives 1 + 383999 /
            // 192000 = 2, 432001 gives 1 + 384000 / 192000 = 3. The cast keeps the comparison
            // between signed values.
            EXPECT_EQ(static_cast<std::int64_t>(windows.size()), 1 + (c.samples - 240000 + 191999) / 192000);
        }
    }
}

TEST(CanaryManagerPlanningTest, TokenStreamsJoinOnTheLongestSharedRun) {
    struct Case {
        const char* name;
        Tokens prefix, suffix;
        // Rows are filled by position and `merged` comes after these defaults, so each row has to
        // spell out both numbers. The rows hold literals, so changing seamWindowTokens or
        // seamMinMatch does not change what is tested here.
        int windowTokens = 32, minMatch = 4;
        Tokens merged;
    };
    // The run's place in the suffix decides what is dropped. In "the longest run wins" the
    // five-token run ends just before 11, so 0 goes too and only 11 is appended. In "earliest in
    // the tail" choosing 5 6 7 8 would have appended 9 1 2 3 4 10 instead of 10. In "the edge of
    // both windows" 4 + 28 = 32 tokens put the run at the very start of the tail and the very end
    // of the head; the 6 behind it is outside the search but is still appended.
    const Case cases[] = {
        {"a run of four", {1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, 32, 4, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"a run of three is too short",
         {1, 2, 3, 4, 5, 6},
         {4, 5, 6, 9},
         32,
         4,
         {1, 2, 3, 4, 5, 6, 4, 5, 6, 9}},
        {"the prefix keeps what follows the run",
         {1, 2, 3, 4, 5, 6, 7},
         {3, 4, 5, 6, 8, 9},
         32,
         4,
         {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"empty prefix", {}, {7, 8}, 32, 4, {7, 8}},
        {"empty suffix", {7, 8}, {}, 32, 4, {7, 8}},
        {"whole suffix inside the prefix", {1, 2, 3, 4, 5, 6}, {2, 3, 4, 5}, 32, 4, {1, 2, 3, 4, 5, 6}},
        // 5 6 7 8 and 1 2 3 4 5 are shared: the longer one wins wherever it lies.
        {"the longest run wins",
         {1, 2, 3, 4, 5, 9, 5, 6, 7, 8},
         {5, 6, 7, 8, 0, 1, 2, 3, 4, 5, 11},
         32,
         4,
         {1, 2, 3, 4, 5, 9, 5, 6, 7, 8, 11}},
        // Two runs of four: the one ending earlier in the tail wins.
        {"equal runs: earliest in the tail",
         {1, 2, 3, 4, 0, 5, 6, 7, 8},
         {5, 6, 7, 8, 9, 1, 2, 3, 4, 10},
         32,
         4,
         {1, 2, 3, 4, 0, 5, 6, 7, 8, 10}},
        // One tail run found twice in the head: the earlier place in the head wins.
        {"equal runs: earliest in the head",
         {0, 1, 2, 3, 4},
         {1, 2, 3, 4, 9, 1, 2, 3, 4, 10},
         32,
         4,
         {0, 1, 2, 3, 4, 9, 1, 2, 3, 4, 10}},
        // The shared run lies 33 tokens back in the prefix: beyond the tail searched.
        {"a run beyond the last 32 prefix tokens",
         concat({{1, 2, 3, 4, 5}, iota(100, 133)}),
         {1, 2, 3, 4, 5, 6},
         32,
         4,
         concat({{1, 2, 3, 4, 5}, iota(100, 133), {1, 2, 3, 4, 5, 6}})},
        // ... and 33 tokens into the suffix: beyond the head searched.
        {"a run beyond the first 32 suffix tokens",
         {1, 2, 3, 4, 5},
         concat({iota(100, 133), {1, 2, 3, 4, 5, 6}}),
         32,
         4,
         concat({{1, 2, 3, 4, 5}, iota(100, 133), {1, 2, 3, 4, 5, 6}})},
        // The same run just inside both ends is found.
        {"a run at the edge of both windows", concat({{1, 2, 3, 4}, iota(100, 128)}),
         concat({iota(200, 228), {1, 2, 3, 4, 6}}), 32, 4, concat({{1, 2, 3, 4}, iota(100, 128), {6}})},
        {"a smaller minimum", {1, 2, 3}, {2, 3, 9}, 32, 2, {1, 2, 3, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CanaryManager::mergeTokenStreams(c.prefix, c.suffix, c.windowTokens, c.minMatch), c.merged);
    }
}

TEST(CanaryManagerPlanningTest, SegmentsArePackedIntoSpansOfAtMostAWindow) {
    struct Case {
        const char* name;
        Ranges ranges;
        Ranges spans;
    };
    // A span is measured from its start to the end of the range being added, pauses included:
    // 260000 - 0 exceeds 240000, so the third range of the first row opens a new span. Merging
    // comes before the limit: {0, 200000} and {100000, 250000} become one range of 250000 samples,
    // which is kept whole although it is longer than a window.
    const Case cases[] = {
        {"a pause beyond the window starts a span",
         {{0, 16000}, {32000, 48000}, {250000, 260000}},
         {{0, 48000}, {250000, 260000}}},
        {"an empty range alone", {{100, 100}}, {}},
        {"nothing", {}, {}},
        {"exactly a window", {{0, 1000}, {239000, 240000}}, {{0, 240000}}},
        {"one sample more", {{0, 1000}, {239000, 240001}}, {{0, 1000}, {239000, 240001}}},
        {"a long range is its own span",
         {{0, 1000}, {2000, 300000}, {300500, 301000}},
         {{0, 1000}, {2000, 300000}, {300500, 301000}}},
        {"empty and reversed ranges are skipped",
         {{5000, 4000}, {0, 100}, {200, 200}, {300, 400}},
         {{0, 400}}},
        // Out of order: sorted first, so no span ends before it starts.
        {"out of order", {{50000, 60000}, {0, 10000}, {300000, 310000}}, {{0, 60000}, {300000, 310000}}},
        // Overlapping: merged, so the span keeps the furthest end.
        {"overlapping", {{0, 50000}, {10000, 20000}, {40000, 70000}}, {{0, 70000}}},
        {"overlap across the window", {{0, 200000}, {100000, 250000}}, {{0, 250000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto spans = CanaryManager::packSegments(c.ranges, 240000);
        EXPECT_EQ(spans, c.spans);
        for (const auto& span : spans) EXPECT_LT(span.start, span.end);
    }
}

TEST(CanaryManagerPlanningTest, SegmentTimesBecomeRangesInsideTheAudio) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<VadSegment> segments;
        std::int64_t samples;
        Ranges ranges;
    };
    // Seconds times 16000: 0.0001249 s is 1.9984 samples and becomes 1, where rounding would give
    // 2. 1.0 and 1.00001 both become 16000, so that segment is empty although its times differ. An
    // infinite end drops the segment instead of meaning the end of the audio. 1e300 is finite but
    // far outside std::int64_t, and C++ leaves such a conversion undefined, so the limits have to
    // apply before it.
    const Case cases[] = {
        {"two segments", {{0.5, 1.0}, {2.0, 2.5}}, 48000, {{8000, 16000}, {32000, 40000}}},
        {"cut towards zero", {{0.00006, 0.0001249}}, 48000, {{0, 1}}},
        {"order kept", {{2.0, 2.5}, {0.5, 1.0}}, 48000, {{32000, 40000}, {8000, 16000}}},
        {"past the end dropped", {{0.5, 1.0}, {3.5, 4.0}}, 48000, {{8000, 16000}}},
        {"end limited to the audio", {{2.5, 9.0}}, 48000, {{40000, 48000}}},
        {"start before the audio", {{-1.0, 0.25}}, 48000, {{0, 4000}}},
        {"empty and reversed dropped", {{1.0, 1.0}, {2.0, 1.5}, {1.0, 1.00001}}, 48000, {}},
        {"not finite dropped",
         {{std::nan(""), 1.0}, {0.5, inf}, {-inf, 1.0}, {0.25, 0.5}},
         48000,
         {{4000, 8000}}},
        {"beyond any integer", {{1e300, 2e300}, {-1e300, 1e300}}, 48000, {{0, 48000}}},
        {"no audio", {{0.0, 1.0}}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CanaryManager::speechRanges(c.segments, c.samples), c.ranges);
    }
    // Together: one span from the first segment's start to the second's end.
    EXPECT_EQ(
        CanaryManager::packSegments(CanaryManager::speechRanges({{0.5, 1.0}, {2.0, 2.5}}, 48000), 240000),
        (Ranges{{8000, 40000}}));
}

TEST(CanaryManagerPlanningTest, DetokenisingDropsWordMarksAndSpecialTokens) {
    // The word mark, written as bytes so the test does not depend on the source file's encoding.
    const std::string W = "\xE2\x96\x81";
    // Id 99 is left out on purpose: a row uses it to show that an unknown id adds no text. Pieces
    // 9 and 10 are the two halves of a special token, and 12 is one with nothing between its bars.
    const Tokenizer tokenizer(Tokenizer::Vocabulary{{1, W + "Hello"},
                                                    {2, W + "world"},
                                                    {3, "<|endoftext|>"},
                                                    {4, "<|en|>"},
                                                    {5, "!"},
                                                    {6, W},
                                                    {7, "<|a|b|>"},
                                                    {8, "\t"},
                                                    {9, "<|"},
                                                    {10, "|>"},
                                                    {11, "\n"},
                                                    {12, "<||>"}});
    struct Case {
        Tokens ids;
        std::string text;
    };
    // The order of steps matters: pieces are joined before special tokens are removed, or 9 5 10
    // would leave "<|!|>". Trimming follows removal: in 6 4 6 1 the spaces after "<|en|>" reach
    // the start only once it is gone. Inner spaces are not collapsed, so 1 6 4 6 2 keeps three:
    // two lone marks and the one of "world". A newline is not trimmed.
    const Case cases[] = {
        {{1, 2, 4}, "Hello world"},
        {{4, 1, 2, 5, 3}, "Hello world!"},
        {{1, 99, 2}, "Hello world"},
        {{6, 6, 6}, ""},
        {{}, ""},
        {{3, 4}, ""},
        {{6, 4, 6, 1}, "Hello"},
        {{1, 6, 4, 6, 2}, "Hello   world"},
        // "|" inside: not one special token, the text between the bars stays.
        {{1, 7}, "Hello<|a|b|>"},
        // A special token spelled across pieces is still one.
        {{1, 9, 5, 10}, "Hello"},
        {{12, 8, 1, 8}, "Hello"},
        {{1, 11}, "Hello\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CanaryManager::detokenize(tokenizer, c.ids), c.text);
    }
}

}  // namespace
}  // namespace aurelon
