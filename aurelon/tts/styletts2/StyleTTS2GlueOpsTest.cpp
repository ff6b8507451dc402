/*
 * Checks the glue arithmetic against small matrices worked out by hand, against a naive
 * double-precision product on random data, and against the exact text of the errors for unfit
 * arguments. The helpers build constant logits, turn a thrown error into a value to inspect, and
 * compute the reference product. No test depends on another, and the random engine has a fixed
 * seed, so that a failure repeats from run to run.
 */
#include "aurelon/tts/styletts2/StyleTTS2GlueOps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "aurelon/tts/styletts2/StyleTTS2Error.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

using G = StyleTTS2GlueOps;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Gives every logit of one batch the same value, so that the expected duration is simply classes x
// sigmoid(value), rounded. With 0 tokens nothing is filled.
std::shared_ptr<MLMultiArray> logits(std::int64_t tokens, std::int64_t classes, float value) {
    auto array = MLMultiArray::create({1, tokens, classes}, MLMultiArrayDataType::float32);
    std::fill(array->data<float>(), array->data<float>() + tokens * classes, value);
    return array;
}

// Runs the call and hands back the StyleTTS2Error it throws, so a test can look at both kind and
// message. Exceptions of other types pass through to the test framework.
template <class Call>
StyleTTS2Error errorOf(Call call) {
    try {
        call();
    } catch (const StyleTTS2Error& error) {
        return error;
    }
    // This failure is recorded without stopping the test, so a value has to be returned all the
    // same; the error below only fills that place.
    ADD_FAILURE() << "no error";
    return StyleTTS2Error::notInitialized();
}

TEST(StyleTTS2GlueOpsTest, RoundsTheSigmoidSumOfEachTokensLogits) {
    // sigmoid(0) = 0.5, so 50 classes sum to 25.
    EXPECT_EQ(G::roundDurations(*logits(3, 50, 0.0f)), (std::vector<int>{25, 25, 25}));
    // sigmoid(-100) is almost 0, so the sum rounds to 0 and the lower bound of one frame takes
    // effect.
    EXPECT_EQ(G::roundDurations(*logits(2, 50, -100.0f)), (std::vector<int>{1, 1}));
    EXPECT_EQ(G::roundDurations(*logits(1, 5, 0.0f)), std::vector<int>{3});  // 2.5 rounds away from zero
    // exp(-inf) is 0, which makes each of the 7 terms exactly 1 instead of NaN.
    EXPECT_EQ(G::roundDurations(*logits(2, 7, std::numeric_limits<float>::infinity())),
              (std::vector<int>{7, 7}));
    EXPECT_TRUE(G::roundDurations(*logits(0, 50, 0.0f)).empty());

    // Token 0: sigmoid(ln 3) = 0.75 four times = 3; token 1: 0.5 + 0.5 + almost 1 + almost 0 = 2.
    const float a = std::log(3.0f);
    const float values[2][4] = {{a, a, a, a}, {0, 0, 20, -20}};
    // The same logits in half precision, and as a [1, T, C] view onto a [1, C, T] array.
    auto halves = MLMultiArray::create({1, 2, 4}, MLMultiArrayDataType::float16);
    auto backing = MLMultiArray::create({1, 4, 2}, MLMultiArrayDataType::float32);
    // Strides 8, 1, 2 place element (0, t, c) at offset t + 2c of the backing array. Element (0,
    // 1, 2) is at offset 5, which is (0, 2, 1) in the [1, 4, 2] layout, so reading the memory
    // straight through would mix the tokens.
    auto transposed = MLMultiArray::view(backing, 0, {1, 2, 4}, {8, 1, 2});
    for (std::int64_t t = 0; t < 2; ++t)
        for (std::int64_t c = 0; c < 4; ++c) {
            halves->setValue({0, t, c}, values[t][c]);
            backing->setValue({0, c, t}, values[t][c]);
        }
    // Half precision stores ln 3 slightly off, but the sum stays close enough to 3 for rounding to
    // absorb the difference.
    EXPECT_EQ(G::roundDurations(*halves), (std::vector<int>{3, 2}));
    EXPECT_EQ(G::roundDurations(*transposed), (std::vector<int>{3, 2}));
}

