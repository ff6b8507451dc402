/*
 * Checks the steps that turn one chunk's frame activity into masks, activities, timed segments and
 * chunk embeddings, and then the activity limit through a full diarization. Most tests build the
 * frame grid by hand from runs, so that expected times and qualities follow from simple
 * arithmetic. The last one runs the segmentation and embedding models of the test support set over
 * rendered audio.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>

#include "aurelon/diarizer/core/DiarizerManager.h"
#include "testing/diarizer/ChunkedStageModels.h"

namespace aurelon {
namespace {

namespace td = testing::diarizer;

// A chunk of `frames` frames with each speaker's runs set to `value`.
struct Run {
    int speaker;
    // The run is half-open: frame `to` itself stays untouched.
    std::int64_t from, to;
    float value = 1.0f;
};

// The grid has one batch and three speakers, all zero outside the runs. Where runs of one speaker
// overlap, the later one wins.
BinarizedSegments chunk(std::int64_t frames, const std::vector<Run>& runs) {
    BinarizedSegments segments{1, frames, 3, std::vector<float>(static_cast<std::size_t>(frames * 3), 0.0f)};
    for (const auto& run : runs)
        for (std::int64_t f = run.from; f < run.to; ++f) segments(0, f, run.speaker) = run.value;
    return segments;
}

// A single nonzero value makes the vector's norm equal that value for positive input, so the
// quality factor can be read off directly: 5 gives 0.5.
std::vector<float> ofNorm(float norm) {
    std::vector<float> e(256, 0.0f);
    e[3] = norm;
    return e;
}

// Speakers 0 and 1 share frames 4 and 5, and speakers 1 and 2 share frame 9, so those columns are
// zero in every mask. Speaker 2 is active only in frame 9: its mask is empty, yet its activity is
// 1.
TEST(DiarizerManagerChunkTest, OverlappedFramesWeighNothingInMasksButCountAsActivity) {
    const auto segments = chunk(10, {{0, 0, 6}, {1, 4, 10}, {2, 9, 10}});
    const auto masks = DiarizerManager::buildMasks(segments);
    EXPECT_EQ(masks[0], (std::vector<float>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(masks[1], (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 1, 1, 0}));
    EXPECT_EQ(masks[2], (std::vector<float>(10, 0.0f)));
    EXPECT_EQ(DiarizerManager::calculateSpeakerActivities(segments), (std::vector<float>{6, 6, 1}));
}

TEST(DiarizerManagerChunkTest, SegmentsFollowThresholdsDurationsQualityAndOrder) {
    struct Case {
        const char* name;
        BinarizedSegments segments;
        // Activities are passed in by hand and not computed from the grid, which lets a case set
        // them apart from the frames.
        std::vector<float> activities;
        std::vector<std::vector<float>> embeddings;
        std::vector<std::string> ids;
        // (id, start frame, end frame, quality)
        std::vector<std::tuple<std::string, std::int64_t, std::int64_t, float>> expected;
    };
    const auto unit = ofNorm(1.0f);
    const std::vector<std::vector<float>> units{unit, unit, unit};
    // Unit embeddings contribute a factor of 0.1, so a run whose length equals the activity has
    // quality 0.1. In the 0.2 case the activity is 20 over 100 frames, which gives 0.2 * 0.1 =
    // 0.02.
    const Case cases[] = {
        {"59 frames are too short, 60 are enough",
         chunk(200, {{0, 0, 59}, {1, 100, 160}}),
         {59, 60, 0},
         units,
         {"a", "b", ""},
         {{"b", 100, 160, 0.1f}}},
        {"0.2 counts only beside another speaker above 0.3",
         chunk(300, {{0, 0, 100, 0.2f}, {1, 0, 100, 0.31f}, {2, 150, 250, 0.2f}}),
         {20, 31, 20},
         units,
         {"a", "b", "c"},
         {{"a", 0, 100, 0.02f}, {"b", 0, 100, 0.031f}}},
        {"0.3 alone is not active", chunk(300, {{0, 0, 100, 0.3f}}), {30, 0, 0}, units, {"a", "", ""}, {}},
        // Activity counts both runs: twice a run's length.
        {"norm 5: quality 1",
         chunk(589, {{0, 0, 100}, {0, 200, 300}}),
         {200, 0, 0},
         {ofNorm(5), unit, unit},
         {"a", "", ""},
         {{"a", 0, 100, 1.0f}, {"a", 200, 300, 1.0f}}},
        {"norm 20: capped, quality 2",
         chunk(589, {{0, 0, 100}, {0, 200, 300}}),
         {200, 0, 0},
         {ofNorm(20), unit, unit},
         {"a", "", ""},
         {{"a", 0, 100, 2.0f}, {"a", 200, 300, 2.0f}}},
        {"equal starts keep local order; a run to the end closes there",
         chunk(589, {{2, 300, 589}, {1, 300, 400}, {0, 500, 589}}),
         {89, 100, 289},
         units,
         {"x", "y", "z"},
         {{"y", 300, 400, 0.1f}, {"z", 300, 589, 0.1f}, {"x", 500, 589, 0.1f}}},
        {"no id, no segment; below the activity limit, no segment",
         chunk(589, {{0, 0, 200}, {1, 0, 200}}),
         {200, 9, 0},
         units,
         {"", "b", ""},
         {}},
        {"a NaN frame changes nothing",
         [] {
             auto s = chunk(200, {{0, 0, 100}});
             // Frame 50 lies inside the run and must not split it; frame 150 lies in silence and
             // must not open one. The activity of 99 over a run of 100 gives 0.99 * 0.1 = 0.099.
             s(0, 50, 0) = std::numeric_limits<float>::quiet_NaN();
             s(0, 150, 0) = std::numeric_limits<float>::quiet_NaN();
             return s;
         }(),
         {99, 0, 0},
         units,
         {"a", "", ""},
         {{"a", 0, 100, 0.099f}}},
    };
    DiarizerManager manager;
    // A start other than zero shows that the window's offset reaches both ends of a segment.
    const DiarizerManager::SlidingWindow window{30.0, 0.0619375, 0.016875};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto segments =
            manager.createTimedSegments(c.segments, window, c.embeddings, c.ids, c.activities);
        ASSERT_EQ(segments.size(), c.expected.size());
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const auto& [id, from, to, quality] = c.expected[i];
            EXPECT_EQ(segments[i].speakerId, id);
            // Times can be compared exactly because the expected value is computed in double and
            // narrowed to float just as the manager does it.
            EXPECT_EQ(segments[i].startTimeSeconds,
                      static_cast<float>(30.0 + static_cast<double>(from) * 0.016875));
            EXPECT_EQ(segments[i].endTimeSeconds,
                      static_cast<float>(30.0 + static_cast<double>(to) * 0.016875));
            EXPECT_NEAR(segments[i].qualityScore, quality, 1e-6f);
            // The id leads back to the local speaker's slot, which works because no case uses the
            // same non-empty id twice. It proves that sorting kept each embedding with its
            // speaker.
            const auto slot =
                static_cast<std::size_t>(std::find(c.ids.begin(), c.ids.end(), id) - c.ids.begin());
            EXPECT_EQ(segments[i].embedding, c.embeddings[slot]);
        }
    }
}

// Speaker 0 has two runs but gets one entry, from frame 10 to 120, across the pause. Speaker 1 is
// active yet has no id and is left out, so the second entry carries speaker index 2.
TEST(DiarizerManagerChunkTest, ChunkEmbeddingsSpanFirstToLastActiveFrameOfIdentifiedSpeakers) {
    const auto segments = chunk(589, {{0, 10, 20}, {0, 100, 120}, {1, 5, 6}, {2, 0, 589}});
    const DiarizerManager::SlidingWindow window{20.0, 0.0619375, 0.016875};
    const std::vector<std::vector<float>> embeddings{ofNorm(1), ofNorm(2), ofNorm(3)};
    const auto entries =
        DiarizerManager::buildChunkEmbeddings(4, {"7", "", "9"}, embeddings, segments, window);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0],
              (ChunkEmbedding{"7", 4, 0, 20.0 + 0.016875 * 10, 20.0 + 0.016875 * 120, ofNorm(1), {}}));
    EXPECT_EQ(entries[1], (ChunkEmbedding{"9", 4, 2, 20.0, 20.0 + 0.016875 * 589, ofNorm(3), {}}));
}

// Exactly at the limit the speaker must be missing from the database as well as from the segments,
// since it is never offered for matching.
TEST(DiarizerManagerChunkTest, ALocalSpeakerNeedsMoreActiveFramesThanTheLimit) {
    // Turns covering exactly 10 and 11 frame centres (frames 100 to 109, or 110).
    struct Case {
        double end;
        std::size_t speakers;
        std::size_t segments;
    };
    for (const Case c : {Case{29900.0 / 16000, 0, 0}, Case{30100.0 / 16000, 1, 1}}) {
        SCOPED_TRACE(c.end);
        DiarizerConfig config;
        // Eleven frames last only about 0.186 s. The lowered minimum keeps the duration rule from
        // dropping the segment, so that the activity limit alone decides.
        config.minSpeechDuration = 0.1f;
        DiarizerManager manager(config);
        const auto& set = td::standardChunkedSet();
        manager.initialize(DiarizerModels{set.segmentation, set.embedding, 0});
        const auto result =
            manager.performCompleteDiarization(td::renderAudio({10.0, {{0, 27100.0 / 16000, c.end}}}));
        EXPECT_EQ(manager.speakerManager.speakerCount(), c.speakers);
        EXPECT_EQ(result.segments.size(), c.segments);
    }
}

}  // namespace
}  // namespace aurelon
