#include "aurelon/tts/styletts2/StyleTTS2NoiseSource.h"

#include <gtest/gtest.h>

#include <cmath>

#include "aurelon/tts/styletts2/StyleTTS2Constants.h"

namespace aurelon {
namespace {

constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;

// SplitMix64's output for a counter value (the state after its addition), from the published mixer.
std::uint64_t mix(std::uint64_t counter) {
    std::uint64_t z = counter;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The n-th value (from 0) of a seed, straight from the formulas: counters seed + (2n + 1)γ and
// seed + (2n + 2)γ, 53-bit uniforms, a zero uniform giving radius √1416.79... or angle 1.398e-307.
float reference(std::uint64_t seed, std::uint64_t n) {
    const double u1 = static_cast<double>(mix(seed + (2 * n + 1) * kGamma) >> 11) * 0x1p-53;
    const double u2 = static_cast<double>(mix(seed + (2 * n + 2) * kGamma) >> 11) * 0x1p-53;
    const double radius = u1 <= 0 ? std::sqrt(1416.7928370645282) : std::sqrt(-2.0 * std::log(u1));
    const double angle = u2 <= 0 ? 1.3980551375161837e-307 : 6.283185307179586 * u2;
    return static_cast<float>(radius * std::cos(angle));
}

TEST(StyleTTS2NoiseSourceTest, FirstValuesOfKnownSeeds) {
    struct Case {
        std::uint64_t seed;
        std::uint64_t effectiveSeed;
        float values[4];
    };
    const Case cases[] = {
        {0, 0xDEADBEEFCAFEBABEULL, {-0.538383f, 0.871572f, -0.178760f, -2.530051f}},
        {0xDEADBEEFCAFEBABEULL, 0xDEADBEEFCAFEBABEULL, {-0.538383f, 0.871572f, -0.178760f, -2.530051f}},
        {1, 1, {-0.0282497f, -0.227920f, 0.103091f, -0.506204f}},
        {42, 42, {0.414720f, -0.891886f, 1.729593f, 0.545620f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        StyleTTS2NoiseSource noise(c.seed);
        EXPECT_EQ(noise.state, c.effectiveSeed);
        for (std::uint64_t n = 0; n < 4; ++n) {
            const float value = noise.nextGaussian();
            EXPECT_NEAR(value, c.values[n], 2e-6f);
            EXPECT_EQ(value, reference(c.effectiveSeed, n));
            EXPECT_EQ(noise.state, c.effectiveSeed + 2 * (n + 1) * kGamma);
        }
    }
}

TEST(StyleTTS2NoiseSourceTest, AnArrayIsTheSameSequenceAsSingleValues) {
    // A long array (a flow solver's whole state) is drawn in bands on several threads.
    for (const std::int64_t n : {0, 1, 7, 1000, 102'400}) {
        StyleTTS2NoiseSource bulk(1234), single(1234);
        std::vector<float> values = bulk.nextGaussianArray(n);
        values.push_back(bulk.nextGaussian());
        ASSERT_EQ(values.size(), static_cast<std::size_t>(n + 1));
        for (std::int64_t i = 0; i <= n; ++i) EXPECT_EQ(values[i], single.nextGaussian()) << i;
        EXPECT_EQ(bulk.state, 1234 + 2 * static_cast<std::uint64_t>(n + 1) * kGamma);
        EXPECT_EQ(bulk, single);
    }
    // Bit for bit over more seeds and values: the bulk draw evaluates its logarithms and cosines its
    // own way, and must round every value as the single draw does.
    for (const std::uint64_t seed : {1ULL, 0x8000000000000000ULL, 0xFFFFFFFFFFFFFFFFULL, 987654321ULL}) {
        StyleTTS2NoiseSource bulk(seed), single(seed);
        const std::vector<float> values = bulk.nextGaussianArray(60'000);
        std::size_t differing = 0;
        for (const float v : values) differing += v != single.nextGaussian();
        EXPECT_EQ(differing, 0u) << seed;
    }
    StyleTTS2NoiseSource noise(5);
    EXPECT_TRUE(noise.nextGaussianArray(0).empty());
    EXPECT_EQ(noise.state, 5u);
    EXPECT_THROW(noise.nextGaussianArray(-1), std::invalid_argument);
    EXPECT_EQ(noise.state, 5u);
    // A copy continues the same sequence.
    StyleTTS2NoiseSource copy = noise;
    EXPECT_EQ(copy.nextGaussianArray(3), noise.nextGaussianArray(3));
    // A fill in place is the array's values, written into the caller's memory past what was drawn.
    for (const std::size_t n : {0u, 5u, 102'400u}) {
        StyleTTS2NoiseSource array(77), inPlace(77);
        std::vector<float> values(n + 1, -9.0f);
        inPlace.fill(std::span(values).first(n));
        EXPECT_EQ(std::vector<float>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n)),
                  array.nextGaussianArray(static_cast<std::int64_t>(n)));
        EXPECT_EQ(values.back(), -9.0f);
        EXPECT_EQ(inPlace, array);
    }
}

TEST(StyleTTS2NoiseSourceTest, ZeroUniformsAreClampedToTheSmallestNormal) {
    // A counter of 0 mixes to 0, so the uniform is 0: seed −γ makes u1 zero, seed −2γ makes u2 zero.
    ASSERT_EQ(mix(0), 0u);
    StyleTTS2NoiseSource zeroRadius(0 - kGamma);
    const double u2 = static_cast<double>(mix(kGamma) >> 11) * 0x1p-53;
    const float withU1Zero = zeroRadius.nextGaussian();
    EXPECT_EQ(withU1Zero,
              static_cast<float>(std::sqrt(1416.7928370645282) * std::cos(6.283185307179586 * u2)));
    EXPECT_TRUE(std::isfinite(withU1Zero));
    EXPECT_EQ(withU1Zero, reference(0 - kGamma, 0));

    StyleTTS2NoiseSource zeroAngle(0 - 2 * kGamma);
    const double u1 = static_cast<double>(mix(0 - kGamma) >> 11) * 0x1p-53;
    // cos(1.398e-307) is 1: the value is the radius alone.
    EXPECT_EQ(zeroAngle.nextGaussian(), static_cast<float>(std::sqrt(-2.0 * std::log(u1))));
    // Drawn in bulk, where values go four at a time, the same clamped values.
    for (const std::uint64_t seed : {0 - kGamma, 0 - 2 * kGamma}) {
        StyleTTS2NoiseSource bulk(seed), single(seed);
        const std::vector<float> values = bulk.nextGaussianArray(9);
        for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], single.nextGaussian()) << i;
    }
}

TEST(StyleTTS2NoiseSourceTest, KarrasScheduleFallsFromSigmaMaxToSigmaMinThenZero) {
    namespace C = StyleTTS2Constants;
    const auto sigmas =
        StyleTTS2DiffusionSchedule::karrasSigmas(C::diffusionSteps, C::sigmaMin, C::sigmaMax, C::rhoSchedule);
    const std::vector<double> expected{3.0, 0.557915, 0.0703622, 0.00475782, 0.0001, 0.0};
    ASSERT_EQ(sigmas.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(sigmas[i], expected[i], expected[i] * 1e-5) << i;
    EXPECT_EQ(sigmas.back(), 0.0);

    const auto two = StyleTTS2DiffusionSchedule::karrasSigmas(2, 0.5, 8.0, 7.0);
    ASSERT_EQ(two.size(), 3u);
    EXPECT_NEAR(two[0], 8.0, 1e-12);
    EXPECT_NEAR(two[1], 0.5, 1e-12);
    EXPECT_EQ(two[2], 0.0);

    for (const int steps : {1, 0, -3})
        EXPECT_THROW(StyleTTS2DiffusionSchedule::karrasSigmas(steps, 0.1, 1.0, 7.0), std::invalid_argument);
}

}  // namespace
}  // namespace aurelon
