/*
 * Runs the synthesizer against small scripted models written to a temporary folder, whose output
 * can be computed by hand. Most tests call synthesize and compare its samples with
 * ts::expectedAudio, which needs only the token ids and the first value of the blended reference
 * style, supplied by ref0. Others switch on one option of the model set to make a stage echo its
 * inputs or break its contract, then check the result or the error's kind, stage and text. The
 * captured alignment log line shows how far a call got.
 */
#include "aurelon/tts/styletts2/StyleTTS2Synthesizer.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "aurelon/tts/styletts2/StyleTTS2ModelStore.h"
#include "aurelon/tts/styletts2/StyleTTS2NoiseSource.h"
#include "aurelon/tts/styletts2/StyleTTS2TestSupport.h"
#include "aurelon/tts/styletts2/StyleTTS2TextCleaner.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace ts = testing::styletts2;
using platform::coreml::MLComputeUnits;
using styletts2_test::caught;

// The fixture's mel has this value throughout, which lets ref0 work out the reference style
// without running a model.
constexpr float kMelLevel = -1.5f;

class StyleTTS2SynthesizerTest : public ::testing::Test {
protected:
    // A synthesizer over a store of the scripted set written with `options` (a folder of its own).
    StyleTTS2Synthesizer synthesizer(const ts::ModelSetOptions& options = {}) {
        // The counter gives each call a new folder, so a test that builds several synthesizers,
        // such as the four in the contract test, does not overwrite models another store reads.
        const fs::path root = folder.path() / std::to_string(sets++);
        ts::writeRepository(root / "styletts2", options);
        auto store = std::make_shared<StyleTTS2ModelStore>(root, MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
        return StyleTTS2Synthesizer(store);
    }
    // ref128[0] of the scripted set for a constant mel of kMelLevel.
    static float ref0(float alpha, std::uint64_t seed) {
        // 1280 is the sampler's whole draw: 256 values of noise_init followed by 4 × 256 of
        // noises_aux.
        auto noise = StyleTTS2NoiseSource(seed).nextGaussianArray(1280);
        const float refS = kMelLevel;  // ramp 0 at k = 0
        // Index 1024 is 256 + 3 × 256, the first value of the fourth auxiliary row. After the
        // blend, the result comes to refS + alpha × (noise[0] + noise[1024]), so an alpha of 0
        // gives exactly -1.5.
        const float sPred = noise[0] + noise[1024] + refS;
        return alpha * sPred + (1.0f - alpha) * refS;
    }
    static void expectAudio(const std::vector<float>& audio, const std::vector<float>& expected) {
        // The sizes are asserted first because the loop indexes both vectors by the length of
        // audio. A fatal failure leaves only this helper, and the calling test goes on.
        ASSERT_EQ(audio.size(), expected.size());
        for (std::size_t k = 0; k < audio.size(); ++k) ASSERT_NEAR(audio[k], expected[k], 1e-4) << k;
    }

    testing::LogCapture logs;
    testing::TemporaryDirectory folder{"styletts2-synth"};
    int sets = 0;
    // 80 bands by 12 frames, 960 values, which is why the tests pass 12 as the frame count.
    const std::vector<float> mel = std::vector<float>(80 * 12, kMelLevel);
};

TEST_F(StyleTTS2SynthesizerTest, RunnersPadTheTokensAndDrawFreshNoise) {
    const auto s = synthesizer({.bertEcho = true, .samplerEcho = true});
    std::vector<std::int32_t> ids(10);
    std::iota(ids.begin(), ids.end(), 5);
    const auto bert = s.runBert(ids, 57);
    ASSERT_EQ(bert.bertDur.size(), 57u * 2);
    // The echoing BERT returns two values per position, the token and its mask. The ids run from 5
    // to 14, so position 3 holds 8 and 1, and positions 10 to 56 hold 0 and 0.
    for (std::size_t t = 0; t < 57; ++t) {
        EXPECT_EQ(bert.bertDur[2 * t], t < 10 ? static_cast<float>(ids[t]) : 0.0f) << t;
        EXPECT_EQ(bert.bertDur[2 * t + 1], t < 10 ? 1.0f : 0.0f) << t;
    }
    EXPECT_EQ(bert.dEnChannels, 4);
    ASSERT_EQ(bert.dEn.size(), 4u * 10);  // the padding is cut off
    // Index 39 is channel 3, token 9 in rows of 10, and ids[9] is 14. If the rows still had their
    // padding, that value would be at 3 × 57 + 9 = 180.
    EXPECT_EQ(bert.dEn[39], static_cast<float>(ids[9]));

    const std::vector<float> refS(256, 0.0f);
    for (const std::uint64_t seed : {std::uint64_t{42}, std::uint64_t{0}}) {
        // The echoing sampler returns its noise inputs, so the result has 1280 values instead of
        // 256. Only synthesize checks that count, which is why the runner is called directly.
        // Drawing all 1280 at once also pins the order of its two draws.
        const auto fresh = StyleTTS2NoiseSource(seed).nextGaussianArray(1280);
        // Twice: the noise comes from a new source every call.
        for (int call = 0; call < 2; ++call)
            EXPECT_EQ(s.runFusedSampler(bert.bertDur, 2, 57, refS, seed, 10), fresh);
    }
    // Ties seed 0 to the fixed seed it stands for; changing that constant in the noise source
    // would fail here.
    EXPECT_EQ(s.runFusedSampler(bert.bertDur, 2, 57, refS, 0, 10),
              s.runFusedSampler(bert.bertDur, 2, 57, refS, 0xDEADBEEFCAFEBABEull, 10));
}

TEST_F(StyleTTS2SynthesizerTest, OutputsThatBreakTheContractNameTheirStage) {
    const std::vector<std::int32_t> ids{0, 1, 2};
    // Three ids are padded to 57, so a d_en whose last dimension is 64 cannot be cut into rows and
    // is refused in runBert.
    const auto wide =
        caught([&] { synthesizer({.dEnLast64 = true}).synthesize(ids, mel, 12, 0.3f, 0.7f, 1); });
    EXPECT_EQ(wide.kind(), StyleTTS2Error::Kind::invalidTensorShape);
    EXPECT_EQ(wide.text(), "bert.d_en");
    EXPECT_EQ(wide.expected(), "[1, C, 57]");
    EXPECT_EQ(wide.got(), "[1, 4, 64]");

    const auto three =
        caught([&] { synthesizer({.threeOutputDurations = true}).synthesize(ids, mel, 12, 0.3f, 0.7f, 1); });
    EXPECT_EQ(three.kind(), StyleTTS2Error::Kind::inferenceFailed);
    EXPECT_EQ(three.text(), "duration_predictor");
    EXPECT_EQ(three.underlying(), "expected 2 outputs, got 3");

    // Outputs are taken in name order, whatever order the models declare them in.
    const float r = ref0(0.3f, 1);
    // The alpha and seed here have to match those given to ref0 above, or the expected samples
    // belong to another style.
    expectAudio(synthesizer({.outputsOutOfOrder = true}).synthesize(ids, mel, 12, 0.3f, 0.7f, 1),
                ts::expectedAudio(ids, r));

    const auto s = synthesizer();
    // The rows are an empty id list, a mel one value short, and a mel of no frames. The last would
    // satisfy a plain size check, as 80 × 0 equals its length, so it needs the runner's own test
    // for at least one frame.
    const struct {
        std::vector<std::int32_t> ids;
        std::vector<float> mel;
        int frames;
        const char* stage;
    } misfits[] = {
        {{}, mel, 12, "text_encoder"},
        {ids, std::vector<float>(80 * 12 - 1, 0.0f), 12, "ref_encoder"},
        {ids, {}, 0, "ref_encoder"},
    };
    for (const auto& m : misfits) {
        const auto error = caught([&] { s.synthesize(m.ids, m.mel, m.frames, 0.3f, 0.7f, 1); });
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::invalidTensorShape) << m.stage;
        EXPECT_EQ(error.text(), m.stage);
    }
}

