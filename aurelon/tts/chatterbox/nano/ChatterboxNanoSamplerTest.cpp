// The Nano sampler's rules on small tables. After a draw the logits hold the unnormalised weights
// e^(logit − max) the draw walked, so each stage shows in them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "aurelon/tts/chatterbox/nano/ChatterboxNanoSynthesizer.h"

namespace aurelon {
namespace {

using Synth = ChatterboxNanoSynthesizer;
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Draw {
    std::int32_t token = -1;
    std::vector<float> weights;
};

Draw draw(std::vector<float> logits, float temperature, std::int64_t topK, float topP, float penalty,
          std::vector<std::int32_t> generated = {}, std::uint64_t seed = 1) {
    SplitMix64 rng{seed};
    Synth::SamplerScratch scratch;
    Draw out;
    out.token = Synth::sample(logits, generated, temperature, topK, topP, penalty, rng, scratch);
    out.weights = std::move(logits);
    return out;
}

std::vector<float> exps(std::vector<float> xs) {
    for (float& x : xs) x = std::exp(x);
    return xs;
}

void expectWeights(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-6f) << i;
}

TEST(ChatterboxNanoSamplerTest, TemperatureScalesOnlyAboveZero) {
    const std::vector<float> logits{1, 2, 3, 0};
    struct Case {
        float temperature;
        std::vector<float> weights;
    };
    const Case cases[] = {
        {0.5f, exps({-4, -2, 0, -6})},
        {1.0f, exps({-2, -1, 0, -3})},
        // 0 and below leave the logits as they are (no near-greedy stand-in).
        {0.0f, exps({-2, -1, 0, -3})},
        {-1.0f, exps({-2, -1, 0, -3})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.temperature);
        expectWeights(draw(logits, c.temperature, 0, 1.0f, 1.0f).weights, c.weights);
    }
}

TEST(ChatterboxNanoSamplerTest, TopKKeepsTiesWithTheThresholdAndSkipsOutsideItsRange) {
    struct Case {
        std::vector<float> logits;
        std::int64_t topK;
        std::vector<float> weights;
    };
    const Case cases[] = {
        {{5, 1, 5, 3}, 1, {1, 0, 1, 0}},
        {{5, 4, 4, 1}, 2, exps({0, -1, -1, -kInf})},
        {{2, 3, 1, 0}, 3, exps({-1, 0, -2, -kInf})},
        {{2, 3, 1, 0}, 0, exps({-1, 0, -2, -3})},
        {{2, 3, 1, 0}, -5, exps({-1, 0, -2, -3})},
        {{2, 3, 1, 0}, 4, exps({-1, 0, -2, -3})},
        // A NaN is never a threshold: it counts as the smallest value.
        {{std::nanf(""), 3, 1, 0}, 1, {0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topK);
        expectWeights(draw(c.logits, 1.0f, c.topK, 1.0f, 1.0f).weights, c.weights);
    }
    // Over the real 6,563 logits, topK 6,563 is no cut at all.
    std::vector<float> wide(6563);
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<float>(i % 7);
    const auto kept = draw(wide, 1.0f, 6563, 1.0f, 1.0f).weights;
    EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](float w) { return w > 0; }));
    const auto cut = draw(wide, 1.0f, 6562, 1.0f, 1.0f).weights;
    EXPECT_EQ(std::count(cut.begin(), cut.end(), 0.0f), 0);  // the cut falls inside a tie
    const auto thousand = draw(wide, 1.0f, 1000, 1.0f, 1.0f).weights;
    EXPECT_EQ(std::count_if(thousand.begin(), thousand.end(), [](float w) { return w > 0; }),
              1874);  // the sixes and the fives
}

TEST(ChatterboxNanoSamplerTest, TopPCutsInStableOrderAtTheIdReachingTheMass) {
    // Weights 1, 2, 1, 2 of 6: the order is ids 1, 3, 0, 2 (equal weights by ascending id).
    const float ln2 = std::log(2.0f);
    const std::vector<float> logits{0, ln2, 0, ln2};
    struct Case {
        float topP;
        std::vector<bool> kept;
    };
    const Case cases[] = {
        {0.30f, {false, true, false, false}}, {0.34f, {false, true, false, true}},
        {0.67f, {true, true, false, true}},   {0.83f, {true, true, false, true}},
        {0.99f, {true, true, true, true}},    {1.00f, {true, true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topP);
        const auto weights = draw(logits, 1.0f, 0, c.topP, 1.0f).weights;
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(weights[i] > 0, c.kept[i]) << i;
    }
}

TEST(ChatterboxNanoSamplerTest, ThePenaltyTouchesFiniteLogitsOfDistinctIdsOnly) {
    const std::vector<float> logits{2, -2, -kInf, std::nanf(""), 1};
    // Id 0 appears twice but is divided once; the −∞ and the NaN stay as they are.
    const auto out = draw(logits, 1.0f, 0, 1.0f, 2.0f, {0, 1, 0, 2, 3, 9});
    expectWeights(out.weights, exps({0, -5, -kInf, -kInf, 0}));
    // Cut by top-k first, a repeated token stays cut.
    const auto cut = draw({3, 1, 2}, 1.0f, 2, 1.0f, 2.0f, {1});
    expectWeights(cut.weights, exps({0, -kInf, -1}));
}

TEST(ChatterboxNanoSamplerTest, TheDrawWalksUnnormalisedWeightsAndNeverPicksMinusInfinity) {
    // Four equal weights (W = 4): r = 4u falls to 0 or below at id ⌈4u⌉ − 1.
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        SplitMix64 copy{seed};
        const float u = copy.nextFloat();
        const auto expected = static_cast<std::int32_t>(std::max(0.0f, std::ceil(4 * u) - 1));
        EXPECT_EQ(draw({7, 7, 7, 7}, 1.0f, 0, 1.0f, 1.0f, {}, seed).token, expected) << seed;
        // The same seed draws the same token.
        EXPECT_EQ(draw({1, 2, 3, 2}, 0.8f, 3, 0.95f, 1.2f, {2}, seed).token,
                  draw({1, 2, 3, 2}, 0.8f, 3, 0.95f, 1.2f, {2}, seed).token);
        // −∞ is never drawn, whatever the seed; nothing drawable gives 0.
        EXPECT_EQ(draw({-kInf, 0, -kInf, -kInf}, 1.0f, 0, 1.0f, 1.0f, {}, seed).token, 1);
        EXPECT_EQ(draw({-kInf, -kInf, -kInf}, 0.8f, 2, 0.95f, 1.2f, {1}, seed).token, 0);
        // NaN and infinities end in the fallback at worst.
        const auto odd = draw({std::nanf(""), kInf, 1, -kInf}, 0.8f, 3, 0.95f, 1.2f, {0, 1, 2}, seed).token;
        EXPECT_GE(odd, 0);
        EXPECT_LT(odd, 4);
    }
}

}  // namespace
}  // namespace aurelon
