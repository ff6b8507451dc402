#include "aurelon/shared/PendingSamples.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace aurelon {
namespace {

// Sample n of a stream is n, so a view shows at once which samples it holds.
std::vector<float> counting(std::size_t from, std::size_t count) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(from + i);
    return out;
}

// Appends and consumes in every mix of sizes (one sample, a few, more than is held, exactly what is
// held, across the compaction point) and compares the pending samples with an erased-from-the-front
// vector after every step.
TEST(PendingSamplesTest, HoldsWhatAVectorErasedFromTheFrontHolds) {
    struct Step {
        std::size_t append;
        std::size_t consume;
    };
    const std::vector<Step> steps = {
        {0, 0},       {1, 0},    {0, 1},     {0, 1},     {7, 3},       {1000, 2},    {0, 500},     {0, 1},
        {5121, 0},    {0, 2560}, {0, 2561},  {30001, 0}, {0, 1280},    {1, 1280},    {0, 16000},   {0, 17000},
        {30001, 999}, {7, 7},    {0, 40000}, {1, 99999}, {2560, 1280}, {2560, 1280}, {2560, 1280}, {1, 3840},
    };
    PendingSamples pending;
    std::vector<float> reference;
    std::size_t next = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const auto samples = counting(next, steps[i].append);
        next += steps[i].append;
        pending.append(samples);
        reference.insert(reference.end(), samples.begin(), samples.end());
        pending.consume(steps[i].consume);
        reference.erase(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                   steps[i].consume, reference.size())));
        ASSERT_EQ(pending.size(), reference.size());
        EXPECT_EQ(pending.empty(), reference.empty());
        EXPECT_EQ(std::vector<float>(pending.view().begin(), pending.view().end()), reference);
        if (!reference.empty()) EXPECT_EQ(pending.data()[0], reference.front());
    }
}

// One long append taken a chunk at a time: the samples are moved only when the consumed part has
// grown to half of what is stored, a handful of times in all, not once per chunk.
TEST(PendingSamplesTest, ALongAppendIsTakenChunkByChunkWithFewMoves) {
    constexpr std::size_t kChunk = 1280;
    constexpr std::size_t kChunks = 4096;
    PendingSamples pending;
    pending.append(counting(0, kChunk * kChunks + 5));
    std::size_t moves = 0;
    for (std::size_t n = 0; n < kChunks; ++n) {
        ASSERT_EQ(pending.data()[0], static_cast<float>(n * kChunk));
        const float* before = pending.data();
        pending.consume(kChunk);
        if (pending.data() != before + kChunk) ++moves;
    }
    EXPECT_EQ(std::vector<float>(pending.view().begin(), pending.view().end()),
              counting(kChunk * kChunks, 5));
    // Each move halves what is stored: log2(4096) of them.
    EXPECT_LE(moves, 13u);
    EXPECT_GE(moves, 1u);
}

TEST(PendingSamplesTest, AssignClearAndReleaseStartAfresh) {
    PendingSamples pending;
    pending.append(counting(0, 100));
    pending.consume(30);
    pending.assign(counting(500, 3));
    EXPECT_EQ(std::vector<float>(pending.view().begin(), pending.view().end()), counting(500, 3));
    pending.consume(1);
    pending.appendZeros(2);
    EXPECT_EQ(std::vector<float>(pending.view().begin(), pending.view().end()),
              (std::vector<float>{501, 502, 0, 0}));
    pending.clear();
    EXPECT_TRUE(pending.empty());
    pending.append(counting(9, 1));
    EXPECT_EQ(pending.data()[0], 9.0f);
    pending.release();
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(pending.max_size(), std::vector<float>().max_size());
}

}  // namespace
}  // namespace aurelon