TEST_F(StyleTTS2SynthesizerTest, DurationsExpandTheFramesAndTheFeaturesShiftByOne) {
    const auto s = synthesizer();
    const std::vector<std::int32_t> ids{1, 0, 3};  // 2, 1 and 4 frames
    const auto audio = s.synthesize(ids, mel, 12, 0.3f, 0.7f, 9);
    EXPECT_TRUE(logs.contains("INFO StyleTTS2Synthesizer: StyleTTS2 alignment: 3 tokens \u2192 7 frames"));
    // 14 frames of x_pre at 150 samples each, less the 50 of the tail.
    EXPECT_EQ(audio.size(), 14u * 150 - 50);
    const auto expected = ts::expectedAudio(ids, ref0(0.3f, 9));
    expectAudio(audio, expected);
    // Frame 0 keeps its own token; frame 2 already carries the first token again, frame 3 the second.
    EXPECT_NEAR(audio[0] - audio[900], 1.0f, 1e-4);
    // Each alignment frame covers two x_pre frames of 150 samples, 300 in all, so sample 600 opens
    // frame 2 and sample 900 opens frame 3. Without the shift, frame 2 would belong to the second
    // token and this difference would be 1.
    EXPECT_NEAR(audio[0] - audio[600], 0.0f, 1e-4);
}

