/*
 * Checks how a recording is divided into model windows and how the energy figures that steer the
 * cuts are computed. Synthetic signals reach a ChunkProcessor through a sample source, so expected
 * positions can be worked out by hand. A layout supplies window and stride lengths, chunk starts
 * come from a fixed stride or from quiet places, and plannedWindows joins both into windows that
 * windowFrames turns into frame ranges. Positions are in samples, and a frame is 1280 of them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "aurelon/asr/parakeet/sliding_window/ChunkProcessor.h"
#include "platform/dispatch/ThreadPool.h"

namespace aurelon {
namespace {

using Decision = ChunkProcessor::ChunkStartDecision;
using Window = ChunkProcessor::PlannedWindow;

// A sine advancing 0.05 radians a sample repeats about every 126 samples, so each frame holds some
// ten periods and nearly the same energy. Its RMS is about amplitude / 1.41, or 0.21 for 0.3.
std::vector<float> tone(std::int64_t count, float amplitude) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        samples[static_cast<std::size_t>(i)] =
            amplitude * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    return samples;
}

// Reports a length but throws on every read, so work that needs the count alone succeeds and the
// first access to samples fails.
class FailingSource final : public AudioSampleSource {
public:
    explicit FailingSource(std::int64_t count) : count_(count) {}
    std::int64_t sampleCount() const override { return count_; }
    void copySamples(float*, std::int64_t, std::int64_t) const override {
        throw std::runtime_error("disk gone");
    }

private:
    std::int64_t count_;
};

TEST(ChunkProcessorPlanningTest, LayoutFollowsMelContextAndVersion) {
    ArrayAudioSampleSource source({});
    const ChunkProcessor processor(source, 0);
    // With mel context the window is 186 frames and the stride 161; without it they are 187 and
    // 162. The overlap is 32000 samples, or 25 frames, either way.
    EXPECT_EQ(processor.chunkLayout(true, AsrModelVersion::v2),
              (ChunkProcessor::ChunkLayout{238080, 206080, 1280, 0}));
    EXPECT_EQ(processor.chunkLayout(false, AsrModelVersion::v3),
              (ChunkProcessor::ChunkLayout{239360, 207360, 0, 0}));
    EXPECT_EQ(processor.chunkLayout(false, std::nullopt),
              (ChunkProcessor::ChunkLayout{239360, 207360, 0, 0}));

    const ChunkProcessor withWarmup(source, 0, nullptr, 2.0, 1280, 7);
    // 8960 is 7 x 1280.
    EXPECT_EQ(withWarmup.chunkLayout(false, AsrModelVersion::wren3).warmupPrefixSamples, 8960);
    EXPECT_EQ(withWarmup.chunkLayout(false, AsrModelVersion::v2).warmupPrefixSamples, 0);
    EXPECT_EQ(withWarmup.chunkLayout(true, AsrModelVersion::v3).warmupPrefixSamples, 0);
    // The overlap never exceeds half a window.
    const ChunkProcessor wide(source, 0, nullptr, 30.0);
    // Half of 187 frames is 93.5, so the overlap becomes 93 whole frames (119040), and 239360 -
    // 119040 = 120320.
    EXPECT_EQ(wide.strideSamples(239360), 120320);
}

TEST(ChunkProcessorPlanningTest, RegularWindowsAtBoundaryLengths) {
    struct Case {
        std::int64_t total;
        std::vector<Window> windows;
    };
    // The lengths sit where the plan changes: no audio gives no window, and up to exactly one
    // window length gives one. At 480000 the second window ends at 206080 + 238080 = 444160, so a
    // third from 412160 is needed, is cut at the recording's end and carries the last flag.
    const Case cases[] = {
        {0, {}},
        {206080, {{0, 0, 0, 0, 206080, 206080, true}}},
        {238080, {{0, 0, 0, 0, 238080, 238080, true}}},
        {240001, {{0, 0, 0, 0, 238080, 238080, false}, {1, 206080, 0, 1280, 240001, 240001, true}}},
        {480000,
         {{0, 0, 0, 0, 238080, 238080, false},
          {1, 206080, 0, 1280, 444160, 444160, false},
          {2, 412160, 0, 1280, 480000, 480000, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        ArrayAudioSampleSource source(std::vector<float>(static_cast<std::size_t>(c.total), 0.1f));
        const ChunkProcessor processor(source, c.total);
        const auto layout = processor.chunkLayout(true, AsrModelVersion::v2);
        const auto windows = processor.plannedWindows(processor.regularChunkStarts(layout.strideSamples),
                                                      layout, c.total, false, false);
        EXPECT_EQ(windows, c.windows);
    }
}

TEST(ChunkProcessorPlanningTest, WindowFramesStartAtTheDecodedAudio) {
    const std::vector<Window> windows = {{0, 0, 0, 0, 238080, 238080, false},
                                         {1, 206080, 0, 1280, 240001, 240001, true},
                                         {2, 207360, 195840, 0, 250880, 250880, false}};
    // The 1280 samples of context before a start do not count: 206080 / 1280 = 161. An end inside
    // a frame rounds down, so 240001 gives 187. The 195840 samples in the third window do move its
    // start back, to (207360 - 195840) / 1280 = 9.
    const std::vector<ChunkProcessor::WindowFrames> expected = {{0, 186}, {161, 187}, {9, 196}};
    EXPECT_EQ(ChunkProcessor::windowFrames(windows), expected);
}

TEST(ChunkProcessorPlanningTest, AStrideReachingTheEndGivesOneStart) {
    ArrayAudioSampleSource source(tone(200000, 0.2f));
    const ChunkProcessor processor(source, 200000);
    // 200000 samples are less than one stride of 207360, so no second start is due under either
    // pair of flags.
    EXPECT_EQ(processor.silenceAlignedChunkStarts(239360, 207360, false, false),
              (std::vector<Decision>{{0, false, false}}));
    EXPECT_EQ(processor.silenceAlignedChunkStarts(239360, 207360, true, true),
              (std::vector<Decision>{{0, false, false}}));
}

TEST(ChunkProcessorPlanningTest, SilentAudioCutsAtTheFirstScoredBoundary) {
    const std::int64_t total = 500000;
    ArrayAudioSampleSource source(std::vector<float>(total, 0.0f));
    const ChunkProcessor processor(source, total);
    // Equal scores leave the earliest candidate as the winner. Both cuts lie 64000 samples (4 s)
    // below a multiple of the stride: 207360 - 64000 = 143360 and 414720 - 64000 = 350720.
    const std::vector<Decision> expected = {{0, false, false}, {143360, false, true}, {350720, false, true}};
    EXPECT_EQ(processor.silenceAlignedChunkStarts(239360, 207360, false, false), expected);
    // Silence throughout yields the full length and not 0, so a silent recording is not trimmed
    // away.
    EXPECT_EQ(processor.speechEndSamples(), total);
    EXPECT_FLOAT_EQ(processor.adaptiveSpeechRmsThreshold(), 0.008f);
}

TEST(ChunkProcessorPlanningTest, PauseNearTheTargetIsTaken) {
    // Speech everywhere but a 0.3 s pause just after sample 207,000.
    const std::int64_t total = 500000;
    auto samples = tone(total, 0.3f);
    for (std::int64_t i = 207000; i < 211800; ++i) samples[static_cast<std::size_t>(i)] = 0;
    ArrayAudioSampleSource source(std::move(samples));
    const ChunkProcessor processor(source, total);
    const auto starts = processor.silenceAlignedChunkStarts(239360, 207360, true, false);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_TRUE(starts[1].pauseCut);
    // Within the bounds below only 208640 and 209920 are multiples of 1280, so at least a frame of
    // silence stays on each side of the cut. From the earlier one, speech is 211800 - 208640 =
    // 3160 samples away, under the 3200 that make 200 ms.
    EXPECT_EQ(starts[1].start % 1280, 0);
    EXPECT_GE(starts[1].start, 207000 + 1280);
    EXPECT_LE(starts[1].start, 211800 - 1280);
    // Speech resumes within 200 ms of the cut, so the window may warm up before it.
    EXPECT_TRUE(starts[1].useWarmupPrefix);
}

TEST(ChunkProcessorPlanningTest, LatePauseTakesTheMiddleOfTheLatestQuietRun) {
    ArrayAudioSampleSource source({});
    const ChunkProcessor processor(source, 600000);
    // One energy per frame. Boundary k is quiet when frames k - 1 and k both are, so a run of r
    // quiet frames gives r - 1 quiet boundaries.
    std::vector<float> sums(470, 1000.0f);
    // Six quiet frames make five quiet boundaries (151 ... 155).
    for (int k = 150; k <= 155; ++k) sums[static_cast<std::size_t>(k)] = 0;
    // Two quiet boundaries only: too short.
    for (int k = 180; k <= 182; ++k) sums[static_cast<std::size_t>(k)] = 0;
    EXPECT_EQ(processor.latestPauseCut(0, 239360, sums), 153 * 1280);

    // A later run of four quiet boundaries wins.
    for (int k = 170; k <= 174; ++k) sums[static_cast<std::size_t>(k)] = 0;
    // Frames 170 to 174 give boundaries 171 to 174, whose middle, 172.5, rounds down to 172.
    EXPECT_EQ(processor.latestPauseCut(0, 239360, sums), 172 * 1280);

    // Quiet runs before the last 5 s of the window do not count.
    std::vector<float> early(470, 1000.0f);
    // The last 80000 of 239360 samples begin at 159360, inside frame 124, well after these frames.
    for (int k = 60; k <= 70; ++k) early[static_cast<std::size_t>(k)] = 0;
    EXPECT_EQ(processor.latestPauseCut(0, 239360, early), std::nullopt);
}

TEST(ChunkProcessorPlanningTest, EnergyFiguresDoNotDependOnHowTheyAreComputed) {
    // Noise of varying loudness, a length that is no whole number of frames.
    const std::int64_t total = 1280 * 1600 + 333;
    std::vector<float> samples(static_cast<std::size_t>(total));
    std::uint32_t state = 7;
    for (std::int64_t i = 0; i < total; ++i) {
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly, so the noise lies in [-0.5, 0.5).
        // The gain below steps through seven levels, changing every 5000 samples, so some frames
        // straddle a change.
        const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        samples[static_cast<std::size_t>(i)] = noise * (0.01f + 0.3f * static_cast<float>((i / 5000) % 7));
    }
    ArrayAudioSampleSource source(samples);
    ChunkProcessor processor(source, total);
    platform::dispatch::ThreadPool pool(3);
    processor.setThreadPool(&pool);

    // Frame sums, split over the pool, equal the frame-by-frame sums in sample order.
    const auto sums = processor.frameEnergySums();
    // 1600 full frames and one of 333 samples.
    ASSERT_EQ(sums.size(), 1601u);
    for (std::size_t k = 0; k < sums.size(); ++k) {
        const std::int64_t begin = static_cast<std::int64_t>(k) * 1280;
        const std::int64_t end = std::min(begin + 1280, total);
        float expected = 0;
        for (std::int64_t i = begin; i < end; ++i)
            expected += samples[static_cast<std::size_t>(i)] * samples[static_cast<std::size_t>(i)];
        // Exact float equality holds only if the additions run in the same order, since another
        // order can round differently. Work may therefore be split between frames but not inside
        // one.
        ASSERT_EQ(sums[k], expected) << k;
    }
    EXPECT_EQ(processor.adaptiveSpeechRmsThreshold(sums), processor.adaptiveSpeechRmsThreshold());

    // Batched boundary scores equal the single ones, also where a window is cut by either end.
    const std::vector<std::int64_t> centers = {0,          1280,        2560,       640,
                                               1280 * 350, 1280 * 351,  1280 * 352, 1280 * 353,
                                               1280 * 354, total - 100, total,      total + 5000};
    // The centers cover both ends, a point past the end, one inside a frame (640) and five
    // adjacent boundaries whose windows overlap.
    const auto scores = processor.boundaryEnergyScores(centers, 1280);
    ASSERT_EQ(scores.size(), centers.size());
    for (std::size_t i = 0; i < centers.size(); ++i)
        EXPECT_EQ(scores[i], processor.boundaryEnergyScore(centers[i], 1280)) << centers[i];
    EXPECT_TRUE(processor.boundaryEnergyScores({}, 1280).empty());
    // With the frame sums at hand, two-frame windows on frame boundaries reuse the first frame's sum.
    std::vector<std::int64_t> boundaries;
    // Steps of 37 frames keep the two-frame windows apart and spread them over the recording.
    for (std::int64_t k = 1; k < 1600; k += 37) boundaries.push_back(k * 1280);
    const auto reused = processor.boundaryEnergyScores(boundaries, 1280, &sums);
    for (std::size_t i = 0; i < boundaries.size(); ++i)
        EXPECT_EQ(reused[i], processor.boundaryEnergyScore(boundaries[i], 1280)) << boundaries[i];
    const auto edges = processor.boundaryEnergyScores(centers, 1280, &sums);
    for (std::size_t i = 0; i < centers.size(); ++i)
        EXPECT_EQ(edges[i], processor.boundaryEnergyScore(centers[i], 1280)) << centers[i];
}

TEST(ChunkProcessorPlanningTest, SpeechEndAndThreshold) {
    const std::int64_t total = 300000;
    auto samples = std::vector<float>(total, 0.0f);
    // Alternating signs keep the RMS at 0.01, and 0.3 x 0.01 gives the 0.003 expected below.
    // Counting 1280-sample blocks back from 300000, 156 of them reach 100320; the next one, from
    // 99040, still holds speech.
    for (std::int64_t i = 0; i < 100000; ++i) samples[static_cast<std::size_t>(i)] = (i % 2 ? 0.01f : -0.01f);
    ArrayAudioSampleSource source(std::move(samples));
    const ChunkProcessor processor(source, total);
    // Blocks are aligned to the end of the recording.
    EXPECT_EQ(processor.speechEndSamples(), 100320);
    // Quiet frames are left out; 0.3 x the loud level.
    EXPECT_NEAR(processor.adaptiveSpeechRmsThreshold(), 0.003f, 1e-6);

    ArrayAudioSampleSource loud(std::vector<float>(total, 0.5f));
    // 0.3 x 0.5 would be 0.15, so 0.008 acts as the upper limit here.
    EXPECT_FLOAT_EQ(ChunkProcessor(loud, total).adaptiveSpeechRmsThreshold(), 0.008f);
    ArrayAudioSampleSource empty({});
    EXPECT_EQ(ChunkProcessor(empty, 0).speechEndSamples(), 0);
    EXPECT_TRUE(ChunkProcessor(empty, 0).frameEnergySums().empty());
}

TEST(ChunkProcessorPlanningTest, SpeechEndTrimmingExtendsAndDropsWindows) {
    const std::int64_t total = 400000;
    ArrayAudioSampleSource source(std::vector<float>(total, 0.0f));
    const ChunkProcessor processor(source, total);
    const ChunkProcessor::ChunkLayout layout{239360, 207360, 0, 0};
    const std::vector<Decision> decisions = {{0, false, false}, {207360, false, true}, {300000, false, true}};
    // The speech end, 250000, rounds up to 196 frames, or 250880. A full window of 239360 ending
    // there begins at 11520, so the second window takes in 207360 - 11520 = 195840 samples from
    // before its own start.
    const auto windows = processor.plannedWindows(decisions, layout, 250000, true, false);
    // The second window reaches back to fill a model window, ends below the recording's end and is
    // not the last; the third would start after the speech end and is not planned.
    const std::vector<Window> expected = {{0, 0, 0, 0, 239360, 239360, false},
                                          {1, 207360, 195840, 0, 250880, 250880, false}};
    EXPECT_EQ(windows, expected);

    // A trailing silence longer than a window produces no window of its own.
    const auto trimmed =
        processor.plannedWindows({{0, false, false}, {207360, false, false}}, layout, 100000, true, false);
    ASSERT_EQ(trimmed.size(), 1u);
    // The first window keeps its full length although speech ends at 100000.
    EXPECT_EQ(trimmed[0].audioEnd, 239360);
}

TEST(ChunkProcessorPlanningTest, ReadErrorsReachTheCaller) {
    FailingSource source(500000);
    const ChunkProcessor processor(source, 500000);
    // The exception has to pass through each call; if it were swallowed, unread samples could pass
    // for silence and shift the cuts.
    EXPECT_THROW(processor.speechEndSamples(), std::runtime_error);
    EXPECT_THROW(processor.frameEnergySums(), std::runtime_error);
    EXPECT_THROW(processor.silenceAlignedChunkStarts(239360, 207360, false, false), std::runtime_error);
}

}  // namespace
}  // namespace aurelon
