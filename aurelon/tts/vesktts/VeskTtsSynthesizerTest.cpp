#include "aurelon/tts/vesktts/VeskTtsSynthesizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "aurelon/tts/vesktts/VeskTtsError.h"
#include "aurelon/tts/vesktts/VeskTtsModelStore.h"
#include "aurelon/tts/vesktts/VeskTtsSolver.h"
#include "aurelon/tts/vesktts/VeskTtsTestSupport.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

using namespace vesktts_test;

// A tone at 24 kHz of `frames` mel frames (256 samples each).
std::vector<float> tone(std::int64_t frames, float amplitude = 0.3f) {
    std::vector<float> audio(static_cast<std::size_t>(frames * 256));
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = amplitude * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 24000.0f);
    return audio;
}

class VeskTtsSynthesizerTest : public VeskTtsHubTest {
protected:
    void load(const tv::RepositoryOptions& options = {}) {
        publish(options);
        store = std::make_shared<VeskTtsModelStore>(models.path(), "gpu");
        store->loadIfNeeded();
        synthesizer = std::make_unique<VeskTtsSynthesizer>(store);
    }
    VeskTtsSynthesisResult run(std::int64_t promptFrames, std::size_t promptTokens, std::size_t textTokens,
                               float speed = 1.0f, std::uint64_t seed = 7) {
        return synthesizer->synthesize(letters(promptTokens), letters(textTokens), tone(promptFrames), speed, seed);
    }
    std::string failureOf(std::int64_t promptFrames, std::size_t promptTokens, std::size_t textTokens,
                          float speed = 1.0f) {
        try {
            run(promptFrames, promptTokens, textTokens, speed);
        } catch (const VeskTtsError& error) {
            return error.what();
        }
        return "";
    }

    std::shared_ptr<VeskTtsModelStore> store;
    std::unique_ptr<VeskTtsSynthesizer> synthesizer;
};

TEST_F(VeskTtsSynthesizerTest, TheSpanTakesThePromptsPaceAndTheAudioFollowsTheNoise) {
    load();
    const auto result = run(200, 40, 30);
    EXPECT_EQ(result.promptFrames, 200);
    EXPECT_EQ(result.generatedFrames, 150);
    EXPECT_EQ(result.featuresLength, 350);
    EXPECT_EQ(result.sampleRate, 48000);
    ASSERT_EQ(result.samples.size(), 149u * 512);
    EXPECT_TRUE(logs.contains(
        "INFO VeskTtsSynthesizer: VeskTTS synth: prompt 200 frames, generated 150 frames (bucket 282), 76288 "
        "samples @48kHz"));
    // Final state = noise + text condition: every generated frame is a loud letter, 512 samples of
    // 10 × (noise + 10) × 0.001.
    const auto noise = startNoise(7, 350);
    for (std::size_t j = 0; j < 149; ++j) {
        const float expected = std::max(0.0f, 10.0f * (noise[(200 + j) * 100] + tv::kLoud)) * tv::kAmplitudeScale;
        EXPECT_NEAR(result.samples[j * 512], expected, 1e-6) << j;
        EXPECT_EQ(result.samples[j * 512 + 511], result.samples[j * 512]) << j;
    }
    EXPECT_EQ(run(200, 40, 30, 2.0f).generatedFrames, 75);
    // Another seed, other audio; the same seed, the same audio.
    EXPECT_NE(run(200, 40, 30, 1.0f, 8).samples, result.samples);
    EXPECT_EQ(run(200, 40, 30).samples, result.samples);
}