TEST(StyleTTS2GlueOpsTest, DurationLogitsOfAnotherRankOrNotANumberFail) {
    auto flat = MLMultiArray::create({1, 12}, MLMultiArrayDataType::float32);
    const auto shape = errorOf([&] { G::roundDurations(*flat); });
    EXPECT_EQ(shape.kind(), StyleTTS2Error::Kind::invalidTensorShape);
    EXPECT_EQ(std::string(shape.what()),
              "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 12]");

    auto nan = logits(3, 4, 0.0f);
    // One NaN in the last token's second class is enough to spoil that token's sum, while tokens 0
    // and 1 pass. The message therefore names token 2 and not the class.
    nan->setValue({0, 2, 1}, std::numeric_limits<double>::quiet_NaN());
    const auto failed = errorOf([&] { G::roundDurations(*nan); });
    EXPECT_EQ(failed.kind(), StyleTTS2Error::Kind::inferenceFailed);
    EXPECT_EQ(std::string(failed.what()),
              "StyleTTS2 duration_logits inference failed: logit of token 2 is not a number");
}

TEST(StyleTTS2GlueOpsTest, AlignmentGivesEachTokenItsRunOfFrames) {
    const std::vector<int> durations{2, 1};
    const auto alignment = G::buildAlignmentMatrix(durations);
    EXPECT_EQ(alignment.totalFrames, 3);
    // The flat array holds the rows 1 1 0 and 0 0 1.
    EXPECT_EQ(alignment.matrix, (std::vector<float>{1, 1, 0, 0, 0, 1}));

    const std::vector<int> withZero{1, 0, 2};
    const auto skipping = G::buildAlignmentMatrix(withZero);
    // The token without frames keeps a row of zeros in the middle, so later rows still line up
    // with their tokens.
    EXPECT_EQ(skipping.matrix, (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 1, 1}));
    const auto none = G::buildAlignmentMatrix({});
    EXPECT_EQ(none.totalFrames, 0);
    EXPECT_TRUE(none.matrix.empty());

    const std::vector<int> negative{2, -1};
    EXPECT_EQ(std::string(errorOf([&] { G::buildAlignmentMatrix(negative); }).what()),
              "StyleTTS2 buildAlignmentMatrix tensor shape mismatch: expected durations >= 0, got duration "
              "-1 at token 1");
}

// features · alignment computed naively in double, as the product defines it.
std::vector<float> naiveProduct(const std::vector<float>& features, int channels, int realN,
                                const std::vector<float>& alignment, int frames) {
    std::vector<float> out(static_cast<std::size_t>(channels) * frames);
    for (int c = 0; c < channels; ++c)
        for (int f = 0; f < frames; ++f) {
            // Under a hard alignment at most one term per frame is non-zero, so the sum converts
            // back to float without loss and can be compared exactly with the copied features.
            double sum = 0;
            for (int t = 0; t < realN; ++t)
                sum += double(features[c * realN + t]) * alignment[t * frames + f];
            out[c * frames + f] = static_cast<float>(sum);
        }
    return out;
}

