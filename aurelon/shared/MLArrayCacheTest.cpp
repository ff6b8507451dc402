/*
 * Exercises the cache through its public calls, using the counts per key and the number of keys to
 * see what was kept. The tests cover reuse order, the division of the default budget of 100 among
 * keys, prewarming with its failures, and the identity of the shared instance.
 */
#include "aurelon/shared/MLArrayCache.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using platform::coreml::MLMultiArrayDataType;
using Key = MLArrayCache::CacheKey;

TEST(MLArrayCacheTest, ReturnedArraysAreHandedOutAgainLastInFirstOut) {
    MLArrayCache cache;
    auto a = cache.getArray({1, 240000}, MLMultiArrayDataType::float32);
    EXPECT_EQ(cache.keyCount(), 0u);  // a new array is not recorded
    EXPECT_EQ(a->value(0), 0.0);
    a->setValue(0, 5);
    cache.returnArray(a);
    EXPECT_EQ(cache.count(Key{{1, 240000}, MLMultiArrayDataType::float32}), 1u);
    auto again = cache.getArray({1, 240000}, MLMultiArrayDataType::float32);
    EXPECT_EQ(again, a);
    EXPECT_EQ(again->value(0), 5.0);  // not cleared
    EXPECT_EQ(cache.keyCount(), 1u);  // the emptied list stays
    // The data type is part of the key, so the same shape in half precision is a different array.
    EXPECT_NE(cache.getArray({1, 240000}, MLMultiArrayDataType::float16), a);
}

TEST(MLArrayCacheTest, KeysShareTheBudget) {
    MLArrayCache one;
    // Each array goes back before the next is taken, so a single one circulates.
    for (int k = 0; k < 120; ++k) one.returnArray(one.getArray({4}, MLMultiArrayDataType::float32));
    EXPECT_EQ(one.count(Key{{4}, MLMultiArrayDataType::float32}), 1u);  // the same array kept coming back

    MLArrayCache single;
    std::vector<MLArrayCache::Array> arrays;
    // All 120 are taken before any is returned, which makes them distinct; the last 20 returned
    // are then refused.
    for (int k = 0; k < 120; ++k) arrays.push_back(single.getArray({4}, MLMultiArrayDataType::float32));
    for (auto& array : arrays) single.returnArray(array);
    EXPECT_EQ(single.count(Key{{4}, MLMultiArrayDataType::float32}), 100u);

    MLArrayCache three;
    // These two keys exist before size 3 is returned. Its first return sees two keys and a limit
    // of 50; from the second on there are three keys, so the list stops at 100 / 3 = 33.
    for (std::int64_t size : {1, 2}) three.returnArray(three.getArray({size}, MLMultiArrayDataType::float32));
    arrays.clear();
    for (int k = 0; k < 40; ++k) arrays.push_back(three.getArray({3}, MLMultiArrayDataType::float32));
    for (auto& array : arrays) three.returnArray(array);
    EXPECT_EQ(three.count(Key{{3}, MLMultiArrayDataType::float32}), 33u);
}

TEST(MLArrayCacheTest, PrewarmFillsEachKeyWithItsShare) {
    struct Case {
        std::size_t pairs, each;
    };
    // Thirty pairs get 100 / 30 = 3 arrays each. With 150 the share is 0, but every pair still
    // leaves an empty list, so the key count below is 150.
    for (const Case c : {Case{1, 5}, Case{3, 5}, Case{30, 3}, Case{150, 0}}) {
        SCOPED_TRACE(c.pairs);
        MLArrayCache cache;
        std::vector<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>> shapes;
        for (std::size_t k = 0; k < c.pairs; ++k)
            shapes.push_back({{1, static_cast<std::int64_t>(k + 1)}, MLMultiArrayDataType::float32});
        cache.prewarm(shapes);
        EXPECT_EQ(cache.keyCount(), c.pairs);
        EXPECT_EQ(cache.count(Key{{1, 1}, MLMultiArrayDataType::float32}), c.each);
    }
    MLArrayCache cache;
    cache.prewarm({});
    EXPECT_EQ(cache.keyCount(), 0u);
    // A pair that cannot be created is skipped; the others are stored.
    cache.prewarm({{{1, -1}, MLMultiArrayDataType::float32}, {{2}, MLMultiArrayDataType::int32}});
    // The failed pair leaves no key behind, not even an empty list.
    EXPECT_EQ(cache.keyCount(), 1u);
    EXPECT_EQ(cache.count(Key{{2}, MLMultiArrayDataType::int32}), 5u);
    cache.clear();
    EXPECT_EQ(cache.keyCount(), 0u);
}

TEST(MLArrayCacheTest, TheSharedCacheIsOneObject) {
    EXPECT_EQ(&sharedMLArrayCache(), &sharedMLArrayCache());
}

}  // namespace
}  // namespace aurelon
