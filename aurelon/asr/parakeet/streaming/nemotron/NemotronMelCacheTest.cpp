/*
 * Checks where each mel column lands when a cache is cut from one chunk and put in front of the
 * next, and which inputs are refused. The arrays are filled by formulas that encode band, frame
 * and source, so a misplaced column shows up as a wrong value. The first test runs the full
 * hand-over on contiguous and padded arrays, the second covers absent, short and empty pieces, and
 * the third separates the two exception types.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMelCache.h"

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// A [1, bands, frames] float array whose element (b, f) is value(b, f); padded strides when asked.
template <class Value>
std::shared_ptr<MLMultiArray> mel(std::int64_t bands, std::int64_t frames, Value value, bool padded = false) {
    // Padded arrays put 2 elements between frames and 3 unused frames after each band: for 225
    // frames the band stride is 228 x 2 = 456. Code that ignored the strides would read the wrong
    // elements.
    auto array = padded ? MLMultiArray::create({1, bands, frames}, MLMultiArrayDataType::float32,
                                               {bands * (frames + 3) * 2, (frames + 3) * 2, 2})
                        : MLMultiArray::create({1, bands, frames}, MLMultiArrayDataType::float32);
    for (std::int64_t b = 0; b < bands; ++b)
        for (std::int64_t f = 0; f < frames; ++f) array->setValue({0, b, f}, value(b, f));
    return array;
}

// The + 1 keeps band 0, frame 0 from being 0, which would look like an unwritten column. Bands
// stay distinct as long as there are fewer than 1000 frames, and the values are small enough for a
// float to hold exactly, so the tests can compare with equality.
float current(std::int64_t band, std::int64_t frame) {
    return static_cast<float>(1000 * band + frame + 1);
}
// The negative sign tells cached frames from the current chunk's, even at the same band and frame.
float previous(std::int64_t band, std::int64_t frame) {
    return -static_cast<float>(1000 * band + frame + 1);
}

TEST(NemotronMelCacheTest, CarriesTheLastFramesOfEachChunkInFrontOfTheNext) {
    for (const bool padded : {false, true}) {
        SCOPED_TRACE(padded ? "padded strides" : "contiguous");
        // The 2240 ms numbers: 225 frames per chunk, a cache of 9, an input of 233.
        const auto before = mel(128, 225, previous, padded);
        const auto cache = NemotronMelCache::extractMelCache(*before, 9);
        ASSERT_EQ(cache->shape(), (std::vector<std::int64_t>{1, 128, 9}));
        const auto now = mel(128, 225, current, padded);
        const auto input = NemotronMelCache::prependMelCache(*now, cache.get(), 9, 233);
        ASSERT_EQ(input->shape(), (std::vector<std::int64_t>{1, 128, 233}));
        EXPECT_TRUE(input->isContiguous());
        // The first, second, a middle and the last band are enough to expose a wrong band stride.
        for (std::int64_t b : {0, 1, 64, 127}) {
            for (std::int64_t j = 0; j < 9; ++j)
                ASSERT_EQ(input->value({0, b, j}), previous(b, 216 + j)) << b << " " << j;
            for (std::int64_t j = 0; j < 224; ++j)
                ASSERT_EQ(input->value({0, b, 9 + j}), current(b, j)) << b << " " << j;
        }
        // Frame 224 is only the next chunk's context.
        const auto next = NemotronMelCache::extractMelCache(*now, 9);
        for (std::int64_t j = 0; j < 9; ++j) EXPECT_EQ(next->value({0, 5, j}), current(5, 216 + j));
    }
}

TEST(NemotronMelCacheTest, LeavesUnwrittenColumnsAtZero) {
    // After a reset there is no cache: the cache area is zero.
    const auto chunk = mel(4, 57, current);
    // 65 columns less 9 for the cache leave room for 56 of the 57 frames.
    const auto first = NemotronMelCache::prependMelCache(*chunk, nullptr, 9, 65);
    for (std::int64_t b = 0; b < 4; ++b) {
        for (std::int64_t j = 0; j < 9; ++j) EXPECT_EQ(first->value({0, b, j}), 0.0);
        for (std::int64_t j = 0; j < 56; ++j) EXPECT_EQ(first->value({0, b, 9 + j}), current(b, j));
    }
    // A short chunk leaves the tail at zero; a short cache leaves the columns up to the chunk at zero.
    const auto shortChunk = mel(4, 5, current);
    const auto shortCache = mel(4, 4, previous);
    const auto input = NemotronMelCache::prependMelCache(*shortChunk, shortCache.get(), 9, 65);
    for (std::int64_t b = 0; b < 4; ++b) {
        for (std::int64_t j = 0; j < 65; ++j) {
            // Columns 0 to 3 hold the cache, 4 to 8 are zero, 9 to 13 hold the chunk and 14 to 64
            // are zero. The chunk starts at column 9 however short the cache is.
            const double expected = j < 4 ? previous(b, j) : j < 9 ? 0.0 : j < 14 ? current(b, j - 9) : 0.0;
            ASSERT_EQ(input->value({0, b, j}), expected) << b << " " << j;
        }
    }
    // A chunk shorter than the cache is carried whole.
    const auto carried = NemotronMelCache::extractMelCache(*shortChunk, 9);
    ASSERT_EQ(carried->shape(), (std::vector<std::int64_t>{1, 4, 5}));
    // The last element of the last band, 3005, shows that the copy reaches the end of the source.
    EXPECT_EQ(carried->value({0, 3, 4}), current(3, 4));
    // A cache of 0 frames is valid and gives an array of zero width, not an error.
    EXPECT_EQ(NemotronMelCache::extractMelCache(*chunk, 0)->shape(), (std::vector<std::int64_t>{1, 4, 0}));
}

TEST(NemotronMelCacheTest, RefusesArraysItCannotRead) {
    const auto chunk = mel(4, 57, current);
    // Each of these breaks one rule: the element type, the rank, or the band count shared with the
    // chunk.
    const auto integers = MLMultiArray::create({1, 4, 57}, MLMultiArrayDataType::int32);
    const auto flat = MLMultiArray::create({4, 57}, MLMultiArrayDataType::float32);
    const auto otherBands = mel(3, 9, previous);
    EXPECT_THROW(NemotronMelCache::prependMelCache(*integers, nullptr, 9, 65), ASRError);
    EXPECT_THROW(NemotronMelCache::prependMelCache(*flat, nullptr, 9, 65), ASRError);
    EXPECT_THROW(NemotronMelCache::prependMelCache(*chunk, otherBands.get(), 9, 65), ASRError);
    EXPECT_THROW(NemotronMelCache::extractMelCache(*flat, 9), ASRError);
    // One frame more than the input holds is already refused. Bad sizes are the caller's error and
    // give std::invalid_argument, while unusable arrays give ASRError.
    EXPECT_THROW(NemotronMelCache::prependMelCache(*chunk, nullptr, 66, 65), std::invalid_argument);
    EXPECT_THROW(NemotronMelCache::prependMelCache(*chunk, nullptr, -1, 65), std::invalid_argument);
}

}  // namespace
}  // namespace aurelon
