#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/vad/VadTestProbabilities.h"
#include "aurelon/vad/fsmn/FsmnVadManager.h"
#include "aurelon/vad/fsmn/FsmnVadTestPrinting.h"

namespace aurelon {
namespace {

using Segments = std::vector<FsmnVadSegment>;

TEST(FsmnVadDecisionTest, SegmentsFollowTheRingOfSpeechFrames) {
    std::vector<float> sparse(400, 1.0f);  // 14 speech frames in every 20: never 15
    for (std::size_t f = 0; f < sparse.size(); ++f) sparse[f] = (f % 20) < 14 ? 0.0f : 1.0f;
    struct Case {
        const char* label;
        std::vector<float> silence;
        Segments expected;
    };
    const Case cases[] = {
        {"exactly 0.2 is speech", vadtest::probabilities(30, 0.2f), {{0, 300}}},
        {"0.2000001 is not", vadtest::probabilities(30, 0.2000001f), {}},
        // Opens at frame 114 (start 79); the latch holds to frame 303; the counter reaches 80 at frame 383.
        {"frames 100 to 299 of 600", vadtest::probabilities(600, 1.0f, {{100, 299, 0.0f}}), {{790, 3130}}},
        {"1,000 frames of speech", vadtest::probabilities(1000, 0.0f), {{0, 10000}}},
        // Cut at frame 6,000; frame 6,001 opens the next one 35 frames back.
        {"7,000 frames of speech", vadtest::probabilities(7000, 0.0f), {{0, 60000}, {59660, 70000}}},
        {"fewer than 15 of any 20", sparse, {}},
        {"not-a-number is no speech",
         vadtest::probabilities(100, std::numeric_limits<float>::quiet_NaN()),
         {}},
        {"no frames", {}, {}},
        // A pause of 10 frames clears the latch, but speech sets it again long before 80 frames.
        {"short pauses stay inside",
         vadtest::probabilities(600, 1.0f, {{100, 199, 0.0f}, {210, 299, 0.0f}}),
         {{790, 3130}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(FsmnVadManager::decide(c.silence), c.expected);
    }
}

TEST(FsmnVadDecisionTest, TheSmallestBucketThatHoldsTheFramesIsChosen) {
    const std::pair<std::int64_t, std::optional<std::int64_t>> cases[] = {
        {0, 512},     {1, 512},     {512, 512},   {513, 1024},  {1024, 1024},
        {1025, 2048}, {2048, 2048}, {2049, 3072}, {3072, 3072}, {3073, std::nullopt},
    };
    for (const auto& [frameCount, bucket] : cases) {
        SCOPED_TRACE(frameCount);
        EXPECT_EQ(FsmnVadManager::bucketSize(frameCount), bucket);
    }
}

}  // namespace
}  // namespace aurelon
