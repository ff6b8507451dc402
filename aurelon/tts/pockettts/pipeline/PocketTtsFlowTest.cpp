/*
 * Checks the noise, the flow decoding and the small sequence arrays against values worked out
 * independently in the test. Most noise checks copy a SeededRNG before the call, replay the draws
 * on the copy and then compare the generators' states, so both the values and the number of draws
 * are pinned. Decoding runs against small model bundles that the fixture writes to a temporary
 * directory and loads, whose expected output can be computed by hand. Expected failures are turned
 * into text and compared with the full message.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsFlow.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "aurelon/shared/SeededRNG.h"
#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/pockettts/PocketTtsPack.h"

namespace aurelon::PocketTtsSynthesizer {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Given as bits because the noise is compared bit for bit: a constant one step away could round a
// cosine differently.
constexpr float belowTwoPi = std::bit_cast<float>(0x40C90FDAu);

// The text of the processingFailed failure of `operation`, or "succeeded".
std::string failure(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const PocketTTSError& error) {
        // An error of another kind is recorded as a test failure, yet its text is still returned
        // for the caller's comparison. Exceptions of other types pass through to the test
        // framework.
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
        return error.text();
    }
    return "succeeded";
}

// A generator whose next draw is `wanted` (xoshiro256**'s output depends on the second word alone).
SeededRNG drawingNext(std::uint64_t wanted) {
    // Inverse of an odd number modulo 2^64 by Newton's iteration. An odd number is its own inverse
    // modulo 8, so x starts with 3 correct bits and each round doubles them: 3, 6, 12, 24, 48,
    // then past 64. For 5, 5 × 5 = 25 leaves 1 modulo 8, and after one round x = -115, where 5 ×
    // -115 = -575 leaves 1 modulo 64.
    const auto inverse = [](std::uint64_t odd) {
        std::uint64_t x = odd;
        for (int k = 0; k < 6; ++k) x *= 2 - odd * x;
        return x;
    };
    // The output is rotl(word × 5, 7) × 9, so the steps are undone from the outside in: divide by
    // 9, rotate right by 7, divide by 5.
    const std::uint64_t rotated = wanted * inverse(9);
    SeededRNG rng(0);
    rng.state[1] = ((rotated >> 7) | (rotated << 57)) * inverse(5);
    return rng;
}

// Takes the generator by value, so the caller's copy does not move and can still be replayed
// afterwards.
SeededRNG advancedByUnitDraws(SeededRNG rng, int draws) {
    for (int k = 0; k < draws; ++k) rng.unitFloat();
    return rng;
}

TEST(PocketTtsFlowTest, NoiseIsSixtyFourUnitDrawsMadeGaussianInSinglePrecision) {
    SeededRNG rng(11);
    SeededRNG replay = rng;
    const Latent noise = flowNoise(rng, 0.49f);
    EXPECT_EQ(rng.state, advancedByUnitDraws(replay, 64).state);
    for (int i = 0; i < 32; ++i) {
        const float u1 = replay.unitFloat();
        const float u2 = replay.unitFloat();
        // Grouped as in the noise itself: float multiplication is not associative, and another
        // order could change the last bit.
        const float expected =
            std::sqrt(0.49f) * (std::sqrt(-2.0f * std::log(u1 + std::numeric_limits<float>::denorm_min())) *
                                std::cos(u2 * belowTwoPi));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(noise[static_cast<std::size_t>(i)]),
                  std::bit_cast<std::uint32_t>(expected))
            << i;
    }

    // Temperature 0: no noise at all, though the draws are still made.
    SeededRNG silent(11);
    // EXPECT_EQ also accepts -0.0, which a negative cosine times the zero scale gives.
    for (const float value : flowNoise(silent, 0.0f)) EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(silent.state, rng.state);

    // One seed replays its noise frame after frame; another diverges from the first value.
    SeededRNG a(5), b(5), c(6);
    for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(flowNoise(a, 0.7f), flowNoise(b, 0.7f)) << frame;
    SeededRNG d(5);
    // A new generator of seed 5 is needed because a and b have already moved on by three frames.
    EXPECT_NE(flowNoise(c, 0.7f)[0], flowNoise(d, 0.7f)[0]);
}

TEST(PocketTtsFlowTest, NoiseHasTheTemperaturesSpreadAndStaysFiniteAtZero) {
    SeededRNG rng(2024);
    double sum = 0, squares = 0;
    // 2000 frames give 64000 values, so the mean's standard error is about 0.837 / 253 ≈ 0.0033,
    // well inside the 0.02 allowed. The fixed seed makes the outcome repeatable.
    const int frames = 2000;
    for (int frame = 0; frame < frames; ++frame)
        for (const float value : flowNoise(rng, 0.7f)) {
            sum += value;
            squares += static_cast<double>(value) * value;
        }
    const double count = frames * 32.0;
    const double mean = sum / count;
    EXPECT_NEAR(mean, 0.0, 0.02);
    // The expected spread is sqrt(0.7) ≈ 0.837: the temperature scales the variance, not the
    // deviation.
    EXPECT_NEAR(std::sqrt(squares / count - mean * mean), 0.837, 0.01);

    // A first draw of 0 (low word 1 gives u = 0): ln(0 + smallest float) ≈ -103.28, not -infinity.
    SeededRNG zero = drawingNext(1);
    SeededRNG replay = zero;
    // Confirms that the constructed state really yields the zero draw, without which the rest
    // would prove nothing.
    EXPECT_EQ(replay.unitFloat(), 0.0f);
    const float u2 = replay.unitFloat();
    const float value = flowNoise(zero, 1.0f)[0];
    EXPECT_TRUE(std::isfinite(value));
    EXPECT_FLOAT_EQ(value, std::sqrt(2 * 103.27893f) * std::cos(u2 * belowTwoPi));
}

class PocketTtsFlowDecodeTest : public ::testing::Test {
protected:
    // The bundle's directory carries both name and width, such as "latent_final32.mlmodelc", so
    // differing decoders in one test do not overwrite each other.
    std::shared_ptr<MLModel> decoder(const std::string& name = "latent_final", int width = 32) {
        const fs::path bundle = tmp / (name + std::to_string(width) + ".mlmodelc");
        tp::writeFlowDecoder(bundle, name, width);
        return MLModel::load(bundle);
    }
    // The transformer output as the step model gives it, [1, 1, 1024]: value d = d / 4 - 100.
    static std::shared_ptr<MLMultiArray> transformerOut() {
        auto array = MLMultiArray::create({1, 1, 1024}, MLMultiArrayDataType::float32);
        // Quarter steps from -100 to 155.75 are exact in float, so later comparisons need no
        // tolerance.
        for (int d = 0; d < 1024; ++d) array->data<float>()[d] = static_cast<float>(d) / 4 - 100;
        return array;
    }

    testing::TemporaryDirectory tmp{"pockettts-flow"};
};

// The decoder sees the frame's noise bit for bit as "latent_init" and the head of the transformer
// output; its latent comes back whole.
TEST_F(PocketTtsFlowDecodeTest, TheLatentIsTheDecodersOutputForTheNoiseAndTheTransformerOutput) {
    const auto model = decoder();
    SeededRNG rng(3);
    SeededRNG replay = rng;
    const Latent latent = flowDecode(*transformerOut(), 0.7f, *model, rng);
    const Latent noise = flowNoise(replay, 0.7f);
    EXPECT_EQ(rng.state, replay.state);
    for (int i = 0; i < 32; ++i) {
        const float head = (static_cast<float>(i) / 4 - 100) * tp::flowDecoderScale;
        EXPECT_EQ(latent[static_cast<std::size_t>(i)], noise[static_cast<std::size_t>(i)] + head) << i;
    }

    // A transformer output with padded strides is read by element, not as its raw storage.
    auto strided = MLMultiArray::create({1, 1024}, MLMultiArrayDataType::float32, {2048, 2});
    // With strides {2048, 2}, element d lies at storage index 2d: a straight copy of the storage
    // would put a gap where element 1 belongs.
    for (int d = 0; d < 1024; ++d) strided->setValue({0, d}, static_cast<float>(d) / 4 - 100);
    SeededRNG again(3);
    EXPECT_EQ(flowDecode(*strided, 0.7f, *model, again), latent);
}

TEST_F(PocketTtsFlowDecodeTest, AnOutputOfAnotherNameIsReadAndAShortOneIsRefused) {
    SeededRNG rng(9);
    SeededRNG replay = rng;
    const Latent latent = flowDecode(*transformerOut(), 0.0f, *decoder("var_57"), rng);
    // Temperature 0 removes the noise, leaving the transformer's share alone: (7.75 - 100) × the
    // scale for index 31.
    EXPECT_EQ(latent[31], (31.0f / 4 - 100) * tp::flowDecoderScale);

    // The draws are made even when the output cannot be used.
    rng = replay;
    EXPECT_EQ(failure([&] { flowDecode(*transformerOut(), 0.7f, *decoder("latent_final", 16), rng); }),
              "flow_decoder output latent_final has 16 values, expected at least 32");
    EXPECT_EQ(rng.state, advancedByUnitDraws(replay, 64).state);
}

TEST(PocketTtsFlowTest, SequenceBuildersHoldTheirValues) {
    const auto nan = createNaNSequence();
    EXPECT_EQ(nan->shape(), (std::vector<std::int64_t>{1, 1, 32}));
    EXPECT_EQ(nan->dataType(), MLMultiArrayDataType::float32);
    // Compared as bits because NaN is unequal to itself.
    for (int k = 0; k < 32; ++k) EXPECT_EQ(std::bit_cast<std::uint32_t>(nan->data<float>()[k]), 0x7FC00000u);

    // Longer than the 32 values needed, to show that the surplus is ignored. The last check passes
    // 31 to reach the refusal.
    std::vector<float> values(40);
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = 0.5f * static_cast<float>(k);
    const auto bos = createBosEmbedding(values);
    EXPECT_EQ(bos->shape(), (std::vector<std::int64_t>{32}));
    const auto sequence = createSequenceFromLatent(values);
    EXPECT_EQ(sequence->shape(), (std::vector<std::int64_t>{1, 1, 32}));
    for (int k = 0; k < 32; ++k) {
        EXPECT_EQ(bos->data<float>()[k], 0.5f * static_cast<float>(k));
        EXPECT_EQ(sequence->data<float>()[k], 0.5f * static_cast<float>(k));
    }
    EXPECT_EQ(failure([&] { createSequenceFromLatent(std::span<const float>(values).first(31)); }),
              "PocketTTS latent has 31 values, expected 32");
}

}  // namespace
}  // namespace aurelon::PocketTtsSynthesizer