TEST(StyleTTS2GlueOpsTest, ExpansionRepeatsEachTokensFeaturesOverItsFrames) {
    // Two channels over tokens with durations 2, 1: columns a, a, b.
    const std::vector<float> features{1, 2, 3, 4};
    const auto aligned = G::buildAlignmentMatrix(std::vector<int>{2, 1});
    EXPECT_EQ(G::matmulAligned(features, 2, 2, aligned.matrix, 3), (std::vector<float>{1, 1, 2, 3, 3, 4}));

    // A hard alignment out of token order is still the product.
    const std::vector<float> swapped{0, 0, 1, 1, 1, 0};
    // Frames 0 and 1 belong to token 1 and frame 2 to token 0, giving columns b, b, a. The rows
    // are not in token order, so this input goes through the general product.
    EXPECT_EQ(G::matmulAligned(features, 2, 2, swapped, 3), (std::vector<float>{2, 2, 1, 4, 4, 3}));

    std::mt19937 engine(3);
    std::uniform_real_distribution<float> value(-4, 4);
    // Starting at 0 brings in tokens that own no frame.
    std::uniform_int_distribution<int> duration(0, 5);
    for (int trial = 0; trial < 5; ++trial) {
        const int channels = 7 + trial, realN = 9;
        std::vector<int> durations(realN);
        for (int& d : durations) d = duration(engine);
        // Guarantees at least one frame, as otherwise all nine durations could be 0 and the
        // comparison would be of empty arrays.
        durations[0] = 1;
        std::vector<float> feats(static_cast<std::size_t>(channels) * realN);
        for (float& f : feats) f = value(engine);
        const auto alignment = G::buildAlignmentMatrix(durations);
        // Exact equality is wanted here: on this path the features are copied, so no rounding can
        // creep in.
        EXPECT_EQ(G::matmulAligned(feats, channels, realN, alignment.matrix, alignment.totalFrames),
                  naiveProduct(feats, channels, realN, alignment.matrix, alignment.totalFrames));

        // A soft alignment (weights that are not one 1 per frame) is a real product.
        std::vector<float> soft = alignment.matrix;
        // Ones become 0.75 and zeros 0.25, so no row can be taken for a run of ones.
        for (float& w : soft) w = w * 0.5f + 0.25f;
        const auto product = G::matmulAligned(feats, channels, realN, soft, alignment.totalFrames);
        const auto expected = naiveProduct(feats, channels, realN, soft, alignment.totalFrames);
        // Fatal, because the loop below indexes expected by the size of product.
        ASSERT_EQ(product.size(), expected.size());
        // The single-precision product rounds differently from the double sum, hence a tolerance
        // in place of equality.
        for (std::size_t i = 0; i < product.size(); ++i) EXPECT_NEAR(product[i], expected[i], 1e-4f);
    }
}

TEST(StyleTTS2GlueOpsTest, ExpansionKeepsTheProductsNaNForInfiniteFeatures) {
    // 0 · inf is NaN: the frames of the other token in the channel holding an infinity become NaN, as
    // in the product, where copying the owner's feature would give 1.
    const std::vector<float> features{std::numeric_limits<float>::infinity(), 1, 2, 3};
    // Frame 0 belongs to token 0, frames 1 and 2 to token 1. Channel 0 holds inf, 1 and channel 1
    // holds 2, 3.
    const auto aligned = G::buildAlignmentMatrix(std::vector<int>{1, 2});
    const auto out = G::matmulAligned(features, 2, 2, aligned.matrix, 3);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], std::numeric_limits<float>::infinity());
    // inf x 0 + 1 x 1 is NaN, while frame 0 gives inf x 1 + 1 x 0 = inf.
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_TRUE(std::isnan(out[2]));
    // Channel 1 has only finite features, so the infinity in channel 0 leaves it untouched.
    EXPECT_EQ(std::vector<float>(out.begin() + 3, out.end()), (std::vector<float>{2, 3, 3}));
}

