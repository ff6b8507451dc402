/*
 * Checks when the pool reuses or replaces an array, that threads sharing a key get one array, and
 * how floats are copied into contiguous and row-padded arrays. Each test builds its own optimizer,
 * so no pooled array carries over from one test to the next.
 */
#include "aurelon/shared/ANEMemoryOptimizer.h"

#include <gtest/gtest.h>

#include <thread>

namespace aurelon {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

TEST(ANEMemoryOptimizerTest, PooledBuffersAreReusedByKeyShapeAndType) {
    ANEMemoryOptimizer optimizer;
    auto first = optimizer.getPooledBuffer("frames", {2, 3}, MLMultiArrayDataType::float32);
    // The 7 tells a reused array from a new one, which would be zero-filled.
    first->setValue(0, 7);
    auto again = optimizer.getPooledBuffer("frames", {2, 3}, MLMultiArrayDataType::float32);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->value(0), 7.0);  // not cleared
    // `first` is still held here, so the new array cannot be given its address and the pointer
    // comparisons are conclusive.
    auto reshaped = optimizer.getPooledBuffer("frames", {4}, MLMultiArrayDataType::float32);
    EXPECT_NE(reshaped, first);
    auto back = optimizer.getPooledBuffer("frames", {2, 3}, MLMultiArrayDataType::float32);
    EXPECT_NE(back, first);  // allocated again after the replacement
    EXPECT_EQ(back->value(0), 0.0);
    EXPECT_NE(optimizer.getPooledBuffer("frames", {2, 3}, MLMultiArrayDataType::float16), back);
    optimizer.initializePooledBuffer("other", {5}, MLMultiArrayDataType::int32);
    // The replacements under "frames" share one entry; "other" is the second.
    EXPECT_EQ(optimizer.pooledBufferCount(), 2u);
    optimizer.clearBufferPool();
    EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
}

TEST(ANEMemoryOptimizerTest, ThePoolCanBeSharedBetweenThreads) {
    ANEMemoryOptimizer optimizer;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes only its own slot and the vector never
    // reallocates.
    std::vector<std::shared_ptr<MLMultiArray>> seen(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 50; ++k)
                seen[static_cast<std::size_t>(t)] =
                    optimizer.getPooledBuffer("shared", {16}, MLMultiArrayDataType::float32);
        });
    }
    // Joining first makes the writes to `seen` visible to the comparisons below.
    for (auto& thread : threads) thread.join();
    for (const auto& array : seen) EXPECT_EQ(array, seen[0]);
}

TEST(ANEMemoryOptimizerTest, OptimizedCopyWritesFromTheOffsetAndPads) {
    ANEMemoryOptimizer optimizer;
    const std::vector<float> source = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto array = MLMultiArray::create({16}, MLMultiArrayDataType::float32);
    // Marks every element, so one the copy should not touch can be recognised.
    for (std::int64_t k = 0; k < 16; ++k) array->setValue(k, -1);
    optimizer.optimizedCopy(source, *array, 12, true);
    EXPECT_EQ(array->toFloatVector(),
              (std::vector<float>{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 3, 4}));
    // Ten values fill elements 4 to 13, then padding clears 14 and 15; the first four keep -1.
    optimizer.optimizedCopy(source, *array, 4, true);
    EXPECT_EQ(array->toFloatVector(),
              (std::vector<float>{-1, -1, -1, -1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}));
    // Without padding only element 0 changes; element 14 still holds the zero from the copy
    // before.
    optimizer.optimizedCopy(std::vector<float>{42}, *array, 0, false);
    EXPECT_EQ(array->value(0), 42.0);
    EXPECT_EQ(array->value(14), 0.0);
    auto ints = MLMultiArray::create({4}, MLMultiArrayDataType::int32);
    optimizer.optimizedCopy(source, *ints, 0, true);  // other types are left alone
    EXPECT_EQ(ints->toFloatVector(), (std::vector<float>{0, 0, 0, 0}));
    // Offset 16, the count itself, would be accepted and copy nothing; 17 is the first one
    // refused.
    EXPECT_THROW(optimizer.optimizedCopy(source, *array, 17, false), std::out_of_range);
}

TEST(ANEMemoryOptimizerTest, OptimizedCopyIntoPaddedRowsFillsEveryRowAndClearsPadding) {
    ANEMemoryOptimizer optimizer;
    auto array = optimizer.createAlignedArray({3, 5}, MLMultiArrayDataType::float32);
    auto* raw = array->data<float>();
    // Three rows of 16 slots make 48, though the array has only 15 logical elements.
    for (int k = 0; k < 48; ++k) raw[k] = -7;  // stale memory, padding included
    std::vector<float> source(12);
    for (std::size_t k = 0; k < source.size(); ++k) source[k] = static_cast<float>(k + 1);
    // The 12 values land in logical elements 1 to 12 and cross two row ends. Elements 13 and 14
    // are cleared, and element 0 keeps its -7.
    optimizer.optimizedCopy(source, *array, 1, true);
    EXPECT_EQ(array->toFloatVector(), (std::vector<float>{-7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0}));
    for (int row = 0; row < 3; ++row) {
        for (int slot = 5; slot < 16; ++slot) EXPECT_EQ(raw[row * 16 + slot], 0.0f) << row << "," << slot;
    }
}

}  // namespace
}  // namespace aurelon
