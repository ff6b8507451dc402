#include "platform/crypto/SecureSeed.h"

#include <gtest/gtest.h>

#include <set>

namespace platform::crypto {
namespace {

// Eight fresh bytes per call: 128 seeds are all different, and together they set every bit at least
// once and clear it at least once (a stuck byte or a short read would not; by chance, a bit stays
// fixed in 128 fair draws with odds of 2^-127).
TEST(SecureSeedTest, EachCallGivesEightFreshBytes) {
    std::set<std::uint64_t> seeds;
    std::uint64_t anySet = 0, allSet = ~0ULL;
    for (int k = 0; k < 128; ++k) {
        const std::uint64_t seed = secureSeed();
        seeds.insert(seed);
        anySet |= seed;
        allSet &= seed;
    }
    EXPECT_EQ(seeds.size(), 128u);
    EXPECT_EQ(anySet, ~0ULL);
    EXPECT_EQ(allSet, 0ULL);
}

}  // namespace
}  // namespace platform::crypto
