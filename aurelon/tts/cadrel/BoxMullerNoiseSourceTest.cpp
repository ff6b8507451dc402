#include "aurelon/tts/cadrel/BoxMullerNoiseSource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace aurelon {
namespace {

constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;

// The uniform of one counter value (the state after the addition), from the formulas: SplitMix64's
// mixer without its final xor-shift, the top 24 bits plus one, times 2^-24.
float uniformOf(std::uint64_t counter) {
    std::uint64_t z = counter;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<float>((z >> 40) + 1) * 0x1p-24f;
}

// Values 2k (cosine) and 2k + 1 (sine) of a seed, from pair k's counters seed + (2k + 1)γ, seed + (2k + 2)γ.
std::vector<float> reference(std::uint64_t seed, std::size_t count) {
    std::vector<float> out;
    for (std::uint64_t k = 0; out.size() < count; ++k) {
        const float u1 = uniformOf(seed + (2 * k + 1) * kGamma);
        const float u2 = uniformOf(seed + (2 * k + 2) * kGamma);
        const float r = std::sqrt(std::log(u1) * -2.0f);
        const float theta = u2 * 6.283185f;
        out.push_back(r * std::cos(theta));
        out.push_back(r * std::sin(theta));
    }
    out.resize(count);
    return out;
}

std::vector<float> draw(BoxMullerNoiseSource& noise, std::size_t count) {
    std::vector<float> values(count);
    for (float& v : values) v = noise.nextGaussian();
    return values;
}

TEST(BoxMullerNoiseSourceTest, SeedsGivePairsOfCosineThenSineFromTheFormulas) {
    for (const std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{42}, kGamma, ~std::uint64_t{0}}) {
        SCOPED_TRACE(seed);
        BoxMullerNoiseSource noise(seed);
        EXPECT_EQ(noise.state, seed);
        EXPECT_EQ(draw(noise, 9), reference(seed, 9));
        EXPECT_EQ(noise.state, seed + 10 * kGamma);  // five pairs, the last sine held
        EXPECT_TRUE(noise.spare.has_value());
    }
    // Seed 1's first value comes from the counters 1 + γ and 1 + 2γ.
    BoxMullerNoiseSource one(1);
    const float u1 = uniformOf(1 + kGamma), u2 = uniformOf(1 + 2 * kGamma);
    EXPECT_EQ(one.nextGaussian(), std::sqrt(std::log(u1) * -2.0f) * std::cos(u2 * 6.283185f));
    EXPECT_NEAR(reference(1, 1)[0], -0.0282498f, 1e-6f);
}

TEST(BoxMullerNoiseSourceTest, SeedZeroIsTheGoldenGamma) {
    BoxMullerNoiseSource zero(0), gamma(kGamma);
    EXPECT_EQ(zero.state, kGamma);
    EXPECT_EQ(draw(zero, 6), draw(gamma, 6));
}

TEST(BoxMullerNoiseSourceTest, UniformsAreTwentyFourBitsAndNeverZero) {
    // The counter 0 mixes to 0: the smallest uniform 2^-24. Its radius stays finite.
    BoxMullerNoiseSource smallest(0 - kGamma);
    EXPECT_EQ(smallest.nextUniform(), 0x1p-24f);
    EXPECT_EQ(smallest.state, 0u);
    BoxMullerNoiseSource noise(99);
    for (int i = 0; i < 10000; ++i) {
        const float u = noise.nextUniform();
        ASSERT_GT(u, 0.0f);
        ASSERT_LE(u, 1.0f);
        ASSERT_EQ(u * 0x1p24f, std::floor(u * 0x1p24f));  // a multiple of 2^-24
    }
    BoxMullerNoiseSource tiny(0 - kGamma);
    EXPECT_TRUE(std::isfinite(tiny.nextGaussian()));
}

TEST(BoxMullerNoiseSourceTest, FillingEqualsSingleDrawsAndHoldsTheSineOfAnOddCount) {
    // Large fills are drawn in bands on several threads (from 32,768 pairs on); the last seed wraps
    // the generator's state within the first band.
    for (const std::uint64_t seed : {std::uint64_t{7}, ~std::uint64_t{0}})
        for (const std::size_t n : {0u, 1u, 2u, 7u, 1024u, 98'307u, 262'150u}) {
            SCOPED_TRACE(testing::Message() << seed << " " << n);
            BoxMullerNoiseSource bulk(seed), single(seed);
            std::vector<float> values(n);
            bulk.fill(values);
            EXPECT_EQ(values, reference(seed, n));
            EXPECT_EQ(values, draw(single, n));
            EXPECT_EQ(bulk, single);
            // An odd count leaves out the last pair's sine; the next draw returns it.
            EXPECT_EQ(bulk.spare.has_value(), n % 2 == 1);
            EXPECT_EQ(bulk.nextGaussian(), reference(seed, n + 1)[n]);
        }
    // A held sine is written first, then whole pairs continue.
    BoxMullerNoiseSource held(11);
    held.nextGaussian();
    std::vector<float> rest(4);
    held.fill(rest);
    const std::vector<float> expected = reference(11, 5);
    EXPECT_EQ(rest, std::vector<float>(expected.begin() + 1, expected.end()));
    EXPECT_TRUE(held.spare.has_value());
}

TEST(BoxMullerNoiseSourceTest, AnyStretchOfTheSequenceIsDrawnWithoutThoseBeforeIt) {
    const std::vector<float> whole = reference(7, 40);
    // {offset, count}: a start on a sine and an end on a cosine, whole pairs, single values, nothing.
    const std::vector<std::pair<std::size_t, std::size_t>> cases{{0, 40}, {1, 6}, {2, 4}, {3, 1},
                                                                 {4, 1}, {9, 20}, {39, 1}, {12, 0}};
    for (const auto& [offset, count] : cases) {
        SCOPED_TRACE(testing::Message() << offset << " " << count);
        std::vector<float> values(count, -99.0f);
        BoxMullerNoiseSource::fillAt(BoxMullerNoiseSource(7).state, offset, values);
        EXPECT_EQ(values, std::vector<float>(whole.begin() + static_cast<std::ptrdiff_t>(offset),
                                             whole.begin() + static_cast<std::ptrdiff_t>(offset + count)));
    }
}

}  // namespace
}  // namespace aurelon