TEST_F(StyleTTS2SynthesizerTest, TheTailTrimLeavesWhatIsPastFiftySamples) {
    const std::vector<std::int32_t> ids{2};
    // Covers both sides of the trim: output exactly as long as the tail gives no samples, and one
    // more sample gives one.
    EXPECT_TRUE(synthesizer({.audioSamples = 50}).synthesize(ids, mel, 12, 0.3f, 0.7f, 1).empty());
    EXPECT_EQ(synthesizer({.audioSamples = 51}).synthesize(ids, mel, 12, 0.3f, 0.7f, 1).size(), 1u);
}

TEST_F(StyleTTS2SynthesizerTest, TheSeedMattersOnlyThroughTheSampledStyle) {
    const auto s = synthesizer();
    const std::vector<std::int32_t> ids{3, 1, 2, 0, 7};
    const auto first = s.synthesize(ids, mel, 12, 0.3f, 0.7f, 5);
    EXPECT_EQ(s.synthesize(ids, mel, 12, 0.3f, 0.7f, 5), first);
    EXPECT_NE(s.synthesize(ids, mel, 12, 0.3f, 0.7f, 6), first);
    // With both weights at 0 the sampled style drops out of the blend and only the reference
    // remains, so different seeds must agree exactly.
    EXPECT_EQ(s.synthesize(ids, mel, 12, 0.0f, 0.0f, 5), s.synthesize(ids, mel, 12, 0.0f, 0.0f, 6));
}

TEST_F(StyleTTS2SynthesizerTest, AStyleWeightThatIsNoNumberIsRefusedBeforeAnyModelRuns) {
    // Unchecked, an alpha that is no number made every sample of the decoders one, returned as speech.
    const auto s = synthesizer();
    const std::vector<std::int32_t> ids{3, 1, 2};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // An infinite weight blends to inf − inf, no number either.
    const struct {
        float alpha, beta;
        const char* underlying;
    } cases[] = {{nan, 0.7f, "alpha is not a number"},
                 {0.3f, nan, "beta is not a number"},
                 {inf, 0.7f, "alpha is infinite"},
                 {0.3f, -inf, "beta is infinite"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.underlying);
        const auto error = caught([&] { s.synthesize(ids, mel, 12, c.alpha, c.beta, 5); });
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::inferenceFailed);
        EXPECT_EQ(error.text(), "style_blend");
        EXPECT_EQ(error.underlying(), c.underlying);
    }
    // A mel handed in with a NaN or an infinity in it would be the style the same way.
    for (const float bad : {nan, inf, -inf}) {
        auto broken = mel;
        // Index 403 is band 33, frame 7, well inside the mel, so a check of only its ends would
        // miss it.
        broken[80 * 5 + 3] = bad;
        const auto error = caught([&] { s.synthesize(ids, broken, 12, 0.3f, 0.7f, 5); });
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::inferenceFailed) << bad;
        EXPECT_EQ(error.text(), "ref_encoder") << bad;
        EXPECT_EQ(error.underlying(), "reference mel holds a non-finite value") << bad;
    }
    // The alignment line is logged after the duration predictor, so a count of 0 shows that none
    // of these calls got as far as aligning.
    EXPECT_EQ(logs.count("StyleTTS2 alignment"), 0u);
}

