/*
 * Checks ChatterboxSynthesizer's static helpers on small inputs whose results can be worked out by
 * hand. For sampling, the helpers at the top build a random generator's state backwards from the
 * draw a test wants, so the chosen id depends on the probabilities alone. The sampler is observed
 * twice: through the id it returns and through the logits vector, which it overwrites with the
 * probabilities its stages leave.
 */
#include "aurelon/tts/chatterbox/pipeline/ChatterboxSynthesizer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

namespace aurelon {
namespace {

using Synth = ChatterboxSynthesizer;

// The inverse of one SplitMix64 output mix, so a test can make the generator's next draw any value.
std::uint64_t inverseMultiply(std::uint64_t a) {
    // For odd a, a * a is 1 modulo 8, so starting from a gives 3 correct low bits. Each pass
    // doubles them (6, 12, 24, 48, 96), which covers all 64. An even a has no inverse.
    std::uint64_t x = a;  // Newton's iteration for the inverse modulo 2^64 of an odd number
    for (int k = 0; k < 6; ++k) x *= 2 - a * x;
    return x;
}

// Undoes y = x ^ (x >> shift). The top `shift` bits of y are already those of x, and each pass
// recovers as many again: for 31, first 31, then 62, then all 64.
std::uint64_t unshift(std::uint64_t y, int shift) {
    std::uint64_t z = y;
    for (int k = shift; k < 64; k += shift) z = y ^ (z >> shift);
    return z;
}

// Runs the output mix backwards, last step first, then takes off the increment the generator adds
// to its state before mixing.
SplitMix64 generatorDrawing(std::uint64_t output) {
    std::uint64_t z = unshift(output, 31);
    z *= inverseMultiply(0x94D049BB133111EBULL);
    z = unshift(z, 27);
    z *= inverseMultiply(0xBF58476D1CE4E5B9ULL);
    z = unshift(z, 30);
    return SplitMix64{z - 0x9E3779B97F4A7C15ULL};
}

std::vector<float> softmax(std::vector<float> logits) {
    // Subtracting the largest logit keeps the ratios and makes the largest exponential 1, so none
    // overflows.
    const float m = *std::max_element(logits.begin(), logits.end());
    float sum = 0;
    for (float& v : logits) sum += (v = std::exp(v - m));
    for (float& v : logits) v /= sum;
    return logits;
}

TEST(ChatterboxSynthesizerTest, TheInvertedGeneratorDrawsTheChosenValue) {
    SplitMix64 rng = generatorDrawing(~std::uint64_t{0});
    EXPECT_EQ(rng.nextFloat(), 1.0f);
    SplitMix64 zero = generatorDrawing(0);
    EXPECT_EQ(zero.nextDouble(), 0.0);
}

TEST(ChatterboxSynthesizerTest, SamplerStagesTransformTheProbabilitiesInOrder) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> logits;
        std::vector<std::int32_t> generated;
        float temperature, penalty, minP, topP;
        std::vector<float> expected;  // the probabilities left in the logits
    };
    // Min-p traced: weights 1, 4, 2, 0.5 sum to 7.5, the best share is 0.533 and the limit 0.3 *
    // 0.533 = 0.16, so ids 0 and 3 (0.133 and 0.067) go. In the last case 0.5 + 0.3 = 0.8 is the
    // first running sum to reach 0.6, hence 0.5 / 0.8 and 0.3 / 0.8.
    const Case cases[] = {
        {"neutral settings are a plain softmax", {1, 2, 3, 0}, {0}, 1, 1, 0, 1, softmax({1, 2, 3, 0})},
        // Id 1 occurs twice but is divided once; a negative logit is multiplied.
        {"penalty once per distinct id", {0, 4, -2, 1}, {1, 1, 2, 1}, 1, 2, 0, 1, softmax({0, 2, -4, 1})},
        {"temperature divides", {0, 2, 4, 1}, {}, 2, 1, 0, 1, softmax({0, 1, 2, 0.5f})},
        {"temperature 0 acts as 1e-6", {0, 2.5f, 2.5f - 1e-4f, 1}, {}, 0, 1, 0, 1, {0, 1, 0, 0}},
        {"min-p drops what is below a share of the best",
         {0, std::log(4.0f), std::log(2.0f), std::log(0.5f)},
         {},
         1,
         1,
         0.3f,
         1,
         {0, 4.0f / 6, 2.0f / 6, 0}},
        // Equal probabilities keep ascending id order; the id that reaches top-p is the last kept.
        {"top-p in stable order with ties", {1, 1, 1, 1}, {}, 1, 1, 0, 0.5f, {0.5f, 0.5f, 0, 0}},
        {"top-p renormalises by the running sum",
         {std::log(0.2f), std::log(0.5f), -inf, std::log(0.3f)},
         {},
         1,
         1,
         0,
         0.6f,
         {0, 0.625f, 0, 0.375f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> logits = c.logits;
        SplitMix64 rng{7};
        Synth::SamplerScratch scratch;
        Synth::sample(logits, c.generated, c.temperature, c.penalty, c.minP, c.topP, rng, scratch);
        ASSERT_EQ(logits.size(), c.expected.size());
        for (std::size_t k = 0; k < logits.size(); ++k) EXPECT_NEAR(logits[k], c.expected[k], 1e-6) << k;
        // One uniform per token.
        SplitMix64 reference{7};
        reference.next();
        // Equal states show that no stage took an extra number, which would shift the draws of
        // later tokens.
        EXPECT_EQ(rng.state, reference.state);
    }
}

TEST(ChatterboxSynthesizerTest, TheDrawWalksAscendingIdsAndFallsBackToTheLastPositive) {
    // One scratch serves all three calls, whose sizes go from 4 to 8194, so its old contents must
    // not affect a result.
    Synth::SamplerScratch scratch;
    // u = 0.4 over [0.25, 0, 0.5, 0.25]: 0.4 − 0.25 > 0, id 1 skipped, 0.15 − 0.5 ≤ 0 gives id 2.
    {
        std::vector<float> logits{std::log(0.25f), -std::numeric_limits<float>::infinity(), std::log(0.5f),
                                  std::log(0.25f)};
        // The shift by 11 puts the 53-bit fraction into the top bits, where the uniform is read
        // from.
        SplitMix64 rng = generatorDrawing(static_cast<std::uint64_t>(0.4 * 0x1.0p53) << 11);
        EXPECT_EQ(Synth::sample(logits, {}, 1, 1, 0, 1, rng, scratch), 2);
    }
    // u = 1.0 (the double rounds up): whatever the rounding of the sum, the last id with p > 0.
    {
        std::vector<float> logits{0, 0, 0, -std::numeric_limits<float>::infinity()};
        SplitMix64 rng = generatorDrawing(~std::uint64_t{0});
        EXPECT_EQ(Synth::sample(logits, {}, 1, 1, 0, 1, rng, scratch), 2);
    }
    // NaN logits leave no positive probability: id 0, no crash, in every stage.
    {
        std::vector<float> logits(8194, std::numeric_limits<float>::quiet_NaN());
        SplitMix64 rng{3};
        EXPECT_EQ(
            Synth::sample(logits, std::vector<std::int32_t>{6561, 5}, 0.8f, 2, 0.05f, 0.9f, rng, scratch), 0);
    }
}

TEST(ChatterboxSynthesizerTest, GuidancePushesTheConditionalRowAwayFromTheUnconditional) {
    std::vector<float> logits(2 * 8194, 0.0f);
    logits[5] = 3;
    logits[8194 + 5] = 1;
    logits[7] = -1;
    logits[8194 + 7] = 2;
    logits[8193] = 4;
    std::vector<float> out(8194);
    // Each output is c + w * (c - u), with the conditional row first: 3 + 0.5 * (3 - 1) = 4 and -1
    // + 0.5 * (-1 - 2) = -2.5.
    Synth::combineGuidance(logits, 0.5f, out);
    EXPECT_FLOAT_EQ(out[5], 4.0f);
    EXPECT_FLOAT_EQ(out[7], -2.5f);
    EXPECT_FLOAT_EQ(out[8193], 6.0f);
    Synth::combineGuidance(logits, 0.0f, out);
    EXPECT_FLOAT_EQ(out[5], 3.0f);
    EXPECT_FLOAT_EQ(out[8193], 4.0f);
}

TEST(ChatterboxSynthesizerTest, AlignmentRowsAverageTheThreeHeads) {
    std::vector<float> prefill(6144);
    // The layout is 3 heads of 2 rows of 1024 columns. As 1024 is no multiple of 997, the same
    // column differs between heads and rows: column 0 of row 0 holds 0, 54 and 108, average 54.
    for (std::size_t k = 0; k < prefill.size(); ++k) prefill[k] = static_cast<float>(k % 997);
    const auto rows = Synth::prefillAlignRows(prefill, 40);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[1].size(), 40u);
    for (std::int64_t r = 0; r < 2; ++r)
        for (std::int64_t j : {0, 39}) {
            const auto at = [&](std::int64_t h) {
                return prefill[static_cast<std::size_t>(h * 2048 + r * 1024 + j)];
            };
            EXPECT_FLOAT_EQ(rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)],
                            (at(0) + at(1) + at(2)) / 3);
        }
    std::vector<float> decode(3072);
    for (std::size_t k = 0; k < decode.size(); ++k) decode[k] = static_cast<float>(k % 13);
    const auto row = Synth::decodeAlignRow(decode, 1024);
    ASSERT_EQ(row.size(), 1024u);
    EXPECT_FLOAT_EQ(row[1023], (decode[1023] + decode[2047] + decode[3071]) / 3);
}

TEST(ChatterboxSynthesizerTest, PhasesAndFadeUseThePiOneUnitBelow) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(Synth::piPrime()), 0x40490FDAu);
    EXPECT_NEAR(Synth::fadeFactor(0), 0.0f, 1e-6);
    EXPECT_NEAR(Synth::fadeFactor(479), 1.0f, 1e-6);
    // The middle of 0..479 is 239.5, so index 240 is only close to one half.
    EXPECT_NEAR(Synth::fadeFactor(240), 0.5f, 0.01);
    for (std::int64_t i = 1; i < 480; ++i) EXPECT_GE(Synth::fadeFactor(i), Synth::fadeFactor(i - 1));
}

TEST(ChatterboxSynthesizerTest, LanguagesAreLowerCasedAndTheRestRefused) {
    EXPECT_EQ(Synth::acceptedLanguage("EN"), "en");
    EXPECT_EQ(Synth::acceptedLanguage("Sw"), "sw");
    for (const char* refused : {"zh", "ZH", "", "eng"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(Synth::acceptedLanguage(refused), std::exception);
    }
}

}  // namespace
}  // namespace aurelon