TEST_F(VeskTtsSynthesizerTest, FixedShapesBoundTheInput) {
    load();
    struct Case {
        std::int64_t promptFrames;
        std::size_t promptTokens, textTokens;
        std::string message;  // empty: accepted
    };
    const std::string tooLong = "VeskTTS input exceeds the fixed CoreML shape bucket: ";
    const Case cases[] = {
        {469, 60, 71, ""},  // F 1,024 and G 555
        {469, 27, 32, tooLong + "features length 1025 > 1024 frames (shorter text or shorter prompt required)"},
        {278, 40, 80, tooLong + "generated frames 556 exceed the largest vocoder bucket (555)"},
        {200, 200, 55, ""},  // N 255, one frame per token
        {200, 200, 56, tooLong + "prompt + text tokens 256 + pad slot > 256"},
        {4, 10, 10,
         "VeskTTS duration estimate is degenerate: features length 8 < token count 20 yields < 1 frame per token, "
         "which would collapse every frame onto the pad slot (prompt too short or too many tokens)"},
        {20, 40, 2, "VeskTTS tokenizer failure: estimated only 1 generated frames \u2014 text too short"},
    };
    for (const Case& c : cases) EXPECT_EQ(failureOf(c.promptFrames, c.promptTokens, c.textTokens), c.message) << c.promptFrames;
    EXPECT_EQ(failureOf(200, 40, 30, 0.0f), "VeskTTS prompt audio invalid: speed must be > 0 (got 0.0)");
    // A speed so small that the frames overflow an integer is far too long, not too short.
    EXPECT_EQ(
        failureOf(200, 40, 30, 1e-30f),
        tooLong +
            "features length 9223372036854775807 > 1024 frames (shorter text or shorter prompt required)");

    const auto refused = [&](std::vector<std::int32_t> prompt, std::vector<std::int32_t> text, std::vector<float> audio) {
        try {
            synthesizer->synthesize(prompt, text, audio, 1.0f, 1);
        } catch (const VeskTtsError& error) {
            return std::string(error.what());
        }
        return std::string();
    };
    EXPECT_EQ(refused({}, letters(3), tone(10)), "VeskTTS tokenizer failure: prompt produced no tokens");
    EXPECT_EQ(refused(letters(3), {}, tone(10)), "VeskTTS tokenizer failure: text produced no tokens");
    EXPECT_EQ(refused(letters(3), letters(3), {}), "VeskTTS prompt audio invalid: no samples");
    EXPECT_EQ(refused(letters(3), letters(3), std::vector<float>(100, 0.3f)),
              "VeskTTS prompt audio invalid: prompt too short for one mel frame");
    EXPECT_EQ(refused(letters(3), letters(3), std::vector<float>(2560, 0.0f)),
              "VeskTTS prompt audio invalid: prompt audio is silent");
    auto broken = tone(10);
    broken[7] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(refused(letters(3), letters(3), broken), "VeskTTS prompt audio invalid: prompt audio holds non-finite samples");
    broken[7] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(refused(letters(3), letters(3), broken), "VeskTTS prompt audio invalid: prompt audio holds non-finite samples");
    // Finite samples whose spectrum leaves the float range (from about 1e16 on) give no usable mel;
    // a loud but representable prompt still conditions the model.
    const std::string tooLoud =
        "VeskTTS prompt audio invalid: prompt audio is too loud for its mel spectrogram";
    for (const auto& [amplitude, message] :
         {std::pair<float, std::string>{1e20f, tooLoud}, {1e18f, tooLoud}, {3e38f, tooLoud}, {1e6f, ""}}) {
        EXPECT_EQ(refused(letters(40), letters(30), tone(500, amplitude)), message) << amplitude;
    }
    // A fault past the first five seconds is never read.
    auto longPrompt = tone(500);
    longPrompt.back() = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(refused(letters(40), letters(30), longPrompt), "");
}

