#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/vad/VadDecisions.h"
#include "aurelon/vad/VadTestProbabilities.h"

namespace aurelon {
namespace {

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

using vadtest::probabilities;

VadSegmentationConfig with(void (*change)(VadSegmentationConfig&)) {
    VadSegmentationConfig config;
    if (change) change(config);
    return config;
}

TEST(VadSegmentationTest, RangesFollowTheScanOverChunkProbabilities) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* label;
        std::vector<float> probabilities;
        std::int64_t totalSamples;
        VadSegmentationConfig config;
        Ranges expected;
    };
    const Case cases[] = {
        // Opened at 8,192, closed at 40,960 when chunk 13 makes the silence 12,288 samples long.
        {"speech then silence", probabilities(20, 0.1f, {{2, 9, 0.95f}}), 81920, {}, {{6592, 42560}}},
        // Chunks 10 and 11 lie between the thresholds: the silence begins only at chunk 12.
        {"undecided chunks delay the silence",
         probabilities(20, 0.1f, {{2, 9, 0.95f}, {10, 11, 0.75f}}),
         81920,
         {},
         {{6592, 50752}}},
        // Candidates (81,920, 4,096) and (163,840, 8,192); chunk 53 exceeds 216,704 and splits at the
        // longer one, a new segment opening where it ended.
        {"split at the longest quiet silence",
         probabilities(60, 0.95f, {{20, 20, 0.2f}, {40, 41, 0.2f}}),
         245760,
         {},
         {{0, 165440}, {170432, 245760}}},
        {"one speech chunk is long enough by default",
         probabilities(10, 0.1f, {{3, 3, 0.95f}}),
         40960,
         {},
         {{12288 - 1600, 16384 + 1600}}},
        {"one speech chunk is too short for 0.3 s",
         probabilities(10, 0.1f, {{3, 3, 0.95f}}),
         40960,
         with([](VadSegmentationConfig& c) { c.minSpeechDuration = 0.3; }),
         {}},
        // The silent chunk closes the first segment at once; the 4,096-sample gap is shared.
        {"no minimum silence, padding 0.3",
         probabilities(7, 0.95f, {{3, 3, 0.1f}}),
         28672,
         with([](VadSegmentationConfig& c) {
             c.minSilenceDuration = 0;
             c.speechPadding = 0.3;
         }),
         {{0, 14336}, {14336, 28672}}},
        {"no maximum never splits",
         std::vector<float>(200, 0.95f),
         819200,
         with(
             [](VadSegmentationConfig& c) { c.maxSpeechDuration = std::numeric_limits<double>::infinity(); }),
         {{0, 819200}}},
        // 0.1 s leaves a maximum of 0: one chunk of speech, one chunk dropped, and so on.
        {"zero maximum splits every other chunk",
         std::vector<float>(6, 0.95f),
         24576,
         with([](VadSegmentationConfig& c) {
             c.maxSpeechDuration = 0.1;
             c.speechPadding = 0;
         }),
         {{0, 4096}, {8192, 12288}, {16384, 20480}}},
        // Without padding the maximum is 219,904. The silence of chunks 52 and 53 ends at chunk 54, the
        // chunk that exceeds it: the segment closes at the silence's start and chunk 55 opens the next.
        {"candidate ending at the current chunk",
         probabilities(60, 0.95f, {{52, 53, 0.2f}}),
         245760,
         with([](VadSegmentationConfig& c) { c.speechPadding = 0; }),
         {{0, 212992}, {225280, 245760}}},
        // No quiet candidate: the longest (earlier) one, or the most recent when asked.
        {"longest loud silence",
         probabilities(60, 0.95f, {{20, 21, 0.5f}, {40, 40, 0.5f}}),
         245760,
         with([](VadSegmentationConfig& c) {
             c.speechPadding = 0;
             c.negativeThreshold = 0.6f;
         }),
         {{0, 81920}, {90112, 245760}}},
        {"most recent loud silence",
         probabilities(60, 0.95f, {{20, 21, 0.5f}, {40, 40, 0.5f}}),
         245760,
         with([](VadSegmentationConfig& c) {
             c.speechPadding = 0;
             c.negativeThreshold = 0.6f;
             c.useMaxPossibleSilenceAtMaxSpeech = false;
         }),
         {{0, 163840}, {167936, 245760}}},
        {"not-a-number is no speech", probabilities(20, 0.1f, {{2, 9, kNaN}}), 81920, {}, {}},
        {"not-a-number does not end speech",
         probabilities(20, kNaN, {{0, 2, 0.95f}, {8, 11, 0.1f}}),
         81920,
         {},
         {{0, 32768 + 1600}}},
        {"all below the threshold", std::vector<float>(20, 0.5f), 81920, {}, {}},
        {"no results", {}, 81920, {}, {}},
        {"no samples", std::vector<float>(3, 0.95f), 0, {}, {}},
        {"length shorter than the chunks", std::vector<float>(3, 0.95f), 10000, {}, {{0, 10000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(vad::speechSampleRanges(c.probabilities, c.totalSamples, c.config, 0.85f), c.expected);
    }
}

TEST(VadSegmentationTest, SegmentsAreSecondsWithinTheRecording) {
    const auto segments = vad::segmentProbabilities(
        probabilities(60, 0.95f, {{20, 20, 0.2f}, {40, 41, 0.2f}}), 245760, {}, 0.85f);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0], VadSegment(0.0, 10.34));
    EXPECT_EQ(segments[1], VadSegment(10.652, 15.36));
    const auto first = vad::segmentProbabilities(probabilities(20, 0.1f, {{2, 9, 0.95f}}), 81920, {}, 0.85f);
    EXPECT_EQ(first, std::vector<VadSegment>{VadSegment(0.412, 2.66)});
}

TEST(VadSegmentationTest, AConfigBreakingItsPreconditionsIsRefusedBeforeAnyScan) {
    VadSegmentationConfig config;
    config.maxSpeechDuration = 0;
    EXPECT_THROW(vad::segmentProbabilities(std::vector<float>(3, 0.95f), 12288, config, 0.85f),
                 std::invalid_argument);
    // Even when there would be nothing to scan.
    EXPECT_THROW(vad::segmentProbabilities({}, 0, config, 0.85f), std::invalid_argument);
}

}  // namespace
}  // namespace aurelon
