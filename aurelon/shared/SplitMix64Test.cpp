#include "aurelon/shared/SplitMix64.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kMul1 = 0xBF58476D1CE4E5B9ULL;
constexpr std::uint64_t kMul2 = 0x94D049BB133111EBULL;

// An independent mix (the published finaliser) and its inverse, to choose states by their output.
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * kMul1;
    z = (z ^ (z >> 27)) * kMul2;
    return z ^ (z >> 31);
}

std::uint64_t inverseOf(std::uint64_t odd) {
    std::uint64_t inverse = odd;  // right to 3 bits; each round doubles the correct bits
    for (int round = 0; round < 5; ++round) inverse *= 2 - odd * inverse;
    return inverse;
}

std::uint64_t unshift(std::uint64_t value, int shift) {
    std::uint64_t out = value;
    for (int k = 0; k < 64 / shift + 1; ++k) out = value ^ (out >> shift);
    return out;
}

std::uint64_t unmix(std::uint64_t output) {
    std::uint64_t z = unshift(output, 31);
    z = unshift(z * inverseOf(kMul2), 27);
    return unshift(z * inverseOf(kMul1), 30);
}

// The state whose next step returns `output`.
SplitMix64 stateGiving(std::uint64_t output) {
    return SplitMix64{unmix(output) - kGamma};
}

TEST(SplitMix64Test, StepsFollowTheSeedUnchangedAndTheDerivedDrawsUseThem) {
    for (const std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xFFFFFFFFFFFFFFFFULL}) {
        SplitMix64 generator{seed};
        EXPECT_EQ(generator.state, seed);
        std::uint64_t state = seed;
        for (int k = 0; k < 4; ++k) {
            state += kGamma;
            EXPECT_EQ(generator.next(), mix(state)) << seed;
        }
        state += kGamma;
        EXPECT_EQ(generator.nextDouble(), static_cast<double>(mix(state) >> 11) / 9007199254740992.0);
        state += kGamma;
        EXPECT_EQ(generator.nextFloat(),
                  static_cast<float>(static_cast<double>(mix(state) >> 11) / 9007199254740992.0));
        EXPECT_EQ(generator.state, state);
    }
    EXPECT_EQ(unmix(mix(0x0123456789ABCDEFULL)), 0x0123456789ABCDEFULL);
}

TEST(SplitMix64Test, AGaussianTakesTwoStepsLogFirstThenCosine) {
    SplitMix64 generator{7};
    for (int n = 1; n <= 5; ++n) {
        SplitMix64 copy = generator;
        const double u1 = copy.nextDouble();
        const double u2 = copy.nextDouble();
        const auto expected = static_cast<float>(std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) *
                                                 std::cos(6.283185307179586 * u2));
        EXPECT_EQ(generator.nextGaussian(), expected);
        EXPECT_EQ(generator.state, 7 + 2 * static_cast<std::uint64_t>(n) * kGamma);
    }
}

TEST(SplitMix64Test, ExtremeDrawsStayFiniteAndTheFloatMayRoundToOne) {
    // A first draw of exactly 0: the logarithm sees 1e-12.
    SplitMix64 zero = stateGiving(0);
    SplitMix64 probe = zero;
    EXPECT_EQ(probe.next(), 0u);
    const double u2 = SplitMix64{zero.state + kGamma}.nextDouble();
    const float g = zero.nextGaussian();
    EXPECT_TRUE(std::isfinite(g));
    EXPECT_EQ(g, static_cast<float>(std::sqrt(-2.0 * std::log(1e-12)) * std::cos(6.283185307179586 * u2)));
    EXPECT_LE(std::fabs(g), 7.44f);

    // A double of 1 − 2^−25 or more becomes 1.0 in single precision; one just below does not.
    SplitMix64 top = stateGiving(~0ULL);
    EXPECT_EQ(SplitMix64{top}.nextDouble(), 1.0 - 0x1.0p-53);
    EXPECT_EQ(top.nextFloat(), 1.0f);
    const std::uint64_t threshold = static_cast<std::uint64_t>((1.0 - 0x1.0p-25) * 0x1.0p53) << 11;
    EXPECT_EQ(stateGiving(threshold).nextFloat(), 1.0f);
    EXPECT_LT(stateGiving(threshold - (1ULL << 11)).nextFloat(), 1.0f);
}

// A fill is what as many single draws give, bit for bit, and leaves the same state: on sizes that stay
// on the calling thread, around where the pool takes over, odd counts and fills split into many bands,
// from fresh seeds and from a state part way through a stream.
TEST(SplitMix64Test, AFillEqualsSingleDrawsBitForBit) {
    for (const std::uint64_t seed : {0ULL, 42ULL, 0xFFFFFFFFFFFFFFFFULL, 0x0123456789ABCDEFULL})
        for (const std::size_t size : {0u, 1u, 2u, 255u, 1023u, 1024u, 1025u, 4097u, 65'537u, 300'001u}) {
            SplitMix64 single{seed};
            single.nextFloat();  // an odd number of steps before the fill
            SplitMix64 bulk = single;
            std::vector<std::uint32_t> expected(size);
            for (std::uint32_t& bits : expected) bits = std::bit_cast<std::uint32_t>(single.nextGaussian());
            std::vector<float> values(size, -99.0f);
            bulk.fillGaussians(values);
            std::size_t differing = 0;
            for (std::size_t k = 0; k < size; ++k)
                differing += std::bit_cast<std::uint32_t>(values[k]) != expected[k];
            EXPECT_EQ(differing, 0u) << seed << " " << size;
            EXPECT_EQ(bulk.state, single.state) << seed << " " << size;
            EXPECT_EQ(bulk.next(), single.next());
        }
}

// Any stretch of the stream can be drawn on its own, whichever thread a band of a fill lands on.
TEST(SplitMix64Test, AStretchOfDrawsStartsAtItsOwnPlace) {
    struct Case {
        std::uint64_t seed;
        std::uint64_t skipped;
        std::size_t size;
    };
    for (const Case c : {Case{0, 0, 3}, Case{42, 1, 1}, Case{42, 1000, 7}, Case{~0ULL, 4097, 33},
                         Case{0x0123456789ABCDEFULL, 12'345, 2}}) {
        SplitMix64 single{c.seed};
        for (std::uint64_t k = 0; k < c.skipped; ++k) single.nextGaussian();
        std::vector<float> values(c.size);
        SplitMix64::gaussiansAt(c.seed, c.skipped, values);
        for (std::size_t k = 0; k < c.size; ++k)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(values[k]),
                      std::bit_cast<std::uint32_t>(single.nextGaussian()))
                << c.seed << " " << c.skipped << " " << k;
    }
}

}  // namespace
}  // namespace aurelon