TEST_F(VeskTtsSynthesizerTest, IdsOutsideTheTokenTableAreRefusedBeforeAnyModelRuns) {
    load();
    const auto last = static_cast<std::int32_t>(tv::symbols().size()) - 1;
    const std::string table = " is outside the token table (ids 0 to " + std::to_string(last) + ")";
    struct Case {
        bool inPrompt;
        std::int32_t id;
        std::string message;  // empty: spoken
    };
    // A negative id would be read by the encoder's gather as a row counted from the end: another
    // token, spoken as if it were asked for.
    const Case cases[] = {
        {false, -1, "text token id -1" + table},
        {true, -1, "prompt token id -1" + table},
        {false, std::numeric_limits<std::int32_t>::min(), "text token id -2147483648" + table},
        {false, last + 1, "text token id " + std::to_string(last + 1) + table},
        {true, 9999, "prompt token id 9999" + table},
        {false, last, ""},
        {true, 0, ""},
    };
    for (const Case& c : cases) {
        logs.clear();
        auto prompt = letters(40), text = letters(30);
        (c.inPrompt ? prompt : text)[5] = c.id;
        std::string message;
        try {
            synthesizer->synthesize(prompt, text, tone(200), 1.0f, 7);
        } catch (const VeskTtsError& error) {
            EXPECT_EQ(error.kind(), VeskTtsError::Kind::tokenizerFailed);
            message = error.what();
        }
        EXPECT_EQ(message, c.message.empty() ? "" : "VeskTTS tokenizer failure: " + c.message) << c.id;
        EXPECT_EQ(logs.contains("VeskTTS synth:"), c.message.empty()) << c.id;
    }
}

TEST_F(VeskTtsSynthesizerTest, AQuietPromptIsRaisedAndTheOutputReturnsToItsLevel) {
    load();
    // Square waves of RMS 0.05 and 0.1: the quiet one is doubled before analysis, so both run the same
    // models, and its output is halved after the vocoder.
    const auto square = [](float level) {
        std::vector<float> audio(200 * 256);
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = (i / 55) % 2 ? level : -level;
        return audio;
    };
    const auto loud = synthesizer->synthesize(letters(40), letters(30), square(0.1f), 1.0f, 3);
    const auto quiet = synthesizer->synthesize(letters(40), letters(30), square(0.05f), 1.0f, 3);
    ASSERT_EQ(loud.samples.size(), quiet.samples.size());
    for (std::size_t i = 0; i < loud.samples.size(); i += 509) EXPECT_NEAR(quiet.samples[i], 0.5f * loud.samples[i], 1e-6);
}

TEST_F(VeskTtsSynthesizerTest, ThePromptMelIsReusedOnlyForTheSamePrompt) {
    // Every velocity carries the sum of the speech condition, so the audio follows the prompt's mel.
    load({.variants = {"gpu"}, .models = {.speechSumScale = 1e-6f}});
    const auto a = tone(200);
    auto b = a;
    b[1000] += 0.01f;  // one sample apart: one frame's mel differs
    const auto fresh = [&](const std::vector<float>& prompt) {
        return VeskTtsSynthesizer(store).synthesize(letters(40), letters(30), prompt, 1.0f, 7).samples;
    };
    const auto firstA = synthesizer->synthesize(letters(40), letters(30), a, 1.0f, 7);
    const auto thenB = synthesizer->synthesize(letters(40), letters(30), b, 1.0f, 7);
    EXPECT_NE(thenB.samples, firstA.samples);
    EXPECT_EQ(thenB.samples, fresh(b));
    EXPECT_EQ(synthesizer->synthesize(letters(40), letters(30), a, 1.0f, 7).samples, firstA.samples);
    EXPECT_EQ(firstA.samples, fresh(a));
    // A shorter start of the same prompt is another prompt.
    const std::vector<float> start(a.begin(), a.begin() + 100 * 256);
    EXPECT_EQ(synthesizer->synthesize(letters(40), letters(30), start, 1.0f, 7).promptFrames, 100);

    // Three prompts are kept, and each pass finds its own among them.
    auto c = a;
    c[20000] -= 0.01f;
    EXPECT_EQ(synthesizer->synthesize(letters(40), letters(30), c, 1.0f, 7).samples, fresh(c));
    EXPECT_EQ(synthesizer->synthesize(letters(40), letters(30), a, 1.0f, 7).samples, firstA.samples);
    EXPECT_EQ(synthesizer->synthesize(letters(40), letters(30), b, 1.0f, 7).samples, thenB.samples);
    EXPECT_EQ(synthesizer->synthesize(letters(40), letters(30), c, 1.0f, 7).samples, fresh(c));
}