TEST_F(StyleTTS2SynthesizerTest, IdsOutsideTheSymbolTableAreRefusedBeforeAnyModelRuns) {
    const auto s = synthesizer();
    const auto last = static_cast<std::int32_t>(StyleTTS2TextCleaner::vocabularySize()) - 1;
    const std::string table = " is outside the symbol table (ids 0 to " + std::to_string(last) + ")";
    // Covers both edges of the table: -1 and one past the last id are refused, and the last id
    // itself is spoken. The smallest int32 shows that the message prints extreme ids in full.
    const struct {
        std::int32_t id;
        std::string underlying;  // empty: spoken
    } cases[] = {
        {-1, "token id -1" + table},
        {std::numeric_limits<std::int32_t>::min(), "token id -2147483648" + table},
        {last + 1, "token id " + std::to_string(last + 1) + table},
        {last, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Cleared for each case so that the count at the end of the loop belongs to this call
        // alone.
        logs.clear();
        // The tested id sits between two valid ones, so looking at just the first or last id would
        // not catch it.
        const std::vector<std::int32_t> ids{3, c.id, 2};
        if (c.underlying.empty()) {
            expectAudio(s.synthesize(ids, mel, 12, 0.3f, 0.7f, 5), ts::expectedAudio(ids, ref0(0.3f, 5)));
        } else {
            const auto error = caught([&] { s.synthesize(ids, mel, 12, 0.3f, 0.7f, 5); });
            EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::inferenceFailed);
            EXPECT_EQ(error.text(), "text_encoder");
            EXPECT_EQ(error.underlying(), c.underlying);
        }
        EXPECT_EQ(logs.count("StyleTTS2 alignment"), c.underlying.empty() ? 1u : 0u);
    }
}

TEST_F(StyleTTS2SynthesizerTest, LongSequencesTakeABucketAndTooLongOnesFailFirst) {
    const auto s = synthesizer();
    // One id more than the default padded length of 57, the smallest count that needs a larger
    // bucket.
    std::vector<std::int32_t> ids(58);
    for (std::size_t k = 0; k < ids.size(); ++k) ids[k] = static_cast<std::int32_t>(k % 50);
    expectAudio(s.synthesize(ids, mel, 12, 0.3f, 0.7f, 3), ts::expectedAudio(ids, ref0(0.3f, 3)));
    // The exact lists show that the BERT and the sampler were picked for the same size and that no
    // other bucket was loaded on the way.
    EXPECT_EQ(s.store()->loadedBertBuckets(), std::vector<int>{64});
    EXPECT_EQ(s.store()->loadedSamplerBuckets(), std::vector<int>{64});

    // One past the limit of 256. The added ids are valid, so the length alone causes the refusal.
    ids.resize(257, 1);
    const auto error = caught([&] { s.synthesize(ids, mel, 12, 0.3f, 0.7f, 3); });
    EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::noBucketAvailable);
    EXPECT_EQ(error.tokenCount(), 257);
    // The single line comes from the 58-token call; the refused one added none.
    EXPECT_EQ(logs.count("StyleTTS2 alignment"), 1u);
}

}  // namespace
}  // namespace aurelon
