/*
 * Checks the interval arithmetic and the per-speaker embedding clean-up against results worked out
 * by hand. Small builders make diarization results from unit-axis embeddings, for which distances
 * are easy to tell: the same axis agrees and different axes are at distance 1. The tests then vary
 * one limit at a time around the exact value at which a speaker is kept or left out. Captured log
 * lines show which refusals are reported and which are silent.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/diarizer/clustering/SpeakerUtilities.h"
#include "aurelon/diarizer/core/DiarizerTypes.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

using Interval = SpeakerUtilities::Interval;
using Intervals = std::vector<Interval>;
using Lines = std::vector<std::string>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The scale changes the length and not the direction, so it shows whether embeddings are
// normalized before they are combined. k must be below 256.
std::vector<float> axis(std::size_t k, float scale = 1.0f) {
    std::vector<float> v(256, 0.0f);
    v[k] = scale;
    return v;
}

// The embedding stays empty because the clean-up reads just the speaker and the times of a
// segment.
TimedSpeakerSegment segment(const std::string& speaker, float start, float end) {
    return TimedSpeakerSegment(speaker, {}, start, end, 1.0f);
}

ChunkEmbedding chunk(const std::string& speaker, double start, double end, std::vector<float> embedding) {
    return ChunkEmbedding{speaker, 0, 0, start, end, std::move(embedding), {}};
}

// The chunks are wrapped in an optional that has a value even for an empty list, which the
// clean-up treats differently from no list.
DiarizationResult result(std::vector<TimedSpeakerSegment> segments, std::vector<ChunkEmbedding> chunks) {
    return DiarizationResult{std::move(segments), std::nullopt, std::move(chunks), std::nullopt};
}

// Speaker A alone on 0..10 s; B alone on 20..30 s.
std::vector<TimedSpeakerSegment> twoSpeakers() {
    return {segment("A", 0, 10), segment("B", 20, 30)};
}

TEST(SpeakerIntervalsTest, UnionDifferenceAndSharing) {
    // The empty, reversed and NaN intervals go, 0..1 and 1..2 join because they touch, and
    // 3.5..3.8 vanishes inside 3..4.
    EXPECT_EQ(SpeakerUtilities::merged({{3, 4}, {1, 2}, {0, 1}, {2.5, 2.5}, {5, 4}, {nan, 9}, {3.5, 3.8}}),
              (Intervals{{0, 2}, {3, 4}}));
    EXPECT_TRUE(SpeakerUtilities::merged({}).empty());
    // The cut -1..0 merely touches the first interval and removes nothing, while 9..12.5 spans the
    // gap and trims both intervals.
    EXPECT_EQ(SpeakerUtilities::subtract({{0, 10}, {12, 13}}, {{-1, 0}, {2, 3}, {5, 6}, {9, 12.5}}),
              (Intervals{{0, 2}, {3, 5}, {6, 9}, {12.5, 13}}));
    EXPECT_EQ(SpeakerUtilities::subtract({{0, 1}}, {}), (Intervals{{0, 1}}));
    EXPECT_TRUE(SpeakerUtilities::subtract({{2, 3}}, {{1, 4}}).empty());

    struct Case {
        const char* name;
        std::vector<Intervals> lists;
        std::vector<float> weights;
    };
    // In the partly shared case the first list has 0..2 alone, half of 2..3 and a third of 3..4.
    // The three weights add up to 6, the length of the union.
    const Case cases[] = {
        {"two windows sharing 2 s", {{{0, 2}}, {{0, 2}}}, {1, 1}},
        {"partly shared",
         {{{0, 4}}, {{2, 6}}, {{3, 4}}},
         {2 + 1 / 2.0f + 1 / 3.0f, 1 / 2.0f + 1 / 3.0f + 2, 1 / 3.0f}},
        {"touching windows do not share", {{{0, 1}}, {{1, 2}}}, {1, 1}},
        // An end and a start of one list at the same time keep it active across the join.
        {"touching intervals of one list", {{{0, 1}, {1, 2}}, {{0, 2}}}, {1, 1}},
        {"empty, reversed and NaN ignored", {{}, {{3, 1}, {nan, 2}}, {{0, 1}}}, {0, 0, 1}},
        {"no lists", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto weights = SpeakerUtilities::sharedWeights(c.lists);
        // Stops here on a size mismatch, since the loop would index past the end of the expected
        // weights.
        ASSERT_EQ(weights.size(), c.weights.size());
        for (std::size_t i = 0; i < weights.size(); ++i) EXPECT_FLOAT_EQ(weights[i], c.weights[i]);
    }
}

TEST(SpeakerEmbeddingCleanupTest, NeedsChunkEmbeddings) {
    testing::LogCapture logs;
    DiarizationResult without{twoSpeakers(), std::nullopt, std::nullopt, std::nullopt};
    EXPECT_TRUE(SpeakerUtilities::cleanEmbeddingsBySpeaker(without, 0, 0, 1, 0, 1).empty());
    EXPECT_EQ(logs.lines(),
              Lines{"WARN SpeakerUtilities: cleanEmbeddingsBySpeaker needs chunk embeddings; set "
                    "exposeChunkEmbeddings = true"});
    // Cleared so that the next check sees the second call alone: an empty chunk list gives an
    // empty result without a warning.
    logs.clear();
    EXPECT_TRUE(SpeakerUtilities::cleanEmbeddingsBySpeaker(result(twoSpeakers(), {}), 0, 0, 1, 0, 1).empty());
    EXPECT_TRUE(logs.lines().empty());
}

TEST(SpeakerEmbeddingCleanupTest, SharedCleanSpeechIsSplitBetweenWindows) {
    // Two windows of A both hold A's clean speech on 0..2 s: each weighs 1 s, together 2 s.
    const auto input =
        result({segment("A", 0, 2), segment("B", 2, 4)},
               {chunk("A", 0, 2, axis(0, 3)), chunk("A", -1, 3, axis(0, 2)), chunk("B", 2, 4, axis(1))});
    // The total of 2 s meets the limit of 2.0 exactly and passes; the 2.001 below fails. The
    // window -1..3 counts as 0..2 because A's clean speech ends there. A consensus of 1.0 holds as
    // neither entry is an outlier.
    const auto passing = SpeakerUtilities::cleanEmbeddingsBySpeaker(input, 0.5, 2.0, 0.1f, 1.0, 2);
    ASSERT_TRUE(passing.contains("A"));
    EXPECT_EQ(passing.at("A"), axis(0));
    EXPECT_FALSE(passing.contains("B"));  // one chunk, minChunks 2
    EXPECT_FALSE(SpeakerUtilities::cleanEmbeddingsBySpeaker(input, 0.5, 2.001, 0.1f, 1.0, 2).contains("A"));
    // With minChunks 1, B's single chunk gives its own unit embedding.
    EXPECT_EQ(SpeakerUtilities::cleanEmbeddingsBySpeaker(input, 0.5, 2.0, 0.1f, 1.0, 1).at("B"), axis(1));
}

TEST(SpeakerEmbeddingCleanupTest, ARejectedChunkStillTakesItsShare) {
    // A's clean speech 0..10. The long window holds all of it; the short window 8..9 holds 1 s, below
    // minChunkCleanSpeech, yet takes half of 8..9: weights 9.5 and 0.5, total 10.
    const auto input = result(twoSpeakers(), {chunk("A", 0, 10, axis(0)), chunk("A", 8, 9, axis(1))});
    struct Case {
        double minTotal, minConsensus;
        bool kept;
    };
    // The retained weight is 9.5 of 10. The first row sits on both limits and passes, 9.6 fails
    // the total alone, and 0.951 asks for 9.51 and fails the consensus alone.
    const Case cases[] = {{9.5, 0.95, true}, {9.6, 0.0, false}, {0.0, 0.951, false}, {0.0, 0.0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.minTotal) + " " + std::to_string(c.minConsensus));
        // A minimum of 2 s per chunk refuses the 1 s window before the distance tests, so a single
        // entry remains and the limit of 0.5 is not consulted.
        const auto out =
            SpeakerUtilities::cleanEmbeddingsBySpeaker(input, 2.0, c.minTotal, 0.5f, c.minConsensus, 1);
        EXPECT_EQ(out.contains("A"), c.kept);
        if (c.kept) {
            EXPECT_EQ(out.at("A"), axis(0));  // the rejected chunk's embedding takes no part
        }
    }
}

TEST(SpeakerEmbeddingCleanupTest, MedoidAndDistanceTests) {
    {
        SCOPED_TRACE("two entries too far apart: absent even with minChunks 1");
        const auto input = result(twoSpeakers(), {chunk("A", 0, 5, axis(0)), chunk("A", 5, 10, axis(1))});
        // The two axes are at distance 1, just over 0.99 here and exactly on the limit in the next
        // call.
        EXPECT_FALSE(SpeakerUtilities::cleanEmbeddingsBySpeaker(input, 0, 0, 0.99f, 0, 1).contains("A"));
        const auto close = SpeakerUtilities::cleanEmbeddingsBySpeaker(input, 0, 0, 1.0f, 0, 1);
        ASSERT_TRUE(close.contains("A"));
        EXPECT_NEAR(close.at("A")[0], 1 / std::sqrt(2.0f), 1e-6f);  // equal weights of 5 s
        EXPECT_NEAR(close.at("A")[1], 1 / std::sqrt(2.0f), 1e-6f);
    }
    {
        SCOPED_TRACE("equal row sums: the lower index is the medoid and survives alone");
        // All three row sums are 2. Listing axis 2 first shows that the chunk order decides the
        // tie, not the content of the embedding. The other two lie at distance 1, beyond 0.5.
        const auto input = result(twoSpeakers(), {chunk("A", 0, 3, axis(2)), chunk("A", 3, 6, axis(0)),
                                                  chunk("A", 6, 10, axis(1))});
        const auto out = SpeakerUtilities::cleanEmbeddingsBySpeaker(input, 0, 0, 0.5f, 0, 1);
        ASSERT_TRUE(out.contains("A"));
        EXPECT_EQ(out.at("A"), axis(2));
        // One entry survives, so asking for two leaves the speaker out although it has three
        // chunks.
        EXPECT_FALSE(SpeakerUtilities::cleanEmbeddingsBySpeaker(input, 0, 0, 0.5f, 0, 2).contains("A"));
    }
    {
        SCOPED_TRACE("an outlier is dropped, the agreeing chunks are weighted by their clean speech");
        // Its distance to axis 0 is 1 - 1/sqrt(1.01), about 0.005 and well within 0.1, while axis
        // 5 is at distance 1 from both.
        std::vector<float> near = axis(0);
        near[1] = 0.1f;
        const auto input = result(
            twoSpeakers(), {chunk("A", 0, 1, axis(5)), chunk("A", 1, 4, axis(0)), chunk("A", 4, 10, near)});
        const auto out = SpeakerUtilities::cleanEmbeddingsBySpeaker(input, 0, 0, 0.1f, 0, 2);
        ASSERT_TRUE(out.contains("A"));
        // The expected vector is 3 s of axis 0 plus 6 s of the unit-length near vector, normalized
        // afterwards. Weighting the raw near vector would give a slightly different direction.
        const float unitNear = 0.1f / std::sqrt(1.01f);
        const float y = 6 * unitNear, x = 3 + 6 / std::sqrt(1.01f);
        EXPECT_NEAR(out.at("A")[1], y / std::sqrt(x * x + y * y), 1e-6f);
        EXPECT_EQ(out.at("A")[5], 0.0f);
    }
}

TEST(SpeakerEmbeddingCleanupTest, RefusedChunksAndSpeakers) {
    testing::LogCapture logs;
    // The NaN and infinite chunks are refused without a log line, so the expected log holds just
    // the low-magnitude and the empty one.
    std::vector<float> withNan = axis(0);
    withNan[3] = std::nanf("");
    std::vector<float> withInf = axis(0);
    withInf[3] = std::numeric_limits<float>::infinity();
    // B never speaks alone: its only segment lies inside A's.
    const auto input =
        result({segment("A", 0, 10), segment("B", 2, 3)},
               {chunk("", 0, 10, axis(0)), chunk("A", 0, 10, withNan), chunk("A", 0, 10, withInf),
                chunk("A", 0, 10, axis(0, 0.05f)), chunk("A", 0, 10, {}), chunk("B", 0, 10, axis(1))});
    // A has clean speech but no usable chunk. B has a usable chunk but 0 s of clean speech, below
    // the 0.1 s minimum.
    const auto out = SpeakerUtilities::cleanEmbeddingsBySpeaker(input, 0.1, 0, 1.0f, 0, 1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(logs.lines(), (Lines{"WARN SpeakerUtilities: Low magnitude embedding: 0.05",
                                   "ERROR SpeakerUtilities: Empty embedding"}));
    logs.clear();

    // Both chunks pass their own tests, so the differing sizes are what refuses the whole speaker.
    const auto mixed =
        result(twoSpeakers(), {chunk("A", 0, 5, axis(0)), chunk("A", 5, 10, std::vector<float>(192, 1.0f))});
    EXPECT_TRUE(SpeakerUtilities::cleanEmbeddingsBySpeaker(mixed, 0, 0, 2.0f, 0, 1).empty());
    EXPECT_EQ(logs.lines(), Lines{"WARN SpeakerUtilities: Mixed embedding sizes for speaker A; skipping"});

    // A chunk window outside the clean speech carries no weight: with every weight test at zero the
    // speaker is still left out rather than given an all-zero embedding.
    const auto weightless = result(twoSpeakers(), {chunk("A", 40, 50, axis(0)), chunk("A", nan, 5, axis(0))});
    // Both entries get past the distance test, as they share an axis, and past the limits of zero,
    // which leaves the zero weight as the one reason to refuse.
    EXPECT_TRUE(SpeakerUtilities::cleanEmbeddingsBySpeaker(weightless, 0, 0, 1.0f, 0, 1).empty());
}

}  // namespace
}  // namespace aurelon
