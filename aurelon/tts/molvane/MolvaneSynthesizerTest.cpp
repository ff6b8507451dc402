/*
 * Runs the synthesizer against small scripted models whose audio reveals what they received, so
 * expectations are exact rather than approximate. The suite fixture writes the model folders once;
 * the tests that synthesize load a text and an acoustic model from them and decode tokens and
 * voices from the first three samples of a frame with frameAt and frameTokens. Tests of failures
 * go through caught, which hands back the thrown MolvaneError for its kind or message to be
 * checked. The frame counting, repetition and stride reading are also called directly, with no
 * model on disk.
 */
#include "aurelon/tts/molvane/MolvaneSynthesizer.h"

#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "aurelon/tts/cadrel/BoxMullerNoiseSource.h"
#include "aurelon/tts/molvane/MolvaneError.h"
#include "aurelon/tts/molvane/MolvaneTestSupport.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tm = testing::molvane;
using molvane_test::caught;
using molvane_test::frameAt;
using molvane_test::frameTokens;
using platform::coreml::MLModel;
using Synth = MolvaneSynthesizer;

// The scripted models, written once for the suite: with and without the voice input, and the
// misshapen variants.
class MolvaneSynthesizerTest : public ::testing::Test {
protected:
    // "voice" and "single" hold complete pairs. The other folders hold one model each, the
    // misshapen one, so a test pairs it with its counterpart from "voice": text("f16") goes with
    // acoustic(), and acoustic("noaudio") with text(). The flag after the path says whether the
    // model has a voice input.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<testing::TemporaryDirectory>("molvane-synth");
        const fs::path f = folder_->path();
        tm::writeTextModel(f / "voice/MolvaneText.mlmodelc", true);
        tm::writeAcousticModel(f / "voice/MolvaneAcoustic.mlmodelc", true);
        tm::writeTextModel(f / "single/MolvaneText.mlmodelc", false);
        tm::writeAcousticModel(f / "single/MolvaneAcoustic.mlmodelc", false);
        tm::writeTextModel(f / "rank2/MolvaneText.mlmodelc", true, {.d = tm::TextOptions::D::rank2});
        tm::writeTextModel(f / "short/MolvaneText.mlmodelc", true, {.d = tm::TextOptions::D::shortByOne});
        tm::writeTextModel(f / "f16/MolvaneText.mlmodelc", true, {.float16Duration = true});
        tm::writeTextModel(f / "nonfinite/MolvaneText.mlmodelc", true, {.nonFiniteDuration = true});
        tm::writeAcousticModel(f / "noaudio/MolvaneAcoustic.mlmodelc", true, {.audioMissing = true});
    }
    static void TearDownTestSuite() { folder_.reset(); }

    // Dereferences folder_, so it works only between SetUpTestSuite and TearDownTestSuite.
    static std::shared_ptr<MLModel> load(const std::string& relative) {
        return MLModel::load(folder_->path() / relative);
    }
    static std::shared_ptr<MLModel> text(const std::string& set = "voice") {
        return load(set + "/MolvaneText.mlmodelc");
    }
    static std::shared_ptr<MLModel> acoustic(const std::string& set = "voice") {
        return load(set + "/MolvaneAcoustic.mlmodelc");
    }

    // Static because the suite-level set-up has no test object to store it in, and the tests share
    // the models it holds.
    static inline std::unique_ptr<testing::TemporaryDirectory> folder_;
};

