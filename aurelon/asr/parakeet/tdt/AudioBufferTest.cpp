/*
 * Walks one five-sample buffer through filling, wrapping, refusal, partial reads and clearing.
 * Each step depends on what the one before left in the ring.
 */
#include "aurelon/asr/parakeet/tdt/AudioBuffer.h"

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"

namespace aurelon {
namespace {

TEST(AudioBufferTest, HandsOutChunksInOrderAcrossTheWrap) {
    AudioBuffer buffer(5);
    buffer.append(std::vector<float>{1, 2, 3, 4});
    EXPECT_EQ(buffer.getChunk(3), (std::vector<float>{1, 2, 3}));
    // One sample is still held, so these four fill the ring: 5 goes into the last slot, and 6, 7
    // and 8 into the first three.
    buffer.append(std::vector<float>{5, 6, 7, 8});  // wraps around the end of the storage
    EXPECT_EQ(buffer.peekAvailable(), (std::vector<float>{4, 5, 6, 7, 8}));
    EXPECT_FLOAT_EQ(buffer.utilization(), 1.0f);
    EXPECT_THROW(buffer.append(std::vector<float>{9}), ASRError);
    EXPECT_EQ(buffer.availableSamples(), 5);  // a refused append adds nothing
    EXPECT_FALSE(buffer.getChunk(6));
    EXPECT_FALSE(buffer.getChunk(0));
    EXPECT_EQ(buffer.getChunk(4), (std::vector<float>{4, 5, 6, 7}));
    EXPECT_FALSE(buffer.getChunkWithPartial(3, false));
    EXPECT_EQ(buffer.getChunkWithPartial(3, true), (std::vector<float>{8}));
    EXPECT_FALSE(buffer.getChunkWithPartial(3, true));

    const auto chunks = buffer.processedChunks();
    ASSERT_EQ(chunks.size(), 3u);
    // The three successful takes had 3, 4 and 1 samples, giving the ranges 0 to 3, 3 to 7 and 7 to
    // 8; refused requests leave no record.
    EXPECT_EQ(chunks[1].startSample, 3);
    EXPECT_EQ(chunks[2].endSample, 8);
    buffer.append(std::vector<float>{1});
    buffer.clear();
    EXPECT_EQ(buffer.availableSamples(), 0);
    EXPECT_TRUE(buffer.processedChunks().empty());
}

}  // namespace
}  // namespace aurelon