TEST_F(VeskTtsSynthesizerTest, APassAfterALongerOneFindsNothingOfItInItsInputs) {
    // Every velocity carries the sum of the whole speech condition, frames past the prompt included,
    // so what a longer prompt left there would change the audio.
    load({.variants = {"gpu"}, .models = {.speechSumScale = 1e-6f}});
    const struct {
        std::int64_t promptFrames;
        std::size_t textTokens;
    } passes[] = {{400, 40}, {100, 20}, {300, 30}, {150, 10}};
    for (const auto& p : passes) {
        SCOPED_TRACE(p.promptFrames);
        const auto again = synthesizer->synthesize(letters(40), letters(p.textTokens), tone(p.promptFrames), 1.0f, 7);
        const auto fresh =
            VeskTtsSynthesizer(store).synthesize(letters(40), letters(p.textTokens), tone(p.promptFrames), 1.0f, 7);
        EXPECT_EQ(again.samples, fresh.samples);
    }
}

TEST_F(VeskTtsSynthesizerTest, StartNoiseDrawnAheadIsTheNoiseOfTheSeed) {
    load();
    // Each pass names the next seed; passes of more frames draw the rest, of fewer use a part, and a
    // seed not named draws its own.
    const struct {
        std::size_t textTokens;
        std::uint64_t seed;
        std::optional<std::uint64_t> next;
    } passes[] = {{30, 7, 8}, {50, 8, 9}, {20, 9, 10}, {30, 4, 5}, {30, 5, std::nullopt}, {30, 6, std::nullopt}};
    for (const auto& p : passes) {
        SCOPED_TRACE(p.seed);
        const auto ahead = synthesizer->synthesize(letters(40), letters(p.textTokens), tone(200), 1.0f, p.seed, p.next);
        const auto own = VeskTtsSynthesizer(store).synthesize(letters(40), letters(p.textTokens), tone(200), 1.0f, p.seed);
        EXPECT_EQ(ahead.samples, own.samples);
    }
}

TEST_F(VeskTtsSynthesizerTest, OutputLayoutsAreReadByTheirStridesOrRefused) {
    // Rows of 128 values: the embeddings are read by the row stride, not packed.
    load({.variants = {"gpu"}, .models = {.embedsWidth = 128}});
    const auto result = run(200, 40, 30, 1.0f, 5);
    const auto noise = startNoise(5, 350);
    ASSERT_EQ(result.samples.size(), 149u * 512);
    for (std::size_t j = 0; j < 149; j += 7)
        EXPECT_NEAR(result.samples[j * 512], 10.0f * (noise[(200 + j) * 100] + tv::kLoud) * tv::kAmplitudeScale, 1e-6);

    const auto array = platform::coreml::MLMultiArray::create({1, 4, 3}, platform::coreml::MLMultiArrayDataType::float32,
                                                              {24, 6, 2});
    std::vector<float> into(15);
    try {
        VeskTtsSynthesizer::copyRows(*array, into.data(), 5, 3, "TextEncoder");
        FAIL();
    } catch (const VeskTtsError& error) {
        EXPECT_STREQ(error.what(),
                     "VeskTTS inference failed at TextEncoder: unexpected output layout: shape [1, 4, 3] strides "
                     "[24, 6, 2] dtype 65568 for 5\u00D73 read");
    }
}

TEST_F(VeskTtsSynthesizerTest, MissingOutputsAndModelsAreNamed) {
    load({.variants = {"gpu"}, .models = {.velocityName = "velocity"}});
    EXPECT_EQ(failureOf(200, 40, 30), "VeskTTS inference failed at FmDecoder step 0: no v output");
    store->unload();
    EXPECT_EQ(failureOf(200, 40, 30), "VeskTTS is not initialized. Call initialize() first.");
}

}  // namespace
}  // namespace aurelon