TEST_F(MolvaneSynthesizerTest, FramesFollowTheDurationsAndTheNoiseIsTheSeededSource) {
    const auto t = text();
    const auto a = acoustic();
    // Durations id × 0.5: 0 → 1 frame (at least one), 1.5 → 2, 2.5 → 2, 3.5 → 4, 1.0 → 1.
    const std::vector<std::int32_t> ids{0, 3, 5, 7, 2, 0};
    const std::vector<float> audio = Synth::synthesize(ids, MolvaneVoice::bmFable, 1.0f, 42, *t, *a);
    // 1 + 2 + 2 + 4 + 1 + 1 = 11 frames, the two framing zeros included. Asserted, not just
    // expected, because the loop below indexes noise and audio together.
    ASSERT_EQ(audio.size(), 11u * 600u);
    EXPECT_EQ(frameTokens(audio), (std::vector<std::int64_t>{0, 3, 3, 5, 5, 7, 7, 7, 7, 2, 0}));

    std::vector<float> noise(audio.size());
    // Filled in a single call with one value per output sample, so equality at the same index k
    // shows that the noise is neither restarted nor reordered from frame to frame.
    BoxMullerNoiseSource(42).fill(noise);
    std::size_t compared = 0;
    // Samples 0 to 2 of a frame carry the token and voice codes; the other 597 are the noise the
    // acoustic model passed through.
    for (std::size_t k = 0; k < audio.size(); ++k)
        if (k % 600 >= 3) {
            ASSERT_EQ(audio[k], noise[k]) << k;
            ++compared;
        }
    // Guards against a loop that skipped its comparisons: 11 × 597 = 6,567 samples must have been
    // checked.
    EXPECT_EQ(compared, 11u * 597u);

    // A repeat with the same seed must match bit for bit, which would fail if a call left
    // generator state behind for the next one.
    EXPECT_EQ(Synth::synthesize(ids, MolvaneVoice::bmFable, 1.0f, 42, *t, *a), audio);
    EXPECT_NE(Synth::synthesize(ids, MolvaneVoice::bmFable, 1.0f, 43, *t, *a), audio);
    // Speed 2 halves the durations before rounding: 0.75 → 1, 1.25 → 1, 1.75 → 2, 0.5 → 1.
    EXPECT_EQ(frameTokens(Synth::synthesize(ids, MolvaneVoice::bmFable, 2.0f, 42, *t, *a)),
              (std::vector<std::int64_t>{0, 3, 5, 7, 7, 2, 0}));
}

TEST_F(MolvaneSynthesizerTest, EveryVoiceIndexReachesBothModelsAndVersionOneTakesNone) {
    const auto t = text();
    const auto a = acoustic();
    const std::vector<std::int32_t> ids{0, 9, 0};
    for (const MolvaneVoice voice : MolvaneVoice::allCases()) {
        // Frame 0 belongs to the leading zero. Token 9 lasts 4.5, which rounds to 4 frames, so
        // frame 1 is its first.
        const auto frame = frameAt(Synth::synthesize(ids, voice, 1.0f, 1, *t, *a), 1);
        EXPECT_EQ(frame.textToken, 9);
        EXPECT_EQ(frame.textVoice, voice.index()) << voice.rawValue();
        EXPECT_EQ(frame.acousticVoice, voice.index()) << voice.rawValue();
    }
    // Without a voice nothing is sent: the 1.0 models have no such input, and models that have one
    // refuse to run without it.
    const auto frame = frameAt(Synth::synthesize(ids, std::nullopt, 1.0f, 1, *text("single"), *acoustic("single")), 1);
    // frameAt subtracts 1 from the text model's voice code, so −1 stands apart from voice index 0,
    // afHeart.
    EXPECT_EQ(frame.textVoice, -1);
    EXPECT_EQ(frame.acousticVoice, -1);
    EXPECT_EQ(caught([&] { Synth::synthesize(ids, std::nullopt, 1.0f, 1, *t, *a); }).kind(),
              MolvaneError::Kind::predictionFailed);
}

