/*
 * Checks the value types that the diarizer timeline is built on: the config with its conversion
 * between seconds and frames, the activity functions, segments, chunk results and the error type.
 * Durations enter as seconds and are stored as whole frames, so much of the checking concerns
 * rounding and what reads back afterwards. Segments get their ranges through a small helper that
 * fixes the finalized flag and the frame length. The tests share no state and can run in any
 * order; several walk a table of cases and attach a trace, so a failure names its row.
 */
#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "aurelon/diarizer/timeline/DiarizerChunkResult.h"
#include "aurelon/diarizer/timeline/DiarizerSegment.h"
#include "aurelon/diarizer/timeline/DiarizerTimelineConfig.h"
#include "aurelon/diarizer/timeline/DiarizerTimelineError.h"

namespace aurelon {
namespace {

using Activity = DiarizerActivityType;

// With 0.08 s frames, 0.2 s is 2.5 frames and becomes 3, where rounding half to even would give 2.
// The negative case mirrors it, -2.5 becoming -3, and 0.04 s, half a frame, becomes 1 rather than
// 0. By contrast 0.11 s is 1.375 frames and drops to 1.
TEST(DiarizerTimelineConfigTest, SecondsBecomeFramesRoundedHalfAwayFromZero) {
    struct Case {
        float seconds;
        std::int64_t frames;
    };
    const Case cases[] = {{0.2f, 3}, {0.12f, 2}, {0.11f, 1}, {0.5f, 6}, {0.0f, 0}, {-0.2f, -3}, {0.04f, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const auto config =
            DiarizerTimelineConfig::withSeconds(std::nullopt, std::nullopt, 0.5f, 0.5f, c.seconds, c.seconds,
                                                c.seconds, c.seconds, Activity::sigmoids, std::nullopt, true);
        EXPECT_EQ(config.frameDurationSeconds, 0.08f);
        EXPECT_EQ(config.onsetPadFrames, c.frames);
        EXPECT_EQ(config.offsetPadFrames, c.frames);
        EXPECT_EQ(config.minFramesOn, c.frames);
        EXPECT_EQ(config.minFramesOff, c.frames);
    }

    // The setters round in the same way as the factory, and the getters work back from the stored
    // frame count. A duration therefore does not survive a round trip: 0.5 s is kept as 6 frames
    // and reads back as 0.48 s.
    auto config = DiarizerTimelineConfig::sortformerDefault();
    config.setMinDurationOn(0.5f);
    EXPECT_EQ(config.minFramesOn, 6);
    EXPECT_NEAR(config.minDurationOn(), 0.48f, 1e-6f);
    config.setOnsetPadSeconds(0.2f);
    config.setOffsetPadSeconds(0.12f);
    config.setMinDurationOff(0.11f);
    EXPECT_EQ(config.onsetPadFrames, 3);
    EXPECT_EQ(config.offsetPadFrames, 2);
    EXPECT_EQ(config.minFramesOff, 1);
    EXPECT_NEAR(config.onsetPadSeconds(), 0.24f, 1e-6f);
    EXPECT_NEAR(config.offsetPadSeconds(), 0.16f, 1e-6f);
    EXPECT_NEAR(config.minDurationOff(), 0.08f, 1e-6f);
}

TEST(DiarizerTimelineConfigTest, FactoriesFillTheirDefaults) {
    // The two empty optionals fall back to one speaker and 0.08 s frames. The frame arguments are
    // all different, so two swapped parameters would show up here.
    const auto bare = DiarizerTimelineConfig::withFrames(std::nullopt, std::nullopt, 0.6f, 0.4f, 1, 2, 3, 4,
                                                         Activity::logits, 7, false);
    EXPECT_EQ(bare.numSpeakers, 1);
    EXPECT_EQ(bare.frameDurationSeconds, 0.08f);
    EXPECT_EQ(bare.onsetThreshold, 0.6f);
    EXPECT_EQ(bare.offsetThreshold, 0.4f);
    EXPECT_EQ(bare.onsetPadFrames, 1);
    EXPECT_EQ(bare.offsetPadFrames, 2);
    EXPECT_EQ(bare.minFramesOn, 3);
    EXPECT_EQ(bare.minFramesOff, 4);
    EXPECT_EQ(bare.activityType, Activity::logits);
    EXPECT_EQ(bare.maxStoredFrames, 7);
    EXPECT_FALSE(bare.storeSegments);

    const auto sortformer = DiarizerTimelineConfig::sortformerDefault();
    // Comparing with a default-constructed config, changed only in speaker count and frame
    // duration, ties the struct's own member defaults to those of the factory. Changing one
    // without the other breaks this equality.
    DiarizerTimelineConfig expected;
    expected.numSpeakers = 4;
    expected.frameDurationSeconds = 0.08f;
    EXPECT_EQ(sortformer, expected);
    EXPECT_EQ(sortformer.onsetThreshold, 0.5f);
    EXPECT_EQ(sortformer.offsetThreshold, 0.5f);
    EXPECT_EQ(sortformer.onsetPadFrames + sortformer.offsetPadFrames + sortformer.minFramesOn +
                  sortformer.minFramesOff,
              0);
    EXPECT_FALSE(sortformer.maxStoredFrames.has_value());
    EXPECT_EQ(sortformer.activityType, Activity::sigmoids);
    EXPECT_TRUE(sortformer.storeSegments);
    EXPECT_EQ(DiarizerTimelineConfig::defaultConfig(2, 0.1f).numSpeakers, 2);
    EXPECT_EQ(DiarizerTimelineConfig::defaultConfig(2, 0.1f).frameDurationSeconds, 0.1f);
}

// Dividing by a zero frame duration yields no finite count, so the conversion throws instead of
// casting to an integer, which would be undefined for such a value.
TEST(DiarizerTimelineConfigTest, DurationsThatAreNoFrameCountAreRefused) {
    auto config = DiarizerTimelineConfig::defaultConfig(1, 0.0f);
    try {
        config.setMinDurationOn(0.2f);
        FAIL() << "a zero frame duration was accepted";
    } catch (const DiarizerTimelineError& error) {
        EXPECT_EQ(error.kind(), DiarizerTimelineError::Kind::unrepresentableFrameCount);
        EXPECT_STREQ(error.what(), "The duration (0.2 s) can't be converted to frames of 0.0 s.");
    }
    // The failed setter leaves the old value in place, so a caller that catches the error still
    // holds an unchanged config.
    EXPECT_EQ(config.minFramesOn, 0);
    EXPECT_THROW(framesForSeconds(NAN, 0.08f), DiarizerTimelineError);
    // The quotient is about 1e40, beyond both the float range and a 64-bit frame count.
    EXPECT_THROW(framesForSeconds(1e30f, 1e-10f), DiarizerTimelineError);
    EXPECT_THROW(DiarizerSegment::fromTimes(0, 1.0f, 2.0f, true, 0.0f, 0), DiarizerTimelineError);
}

// The logit is log(p / (1 - p)), infinite at 0 and 1, so p is first held between 1e-6 and 1 -
// 1e-6. That bounds the result to about -13.8 to 13.8, and an input below zero such as -3 gives
// the same as 0. For 0.75 the ratio is 3, hence log 3.
TEST(DiarizerActivityTypeTest, LogitsClampTheProbability) {
    const auto logit = evaluationFunction(Activity::logits);
    const double low = std::log(1e-6 / (1 - 1e-6));
    EXPECT_EQ(logit(0.5f), 0.0f);
    EXPECT_NEAR(logit(0.0f), low, 1e-3);
    EXPECT_NEAR(logit(-3.0f), low, 1e-3);
    // The wider tolerance is needed because the nearest float leaves a gap to 1 of about 1.013e-6,
    // which shifts the logarithm by roughly 0.013.
    EXPECT_NEAR(logit(1.0f), -low, 2e-2);  // 0.999999 is not exact in single precision
    EXPECT_NEAR(logit(0.75f), std::log(3.0), 1e-6);
    EXPECT_EQ(evaluationFunction(Activity::sigmoids)(0.3f), 0.3f);
}

DiarizerSegment segment(std::int64_t speaker, std::int64_t start, std::int64_t end, float activity = 0) {
    return DiarizerSegment(speaker, start, end, true, 0.08f, activity);
}

// Both ends count as inclusive here: 10..20 and 20..30 overlap, while a start at 21 does not. An
// empty segment sitting on the other's end, 3..3 against -2..3, overlaps too. Each pair is tried
// both ways round because the relation must be symmetric.
TEST(DiarizerSegmentTest, TouchingSegmentsOverlap) {
    struct Case {
        std::int64_t aStart, aEnd, bStart, bEnd;
        bool overlaps;
    };
    const Case cases[] = {{10, 20, 20, 30, true},
                          {10, 20, 21, 30, false},
                          {10, 20, 12, 15, true},
                          {21, 30, 10, 20, false},
                          {-2, 3, 3, 3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.aStart << ".." << c.aEnd << " with " << c.bStart << ".." << c.bEnd);
        EXPECT_EQ(segment(0, c.aStart, c.aEnd).overlaps(segment(0, c.bStart, c.bEnd)), c.overlaps);
        EXPECT_EQ(segment(0, c.bStart, c.bEnd).overlaps(segment(0, c.aStart, c.aEnd)), c.overlaps);
    }
}

// Segments order by start frame, then end frame, then speaker index. So 5..8 of speaker 3 precedes
// 5..9 of speaker 0, and a start of 4 wins whatever the end.
TEST(DiarizerSegmentTest, OrderingAndEqualityIgnoreIdsFlagsAndActivity) {
    EXPECT_LT(segment(1, 5, 9), segment(2, 5, 9));
    EXPECT_FALSE(segment(2, 5, 9) < segment(1, 5, 9));
    EXPECT_LT(segment(3, 5, 8), segment(0, 5, 9));
    EXPECT_LT(segment(3, 4, 20), segment(0, 5, 6));

    const auto a = segment(1, 5, 9, 0.2f);
    auto b = DiarizerSegment(1, 5, 9, false, 0.1f, 0.9f);
    EXPECT_NE(a.id(), b.id());
    EXPECT_EQ(a, b);
    // Neither segment sorts before the other, which keeps the ordering in step with equality. An
    // ordered set of segments would thus treat the two as duplicates despite their different ids.
    EXPECT_FALSE(a < b || b < a);
    EXPECT_NE(a, segment(2, 5, 9));

    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) ids.insert(segment(0, 0, 1).id());
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.begin()->size(), 36u);
}

TEST(DiarizerSegmentTest, AbsorbWeightsActivityByLengthAndKeepsIdentity) {
    auto target = DiarizerSegment(2, 10, 14, false, 0.08f, 0.5f);
    const auto id = target.id();
    // The ranges merge to 10..26, but the weights are the segments' own lengths, 4 and 6. The gap
    // from 14 to 20 adds nothing, so the activity is (2 + 6) / 10 = 0.8 and not a share of the 16
    // merged frames. Speaker, finalized flag and id stay those of the target.
    target.absorb(segment(0, 20, 26, 1.0f));
    EXPECT_EQ(target.startFrame, 10);
    EXPECT_EQ(target.endFrame, 26);
    EXPECT_NEAR(target.activity, (0.5f * 4 + 1.0f * 6) / 10, 1e-6f);
    EXPECT_EQ(target.speakerIndex, 2);
    EXPECT_FALSE(target.isFinalized);
    EXPECT_EQ(target.id(), id);

    // Two empty segments have a total weight of zero. The activity then becomes 0 instead of the
    // NaN that a division would give, while the range still grows to 3..5.
    auto empty = segment(0, 5, 5, 0.7f);
    empty.absorb(segment(0, 3, 3, 0.9f));
    EXPECT_EQ(empty.activity, 0.0f);
    EXPECT_EQ(empty.startFrame, 3);
    EXPECT_EQ(empty.endFrame, 5);

    auto grown = segment(0, 10, 20);
    // Extending can only widen a segment: an end before the current one, or a start after it, is
    // ignored.
    grown.extendEnd(15);
    grown.extendStart(12);
    EXPECT_EQ(grown.startFrame, 10);
    EXPECT_EQ(grown.endFrame, 20);
    grown.extendEnd(25);
    grown.extendStart(-3);
    EXPECT_EQ(grown.startFrame, -3);
    EXPECT_EQ(grown.endFrame, 25);
}

TEST(DiarizerSegmentTest, TimesFollowTheFrameDuration) {
    const auto s = DiarizerSegment(3, -2, 13, true, 0.08f, 0.4f);
    EXPECT_NEAR(s.startTime(), -0.16f, 1e-6f);
    EXPECT_NEAR(s.endTime(), 1.04f, 1e-6f);
    EXPECT_NEAR(s.duration(), 1.2f, 1e-6f);
    EXPECT_EQ(s.length(), 15);
    EXPECT_EQ(s.speakerLabel(), "Speaker 3");

    // The times are rounded to frames one by one and kept as given, even when the start lands
    // after the end.
    const auto fromTimes = DiarizerSegment::fromTimes(1, 0.2f, 0.12f, false, 0.08f, 0.5f);
    EXPECT_EQ(fromTimes.startFrame, 3);
    EXPECT_EQ(fromTimes.endFrame, 2);
    EXPECT_EQ(fromTimes.frameDurationSeconds(), 0.08f);
    EXPECT_FALSE(fromTimes.isFinalized);
}

// Values lie frame by frame, so the index is frame * slots + speaker: speaker 1 in frame 1 reads
// index 3, giving 0.4 and 1.0. Frames are counted from the start of each block, not from the
// chunk's start frame 40. Speaker 2 must be rejected by its own check, since with two slots its
// index would fall on the next frame's value.
TEST(DiarizerChunkResultTest, LookupsOutsideABlockGiveZero) {
    // Two slots; three finalized frames, two tentative frames.
    const DiarizerChunkResult chunk(40, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 3, {0.7f, 0.8f, 0.9f, 1.0f}, 2);
    EXPECT_EQ(chunk.tentativeStartFrame(), 43);
    struct Case {
        std::int64_t speaker, frame;
        float finalized, tentative;
    };
    const Case cases[] = {{0, 0, 0.1f, 0.7f}, {1, 0, 0.2f, 0.8f}, {1, 1, 0.4f, 1.0f},  {0, 2, 0.5f, 0.0f},
                          {0, 3, 0.0f, 0.0f}, {2, 0, 0.0f, 0.0f}, {-1, 0, 0.0f, 0.0f}, {0, -1, 0.0f, 0.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "speaker " << c.speaker << " frame " << c.frame);
        EXPECT_EQ(chunk.probability(c.speaker, c.frame, 2), c.finalized);
        EXPECT_EQ(chunk.tentativeProbability(c.speaker, c.frame, 2), c.tentative);
    }
    // A count claiming more frames than the block holds reads nothing beyond it.
    const DiarizerChunkResult overclaimed(0, {0.5f, 0.5f}, 4, {}, 0);
    EXPECT_EQ(overclaimed.probability(0, 3, 2), 0.0f);
}

// Each factory's arguments appear in the text in the order passed, and callers can read them back
// as numbers through first() and second(). The wording is compared exactly, so any change to a
// message has to be made here as well.
TEST(DiarizerTimelineErrorTest, DescriptionsAreFixedTexts) {
    struct Case {
        DiarizerTimelineError error;
        DiarizerTimelineError::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {DiarizerTimelineError::misalignedFinalizedPredictions(10, 4),
         DiarizerTimelineError::Kind::misalignedFinalizedPredictions,
         "The number of finalized predictions (10) isn't a multiple of the speaker count (4)."},
        {DiarizerTimelineError::misalignedTentativePredictions(7, 2),
         DiarizerTimelineError::Kind::misalignedTentativePredictions,
         "The number of tentative predictions (7) isn't a multiple of the speaker count (2)."},
        {DiarizerTimelineError::invalidSpeakerCount(0), DiarizerTimelineError::Kind::invalidSpeakerCount,
         "The speaker count (0) must be at least 1."},
        {DiarizerTimelineError::negativeMaxStoredFrames(-5),
         DiarizerTimelineError::Kind::negativeMaxStoredFrames,
         "The maximum number of stored frames (-5) can't be negative."},
        {DiarizerTimelineError::mismatchedFinalizedFrameCount(3, 2),
         DiarizerTimelineError::Kind::mismatchedFinalizedFrameCount,
         "The finalized frame count (3) doesn't match the finalized predictions (2 frames)."},
        {DiarizerTimelineError::mismatchedSnapshot(2, 4), DiarizerTimelineError::Kind::mismatchedSnapshot,
         "The snapshot has 2 speaker slots, but the timeline has 4."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.errorDescription(), c.text);
    }
    const auto error = DiarizerTimelineError::misalignedFinalizedPredictions(10, 4);
    EXPECT_EQ(error.first(), 10);
    EXPECT_EQ(error.second(), 4);
    const Error& base = error;  // callers catch the library's base error
    EXPECT_STREQ(base.what(), error.what());
}

}  // namespace
}  // namespace aurelon
