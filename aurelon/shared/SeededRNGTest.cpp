#include "aurelon/shared/SeededRNG.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace aurelon {
namespace {

// The inverse of an odd number modulo 2^64 (Newton's iteration doubles the correct bits each step).
std::uint64_t inverse(std::uint64_t odd) {
    std::uint64_t x = odd;
    for (int k = 0; k < 6; ++k) x *= 2 - odd * x;
    return x;
}

std::uint64_t rotr(std::uint64_t x, int k) {
    return (x >> k) | (x << (64 - k));
}

// A generator whose next draw is `wanted`: the output depends on the second word alone.
SeededRNG drawingNext(std::uint64_t wanted) {
    SeededRNG rng(0);
    rng.state[1] = rotr(wanted * inverse(9), 7) * inverse(5);
    return rng;
}

TEST(SeededRNGTest, SeedZeroGivesTheKnownStateAndDraws) {
    SeededRNG rng(0);
    EXPECT_EQ(rng.state, (std::array<std::uint64_t, 4>{0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL,
                                                       0x06C45D188009454FULL, 0xF88BB8A8724C81ECULL}));
    EXPECT_EQ(rng.next(), 0x99EC5F36CB75F2B4ULL);
    EXPECT_EQ(rng.next(), 0xBF6E1F784956452AULL);
    EXPECT_EQ(rng.next(), 0x1A5F849D4933E6E0ULL);
}

TEST(SeededRNGTest, TheStateIsFourSplitMixStepsAndCopiesReplay) {
    for (const std::uint64_t seed : {1ULL, 0xFFFFFFFFFFFFFFFFULL, 0x123456789ABCDEFULL}) {
        SCOPED_TRACE(seed);
        SplitMix64 spread{seed};
        SeededRNG rng(seed);
        for (const auto word : rng.state) EXPECT_EQ(word, spread.next());
        SeededRNG copy = rng;
        for (int k = 0; k < 5; ++k) EXPECT_EQ(copy.next(), rng.next());
        EXPECT_NE(SeededRNG(seed + 1).next(), SeededRNG(seed).next());
    }
}

TEST(SeededRNGTest, BoundedDrawsUseTheLowWordAndRejectOnlyTheBiasedBand) {
    struct Case {
        std::uint64_t draw;
        std::uint32_t bound;
        std::uint32_t value;
    };
    const Case cases[] = {
        {0xFFFFFFFF'FFFFFFFFULL, (1u << 24) + 1, 1u << 24},  // the top of the closed unit range
        {0xABCDEF01'00000001ULL, (1u << 24) + 1, 0},         // the high word is never used
        {0x00000000'80000001ULL, 10, 5},
        {0x00000000'FFFFFFFFULL, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.draw);
        SeededRNG rng = drawingNext(c.draw);
        SeededRNG after = rng;
        after.next();
        EXPECT_EQ(rng.next(c.bound), c.value);
        EXPECT_EQ(rng.state, after.state);  // one draw, no rejection
    }
    // r = 0 gives a product whose low word (0) lies in the rejected band 2^32 mod b: drawn again.
    SeededRNG rejecting = drawingNext(0);
    SeededRNG replay = rejecting;
    replay.next();
    const auto second = static_cast<std::uint32_t>(replay.next());
    EXPECT_EQ(rejecting.next(7), static_cast<std::uint32_t>((static_cast<std::uint64_t>(second) * 7) >> 32));
    EXPECT_EQ(rejecting.state, replay.state);
}

TEST(SeededRNGTest, UnitFloatsCoverTheClosedRangeExactly) {
    SeededRNG top = drawingNext(0xFFFFFFFFULL);
    EXPECT_EQ(top.unitFloat(), 1.0f);
    SeededRNG bottom = drawingNext(1);
    EXPECT_EQ(bottom.unitFloat(), 0.0f);
    // (2^31 (2^24 + 1)) >> 32 = 2^23: one half.
    SeededRNG half = drawingNext(0x80000000ULL);
    EXPECT_EQ(half.unitFloat(), 0.5f);

    // Fair to the eye over many draws, and usable by the standard distributions.
    SeededRNG rng(42);
    std::map<int, int> tenths;
    for (int k = 0; k < 20000; ++k) ++tenths[static_cast<int>(rng.unitFloat() * 10)];
    for (int k = 0; k < 10; ++k) EXPECT_NEAR(tenths[k], 2000, 200) << k;
    std::uniform_int_distribution<int> die(1, 6);
    EXPECT_GE(die(rng), 1);
}

}  // namespace
}  // namespace aurelon
