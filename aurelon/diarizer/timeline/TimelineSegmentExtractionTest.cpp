/*
 * Runs small probability blocks through a DiarizerTimeline and compares the reported segments with
 * hand-computed ones. Most rules sit in one table, whose rows each get a fresh timeline and a
 * single addPredictions call. Two further tests make several calls on one timeline, because there
 * the result depends on the state kept between finalized blocks. The expected values follow from
 * updateSegments: ends are exclusive, and an activity is the mean over active frames, without
 * padding or bridged gaps.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/diarizer/timeline/DiarizerTimeline.h"

namespace aurelon {
namespace {

// One expected segment as the half-open frame range [start, end). The start may be negative, since
// onset padding is not clamped at frame 0.
struct Expected {
    std::int64_t slot, start, end;
    float activity;
};

void expectSegments(const std::vector<DiarizerSegment>& actual, const std::vector<Expected>& expected,
                    bool finalized) {
    // The size check has to be fatal: the loop below indexes `actual` by the expected count. It
    // leaves this helper only, so the calling test goes on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].speakerIndex, expected[i].slot);
        EXPECT_EQ(actual[i].startFrame, expected[i].start);
        EXPECT_EQ(actual[i].endFrame, expected[i].end);
        // A mean of float sums is not exact: 0.7 + 0.8 + 0.6 + 0.6 over 4 need not be the float
        // nearest 0.675, hence the tolerance.
        EXPECT_NEAR(actual[i].activity, expected[i].activity, 1e-6f);
        EXPECT_EQ(actual[i].isFinalized, finalized);
        // No configuration in these tests sets a frame duration, so each segment must carry the
        // default one.
        EXPECT_EQ(actual[i].frameDurationSeconds(), 0.08f);
    }
}

// Every segment the update reports lands on its slot's speaker, in the same order.
void expectSpeakersHold(const DiarizerTimeline& timeline, const DiarizerTimelineUpdate& update) {
    // Compares everything a speaker holds with one single update, so it fits only the first update
    // of a fresh timeline; after more updates the speaker would also hold earlier finalized
    // segments.
    for (const auto& [slot, speaker] : timeline.speakers()) {
        std::vector<DiarizerSegment> finalized, tentative;
        // Filtering keeps the update's order, so the comparison below also checks the order in
        // which segments were appended.
        for (const auto& s : update.finalizedSegments)
            if (s.speakerIndex == slot) finalized.push_back(s);
        for (const auto& s : update.tentativeSegments)
            if (s.speakerIndex == slot) tentative.push_back(s);
        EXPECT_EQ(speaker->finalizedSegments(), finalized);
        EXPECT_EQ(speaker->tentativeSegments(), tentative);
        EXPECT_EQ(speaker->index(), slot);
    }
}

// Every ordered comparison with NaN is false. It therefore fails `> onset` and cannot start a run,
// and fails `>= offset` and so ends an open one.
constexpr float nan = NAN;
// The worked example: one speaker, thresholds 0.5 and 0.5, no padding or minimum durations.
const std::vector<float> example = {0.1f, 0.7f, 0.8f, 0.4f, 0.6f, 0.6f, 0.2f, 0.2f, 0.2f, 0.9f};

// The first `count` frames of the example; `count` must not exceed its 10 frames. Cutting at 7, 8
// or 9 moves the block end, and with it the limit that decides whether a pending segment is final.
std::vector<float> firstFrames(std::size_t count) {
    return {example.begin(), example.begin() + count};
}

TEST(TimelineSegmentExtractionTest, CutsSegmentsAsTheRulesSay) {
    // `finalized` and `tentative` hold frame after frame with one value per speaker slot in each,
    // so with two speakers the value of slot 1 in frame 3 is at index 7. Tentative frames are
    // numbered on from the last finalized one.
    struct Case {
        std::string name;
        DiarizerTimelineConfig config;
        std::vector<float> finalized;
        std::vector<float> tentative;
        std::vector<Expected> finalizedSegments;
        std::vector<Expected> tentativeSegments;
    };
    // Config fields a row leaves out keep their defaults. The finalize limit is block end -
    // minFramesOff - padding, and a pending segment is final only when its end lies strictly
    // before it. With minFramesOff 2 the segment ending at 6 meets limits 5, 6 and 7 after 7, 8
    // and 9 frames, so only the last finalizes it. In the bridged rows with minFramesOn 2, the run
    // opened at frame 5 needs an end of at least 7: a block ending at 6 reports just [1, 4), one
    // ending at 7 reports [1, 7) with 3.6 / 5 = 0.72.
    const Case cases[] = {
        {"worked example: the open run is reported tentative",
         {},
         example,
         {},
         {{0, 1, 3, 0.75f}, {0, 4, 6, 0.6f}},
         {{0, 9, 10, 0.9f}}},
        {"a gap of two frames is bridged and closes at the next onset",
         {.minFramesOff = 2},
         example,
         {},
         {{0, 1, 6, 0.675f}},
         {{0, 9, 10, 0.9f}}},
        {"a pending segment at the finalize limit stays pending",
         {.minFramesOff = 2},
         firstFrames(7),
         {},
         {},
         {{0, 1, 6, 0.675f}}},
        {"still pending one frame later", {.minFramesOff = 2}, firstFrames(8), {}, {}, {{0, 1, 6, 0.675f}}},
        {"final once its end lies before the limit",
         {.minFramesOff = 2},
         firstFrames(9),
         {},
         {{0, 1, 6, 0.675f}},
         {}},
        {"onset needs more than the threshold, offset less",
         {.offsetThreshold = 0.3f},
         {0.5f, 0.6f, 0.3f, 0.29f, 0.1f},
         {},
         {{0, 1, 3, 0.45f}},
         {}},
        {"padding reaches before frame 0 and past the offset",
         {.onsetPadFrames = 2, .offsetPadFrames = 3},
         {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.1f,
          0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
         {},
         {{0, -2, 13, 0.9f}},
         {}},
        {"a one-frame run is shorter than the minimum",
         {.minFramesOn = 2},
         {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f},
         {},
         {},
         {}},
        {"a two-frame run meets the minimum",
         {.minFramesOn = 2},
         {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f, 0.8f, 0.1f, 0.1f, 0.1f},
         {},
         {{0, 5, 7, 0.85f}},
         {}},
        {"a discarded run bridged onto a pending segment leaves it as it was",
         {.minFramesOn = 2, .minFramesOff = 3},
         {0.1f, 0.6f, 0.6f, 0.6f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f},
         {},
         {{0, 1, 4, 0.6f}},
         {}},
        {"an open run too short after a bridge reports only the closed part",
         {.minFramesOn = 2, .minFramesOff = 3},
         {0.1f, 0.6f, 0.6f, 0.6f, 0.1f, 0.9f},
         {},
         {},
         {{0, 1, 4, 0.6f}}},
        {"an open run long enough after a bridge reports the whole segment",
         {.minFramesOn = 2, .minFramesOff = 3},
         {0.1f, 0.6f, 0.6f, 0.6f, 0.1f, 0.9f},
         {0.9f},
         {},
         {{0, 1, 7, 0.72f}}},
        {"an open run too short for the minimum is not reported",
         {.minFramesOn = 3},
         {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f, 0.9f},
         {},
         {},
         {}},
        {"logit activity of probabilities 0.5 is 0",
         {.onsetThreshold = 0.4f, .offsetThreshold = 0.4f, .activityType = DiarizerActivityType::logits},
         {0.1f, 0.5f, 0.5f, 0.5f, 0.1f},
         {},
         {{0, 1, 4, 0.0f}},
         {}},
        {"not a number never starts a run and ends an open one",
         {},
         {nan, 0.9f, 0.9f, nan, 0.9f, 0.1f, 0.1f},
         {},
         {{0, 1, 3, 0.9f}, {0, 4, 5, 0.9f}},
         {}},
        {"segments are grouped by slot, not by time",
         {.numSpeakers = 2},
         {0.1f, 0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f,
          0.1f, 0.1f, 0.7f, 0.1f, 0.7f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
         {},
         {{0, 6, 8, 0.7f}, {1, 1, 3, 0.9f}},
         {}},
        {"a run inside the tentative block is tentative",
         {},
         {0.1f, 0.1f, 0.1f, 0.1f},
         {0.9f, 0.7f, 0.1f, 0.1f},
         {},
         {{0, 4, 6, 0.8f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiarizerTimeline timeline(c.config);
        // Both blocks go in with one call. Even when the tentative block is empty, the segments
        // still open or pending after the finalized one are reported as tentative.
        const auto update = timeline.addPredictions(c.finalized, c.tentative);
        expectSegments(update.finalizedSegments, c.finalizedSegments, true);
        expectSegments(update.tentativeSegments, c.tentativeSegments, false);
        expectSpeakersHold(timeline, update);
    }
}

// With minFramesOff 100 the limit after nine frames is 9 - 100 = -91, so the segment ending at 6
// cannot be final yet.
TEST(TimelineSegmentExtractionTest, EmptyFinalizedBlocksCloseNothing) {
    DiarizerTimeline timeline(DiarizerTimelineConfig{.minFramesOff = 100});
    // [1, 6) stays pending: bridging may still extend it.
    for (int i = 0; i < 3; ++i) {
        // The first pass feeds nine frames, the other two feed none. The pending segment has to be
        // reported again each time, since tentative segments are worked out anew from the kept
        // state.
        const auto update = timeline.addPredictions(i == 0 ? firstFrames(9) : std::vector<float>{}, {});
        expectSegments(update.finalizedSegments, {}, true);
        expectSegments(update.tentativeSegments, {{0, 1, 6, 0.675f}}, false);
    }
    // The next onset bridges onto it, and the open run is reported with it.
    const auto update = timeline.addPredictions({0.9f}, {});
    // The onset is at frame 9 and 6 + 100 >= 9, so the run joins the pending segment. The mean is
    // (2.7 + 0.9) / 5 = 0.72; the gap frames 6 to 8 count neither in the sum nor in the number.
    expectSegments(update.finalizedSegments, {}, true);
    expectSegments(update.tentativeSegments, {{0, 1, 10, 0.72f}}, false);
}

// One frame per call puts every run across block borders, so the open run and its sums must
// survive in the slot's scratch state. The segment ending at 3 is final in the call that brings
// frame 3, where the limit is 4.
TEST(TimelineSegmentExtractionTest, FinalizedFramesSpreadOverChunksGiveTheSameSegments) {
    DiarizerTimeline timeline(DiarizerTimelineConfig{});
    std::vector<DiarizerSegment> finalized;
    std::vector<DiarizerSegment> tentative;
    for (float p : example) {
        auto update = timeline.addPredictions({p}, {});
        finalized.insert(finalized.end(), update.finalizedSegments.begin(), update.finalizedSegments.end());
        // Finalized segments are reported once and have to be collected. Tentative ones are
        // replaced by each update, so just the last set counts.
        tentative = update.tentativeSegments;
    }
    expectSegments(finalized, {{0, 1, 3, 0.75f}, {0, 4, 6, 0.6f}}, true);
    expectSegments(tentative, {{0, 9, 10, 0.9f}}, false);
}

}  // namespace
}  // namespace aurelon