TEST(MolvaneFrameCountsTest, RoundsHalvesToEvenAndGivesEveryTokenAFrame) {
    struct Case {
        float duration, speed;
        std::int64_t frames;
    };
    constexpr float tiny = std::numeric_limits<float>::denorm_min();
    // The ties tell the rounding modes apart: 5 ÷ 2 = 2.5 must give 2, where rounding halves up
    // gives 3, and 7 ÷ 2 = 3.5 must give 4, where truncation gives 3. The division has to come
    // first: rounding 3 × 0.5 style quotients earlier would hide these ties.
    const Case cases[] = {{-3.0f, 1, 1},
                          {0.0f, 1, 1},
                          {1.49f, 1, 1},
                          {1.5f, 1, 2},
                          {2.5f, 1, 2},
                          {3.5f, 1, 4},
                          {7.0f, 2, 4},
                          {5.0f, 2, 2},
                          {3.0f, 2, 2},
                          {6.0f, 0.5f, 12},
                          // Negative durations far below any integer: -3e38, and -inf over a tiny speed.
                          {-3e38f, 1, 1},
                          {-1.0f, 1e-38f, 1},
                          {-1.0f, tiny, 1},
                          {0.0f, tiny, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(Synth::frameCounts(std::vector<float>{c.duration}, c.speed).at(0), c.frames)
            << c.duration << " at " << c.speed;
    // A count no chunk could hold is capped, so a sum of the largest ones cannot overflow.
    const auto huge = Synth::frameCounts(std::vector<float>(512, std::numeric_limits<float>::max()), 1e-30f);
    std::int64_t sum = 0;
    for (const std::int64_t count : huge) {
        // Each count must pass the frame limit by itself; the check also catches a conversion that
        // wrapped to a negative number. With the cap of 2^53, 512 counts add up to 2^62, which
        // still fits in a signed 64-bit integer.
        ASSERT_GT(count, 4000);
        sum += count;
    }
    EXPECT_GT(sum, 4000);
    // The bad value comes second, after a valid one, so looking at the first duration alone would
    // not be enough.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
        EXPECT_STREQ(caught([&] { Synth::frameCounts(std::vector<float>{1.0f, bad}, 1.0f); }).what(),
                     "Molvane CoreML prediction failed: output 'duration' holds a non-finite value");
}

TEST(MolvaneExpandTest, RepeatsEachTokenPerChannel) {
    // Two channels of three tokens, one channel after the other: token 0 owns 1 and 10. Counts of
    // 2, 1 and 3 make 6 frames, hence 12 values.
    const std::vector<float> values{1, 2, 3, 10, 20, 30};
    const std::vector<std::int64_t> counts{2, 1, 3};
    EXPECT_EQ(Synth::expand(values, 2, counts),
              (std::vector<float>{1, 1, 2, 3, 3, 3, 10, 10, 20, 30, 30, 30}));
    // A chunk's size is written in bands of channels: every value lands where one pass puts it.
    constexpr std::int64_t channels = 224, n = 97;
    std::vector<float> many(channels * n);
    // Each value is its own index, so a misplaced one shows up. The largest is 224 × 97 − 1 =
    // 21,727, which a float holds exactly.
    for (std::size_t k = 0; k < many.size(); ++k) many[k] = static_cast<float>(k);
    std::vector<std::int64_t> longCounts(n);
    for (std::int64_t j = 0; j < n; ++j) longCounts[static_cast<std::size_t>(j)] = 1 + j % 7;
    std::vector<float> expected;
    // The reference is the plain channel-by-channel, token-by-token order, written without bands
    // so that it shares no logic with the code under test.
    for (std::int64_t c = 0; c < channels; ++c)
        for (std::int64_t j = 0; j < n; ++j)
            expected.insert(expected.end(), static_cast<std::size_t>(longCounts[static_cast<std::size_t>(j)]),
                            many[static_cast<std::size_t>(c * n + j)]);
    EXPECT_EQ(Synth::expand(many, channels, longCounts), expected);
}

TEST_F(MolvaneSynthesizerTest, RefusesTokenCountsAndSpeedsWithTheirValues) {
    const auto t = text();
    const auto a = acoustic();
    // Three ids are the smallest accepted count, so this pins the lower edge from the inside: 1 +
    // 2 + 1 = 4 frames.
    EXPECT_EQ(Synth::synthesize(std::vector<std::int32_t>{0, 4, 0}, MolvaneVoice::afHeart, 1, 0, *t, *a).size(),
              4u * 600u);
    struct Case {
        std::size_t ids;
        float speed;
        const char* message;
    };
    // 2 and 513 sit just outside the range. NaN compares false with everything, so the speed check
    // must ask for "greater than 0"; asking for "at most 0" would let NaN through.
    const Case cases[] = {
        {2, 1.0f, "Molvane input processing failed: token count 2 out of range (3...512)"},
        {513, 1.0f, "Molvane input processing failed: token count 513 out of range (3...512)"},
        {5, 0.0f, "Molvane input processing failed: speed must be > 0, got 0.0"},
        {5, -1.0f, "Molvane input processing failed: speed must be > 0, got -1.0"},
        {5, std::numeric_limits<float>::quiet_NaN(), "Molvane input processing failed: speed must be > 0, got nan"},
    };
    for (const Case& c : cases) {
        const std::vector<std::int32_t> ids(c.ids, 1);
        // The message is compared inside the same expression because what() points into the
        // temporary error that caught returns.
        EXPECT_STREQ(caught([&] { Synth::synthesize(ids, MolvaneVoice::afHeart, c.speed, 0, *t, *a); }).what(),
                     c.message);
    }
}

TEST_F(MolvaneSynthesizerTest, FourThousandFramesPassAndOneMoreOverflows) {
    const auto t = text("single");
    const auto a = acoustic("single");
    // The framing zeros take a frame each; 7,996 × 0.5 = 3,998 frames.
    EXPECT_EQ(Synth::synthesize(std::vector<std::int32_t>{0, 7996, 0}, std::nullopt, 1, 0, *t, *a).size(),
              2'400'000u);
    // 7,998 × 0.5 = 3,999, plus the two framing zeros, is 4,001. The error must report that total,
    // not the limit it was held against.
    const MolvaneError error =
        caught([&] { Synth::synthesize(std::vector<std::int32_t>{0, 7998, 0}, std::nullopt, 1, 0, *t, *a); });
    EXPECT_EQ(error.kind(), MolvaneError::Kind::durationOverflow);
    EXPECT_EQ(error.frames(), 4001);
    EXPECT_EQ(error.maxFrames(), 4000);
    // Durations a tiny speed makes astronomic end the same way, never in an undefined conversion.
    EXPECT_EQ(caught([&] {
                  // 1e9 ÷ 1e-30 is 1e39, beyond even the largest float. It still has to be an
                  // overflow and not predictionFailed, since the model's duration itself is
                  // finite.
                  Synth::synthesize(std::vector<std::int32_t>{0, 2'000'000'000, 0}, std::nullopt, 1e-30f, 0, *t, *a);
              }).kind(),
              MolvaneError::Kind::durationOverflow);
}

TEST_F(MolvaneSynthesizerTest, ReadsOutputsByShapeAndNamesWhatIsWrong) {
    const auto a = acoustic();
    const std::vector<std::int32_t> ids{0, 3, 5, 0};
    // A "d" without the leading dimension of 1 must read the same as one with it, down to the last
    // sample.
    EXPECT_EQ(Synth::synthesize(ids, MolvaneVoice::amPuck, 1, 5, *text("rank2"), *a),
              Synth::synthesize(ids, MolvaneVoice::amPuck, 1, 5, *text(), *a));

    const std::vector<std::int32_t> fiftyEight(58, 2);
    EXPECT_STREQ(caught([&] { Synth::synthesize(fiftyEight, MolvaneVoice::amPuck, 1, 5, *text("short"), *a); }).what(),
                 "Molvane CoreML prediction failed: output 'd' has shape [1, 224, 57], expected 224\u00D758");
    EXPECT_STREQ(caught([&] { Synth::synthesize(ids, MolvaneVoice::amPuck, 1, 5, *text("f16"), *a); }).what(),
                 "Molvane CoreML prediction failed: output 'duration' is not float32");
    // The text model is the intact one, so the run gets past the first stage and fails on the
    // acoustic output.
    EXPECT_STREQ(caught([&] { Synth::synthesize(ids, MolvaneVoice::amPuck, 1, 5, *text(), *acoustic("noaudio")); })
                     .what(),
                 "Molvane CoreML prediction failed: missing output 'audio'");
    EXPECT_STREQ(caught([&] { Synth::synthesize(ids, MolvaneVoice::amPuck, 1, 5, *text("nonfinite"), *a); }).what(),
                 "Molvane CoreML prediction failed: output 'duration' holds a non-finite value");
}

TEST(MolvaneReadChannelsTest, HonoursStrides) {
    // A [1, 2, 3] output laid out time-major (strides 6, 1, 2): channel c at time t sits at c + 2t.
    auto array = platform::coreml::MLMultiArray::create({1, 2, 3}, platform::coreml::MLMultiArrayDataType::float32,
                                                        {6, 1, 2});
    float* data = array->data<float>();
    // The value 10c + t names its own place: channel 1 at time 2 is 12, stored at index 5. A
    // reader that ignored the strides would return 0, 10, 1, 11, 2, 12.
    for (int t = 0; t < 3; ++t)
        for (int c = 0; c < 2; ++c) data[c + 2 * t] = static_cast<float>(10 * c + t);
    platform::coreml::MLDictionaryFeatureProvider result({{"x", platform::coreml::MLFeatureValue(array)}});
    EXPECT_EQ(Synth::readChannelsByTime(result, "x", 2, 3), (std::vector<float>{0, 1, 2, 10, 11, 12}));
}

}  // namespace
}  // namespace aurelon
