#include "platform/crypto/SecureSeed.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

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

// A large buffer is filled to its last byte (a short read left unfilled would keep its zeros): in 4,096
// random bytes every byte value turns up, and no aligned 64-byte block stays all zero.
TEST(SecureSeedTest, FillReachesTheLastByte) {
    std::vector<std::byte> buffer(1 << 20);
    secureFill(buffer);
    std::set<std::byte> tail(buffer.end() - 4096, buffer.end());
    EXPECT_EQ(tail.size(), 256u);
    for (std::size_t block = 0; block < buffer.size(); block += 64) {
        bool anyNonZero = false;
        for (std::size_t k = block; k < block + 64; ++k) anyNonZero = anyNonZero || buffer[k] != std::byte{0};
        ASSERT_TRUE(anyNonZero) << block;
    }
    secureFill({});
}

}  // namespace
}  // namespace platform::crypto