TEST(StyleTTS2GlueOpsTest, MisfitArgumentsNameTheOperation) {
    const std::vector<float> three(3, 1.0f), six(6, 1.0f), style(256, 1.0f), short255(255, 1.0f);
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // The lambdas refer to the vectors above and run only in the loop below, while those are
    // alive. Two cases have element counts that match the product of their sizes, 6 for -3 x -2
    // and 0 for 2 x 0, so only the sign check and the frame check can reject them.
    const std::vector<Case> cases{
        {[&] { G::matmulAligned(three, 2, 2, six, 3); },
         "StyleTTS2 matmulAligned tensor shape mismatch: expected features of 2 x 2 = 4 values, got 3 "
         "values"},
        {[&] { G::matmulAligned(six, 3, 2, three, 3); },
         "StyleTTS2 matmulAligned tensor shape mismatch: expected alignment of 2 x 3 = 6 values, got 3 "
         "values"},
        {[&] { G::matmulAligned(six, -3, -2, six, 3); },
         "StyleTTS2 matmulAligned tensor shape mismatch: expected channels >= 0, got channels -3"},
        {[&] { G::transposeLast2D(six, 2, 2); },
         "StyleTTS2 transposeLast2D tensor shape mismatch: expected matrix of 2 x 2 = 4 values, got 6 "
         "values"},
        {[&] { G::hifiganShift(three, 2, 2); },
         "StyleTTS2 hifiganShift tensor shape mismatch: expected matrix of 2 x 2 = 4 values, got 3 values"},
        {[&] { G::hifiganShift({}, 2, 0); },
         "StyleTTS2 hifiganShift tensor shape mismatch: expected at least 1 frame, got 0 frames"},
        {[&] { G::blendStyle(short255, style, 0.3f, 0.7f); },
         "StyleTTS2 blendStyle tensor shape mismatch: expected sPred256 of 256 values, got 255 values"},
        {[&] { G::blendStyle(style, short255, 0.3f, 0.7f); },
         "StyleTTS2 blendStyle tensor shape mismatch: expected refS256 of 256 values, got 255 values"},
    };
    for (const auto& c : cases) {
        const auto error = errorOf(c.call);
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::invalidTensorShape);
        // The whole text is compared, so changing the wording of a message in the operations means
        // changing it here.
        EXPECT_EQ(std::string(error.what()), c.message);
    }
}

TEST(StyleTTS2GlueOpsTest, TransposesAndShiftsFramesPerChannel) {
    EXPECT_EQ(G::transposeLast2D(std::vector<float>{1, 2, 3, 4, 5, 6}, 2, 3),
              (std::vector<float>{1, 4, 2, 5, 3, 6}));
    // Past one block in both directions.
    const int rows = 37, cols = 70;
    std::vector<float> big(rows * cols);
    // Each element holds its own index, up to 2589, which a float represents exactly, so any
    // misplaced element shows. The 37 x 70 size leaves partial blocks of 5 rows and 6 columns.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i);
    const auto t = G::transposeLast2D(big, rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) ASSERT_EQ(t[c * rows + r], big[r * cols + c]);
    // Zero rows are valid even with 5 columns, since 0 x 5 matches the empty input.
    EXPECT_TRUE(G::transposeLast2D({}, 0, 5).empty());

    EXPECT_EQ(G::hifiganShift(std::vector<float>{1, 2, 3}, 1, 3), (std::vector<float>{1, 1, 2}));
    // The second channel restarts from its own first frame, 7, and takes nothing from the end of
    // the first.
    EXPECT_EQ(G::hifiganShift(std::vector<float>{1, 2, 3, 7, 8, 9}, 2, 3),
              (std::vector<float>{1, 1, 2, 7, 7, 8}));
    EXPECT_EQ(G::hifiganShift(std::vector<float>{5}, 1, 1), std::vector<float>{5});
    EXPECT_TRUE(G::hifiganShift({}, 0, 0).empty());
}

TEST(StyleTTS2GlueOpsTest, BlendWeighsTheSampledStyleAgainstTheReference) {
    std::vector<float> sampled(256), reference(256);
    // The sign of a value tells which style it came from and its size tells the index, so a
    // swapped input or a wrong offset changes the result.
    for (int i = 0; i < 256; ++i) {
        sampled[i] = static_cast<float>(i);
        reference[i] = static_cast<float>(-i);
    }
    // Opposite extremes for the two weights show that alpha acts on the first half alone and beta
    // on the second alone.
    const auto keep = G::blendStyle(sampled, reference, 1.0f, 0.0f);
    EXPECT_EQ(keep.ref128, std::vector<float>(sampled.begin(), sampled.begin() + 128));
    EXPECT_EQ(keep.s128, std::vector<float>(reference.begin() + 128, reference.end()));
    const auto mixed = G::blendStyle(sampled, reference, 0.25f, 0.75f);
    EXPECT_FLOAT_EQ(mixed.ref128[8], 0.25f * 8 - 0.75f * 8);
    // Entry 8 of the second half is element 128 + 8 = 136 of the full style, so the result is 102
    // - 34 = 68.
    EXPECT_FLOAT_EQ(mixed.s128[8], 0.75f * 136 - 0.25f * 136);
}

}  // namespace
}  // namespace aurelon
