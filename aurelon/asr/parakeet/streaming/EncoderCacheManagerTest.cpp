/*
 * Checks the shapes, element types and zero content of new caches, the error raised for impossible
 * shapes, and the lookup of caches in an output. The outputs are built by hand from a dictionary,
 * so no model is needed.
 */
#include "aurelon/asr/parakeet/streaming/EncoderCacheManager.h"

#include <gtest/gtest.h>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModelError.h"

namespace aurelon {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Reads through value(), which gives a number comparable with 0.0 for every element type used
// here, so one helper serves float32, float16 and int32 arrays.
bool allZero(const MLMultiArray& array) {
    for (std::int64_t k = 0; k < array.count(); ++k)
        if (array.value(k) != 0.0) return false;
    return true;
}

TEST(EncoderCacheManagerTest, MakesZeroCachesOfTheGivenShapes) {
    const auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    ASSERT_TRUE(caches.channel && caches.time && caches.len);
    EXPECT_EQ(caches.channel->shape(), (std::vector<std::int64_t>{17, 1, 70, 512}));
    // 17 * 1 * 70 * 512 = 609,280; the time cache below has 17 * 1 * 512 * 8 = 69,632 elements.
    EXPECT_EQ(caches.channel->count(), 609'280);
    EXPECT_EQ(caches.channel->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(caches.time->count(), 69'632);
    EXPECT_EQ(caches.time->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(caches.len->count(), 1);
    EXPECT_EQ(caches.len->dataType(), MLMultiArrayDataType::int32);
    EXPECT_TRUE(allZero(*caches.channel));
    EXPECT_TRUE(allZero(*caches.time));
    EXPECT_TRUE(allZero(*caches.len));

    // createInitialCaches uses only float32 and int32, so another element type has to be tried
    // through createZeroArray directly.
    const auto half = EncoderCacheManager::createZeroArray({2, 3}, MLMultiArrayDataType::float16);
    EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
    EXPECT_TRUE(allZero(*half));
}

TEST(EncoderCacheManagerTest, ShapesThatCannotBeMadeAreErrorsNotAborts) {
    EXPECT_THROW(EncoderCacheManager::createZeroArray({1, -1}, MLMultiArrayDataType::float32),
                 platform::coreml::MLModelError);
    // Each dimension is valid alone, but their product, 2 to the power 80, does not fit in 64
    // bits.
    EXPECT_THROW(EncoderCacheManager::createZeroArray({1LL << 40, 1LL << 40}, MLMultiArrayDataType::float32),
                 platform::coreml::MLModelError);
    // The channel shape is valid and the time shape is not, so the error comes from the second
    // array and must still reach the caller.
    EXPECT_THROW(EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, -1, 512, 8}, {1}}),
                 platform::coreml::MLModelError);
}

TEST(EncoderCacheManagerTest, ReadsTheCachesAnOutputHolds) {
    auto channel = MLMultiArray::create({1, 2}, MLMultiArrayDataType::float32);
    auto time = MLMultiArray::create({3}, MLMultiArrayDataType::float32);
    const MLDictionaryFeatureProvider output(
        {{"c", MLFeatureValue(channel)}, {"t", MLFeatureValue(time)}, {"n", MLFeatureValue::fromInt64(4)}});
    const auto withoutLength = EncoderCacheManager::extractCachesFromOutput(output, "c", "t", "len");
    // Comparing shared pointers compares addresses, so this expects the very array that was put
    // in, not an equal copy.
    EXPECT_EQ(withoutLength.channel, channel);
    EXPECT_EQ(withoutLength.time, time);
    EXPECT_EQ(withoutLength.len, nullptr);
    // A value that is not a multi-array counts as absent.
    EXPECT_EQ(EncoderCacheManager::extractCachesFromOutput(output, "c", "t", "n").len, nullptr);
}

}  // namespace
}  // namespace aurelon
