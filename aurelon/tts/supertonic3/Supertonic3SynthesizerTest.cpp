#include "aurelon/tts/supertonic3/Supertonic3Synthesizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "aurelon/tts/supertonic3/Supertonic3Error.h"
#include "aurelon/tts/supertonic3/Supertonic3ModelStore.h"
#include "aurelon/tts/supertonic3/Supertonic3ResourceDownloader.h"
#include "aurelon/tts/supertonic3/Supertonic3TestSupport.h"
#include "aurelon/tts/supertonic3/Supertonic3VoiceStyle.h"

namespace aurelon {
namespace {

using platform::coreml::MLComputeUnits;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;
namespace ts = testing::supertonic3;

// Uniform k of a draw is (k mod 97 + 0.5) / 97, so every value is known; the first is 0 when asked,
// to show the 1e-4 floor of the logarithm.
Supertonic3LatentSampler::UniformSource scripted(bool zeroFirst = false) {
    return [zeroFirst](std::span<float> out) {
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = (static_cast<float>(k % 97) + 0.5f) / 97.0f;
        if (zeroFirst && !out.empty()) out[0] = 0.0f;
    };
}

float normal(float u1, float u2) {
    return std::cos(6.283185f * u2) * std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f)));
}

// Noise value of channel 0, frame f, for an item of L frames drawn from scripted().
float noiseAt(std::int64_t f, bool zeroFirst = false) {
    const auto u = [&](std::int64_t k) {
        return zeroFirst && k == 0 ? 0.0f : (static_cast<float>(k % 97) + 0.5f) / 97.0f;
    };
    return normal(u(2 * f), u(2 * f + 1));
}

class Supertonic3SynthesizerTest : public supertonic3_test::Supertonic3HubTest {
protected:
    std::shared_ptr<Supertonic3ModelStore> load(VE estimator, const ts::RepositoryOptions& options = {}) {
        publish(options);
        auto store =
            std::make_shared<Supertonic3ModelStore>(models.path(), MLComputeUnits::cpuOnly, estimator);
        store->loadIfNeeded();
        return store;
    }
    Supertonic3Synthesizer synthesizer(std::shared_ptr<Supertonic3ModelStore> store, bool zeroFirst = false,
                                       std::vector<std::int64_t> indexer = {}) {
        if (indexer.empty())
            for (std::int64_t k = 0; k < ts::kIndexerSize; ++k) indexer.push_back(k);
        return Supertonic3Synthesizer(std::move(store), Supertonic3UnicodeProcessor(std::move(indexer)),
                                      scripted(zeroFirst));
    }
    static Supertonic3VoiceStyle style(float dp0) {
        return Supertonic3VoiceStyle::decode(ts::voiceStyleJson(dp0), "V.json");
    }
    // "Hi" is "<en>Hi.</en>": 12 scalars, so the scripted duration is 1.2 s + style_dp[0].
    static constexpr float kHi = 1.2f;
};

TEST_F(Supertonic3SynthesizerTest, NoiseGoesThroughTheStepsToTheVocoderAndIsTrimmed) {
    auto store = load(VE::fp16Dynamic(), {.dynamicQuantizations = {}, .bucketQuantizations = {}});
    const auto synth = synthesizer(store, true);
    struct Case {
        int steps;
        float scale, shift;
    };
    // x(i+1) = x(i) / 2 + i / steps.
    for (const Case c : {Case{0, 1.0f, 0.0f}, Case{2, 0.25f, 0.5f}}) {
        const auto result = synth.infer("Hi", "en", style(0.8f), c.steps, 1.0f);
        EXPECT_FLOAT_EQ(result.duration, kHi + 0.8f);
        // 2.0 s is 88,200 samples; the vocoder wrote 29 frames of 3,072, cut to the duration.
        ASSERT_EQ(result.samples.size(), 88200u);
        for (const std::int64_t f : {0, 1, 17, 28})
            EXPECT_NEAR(result.samples[static_cast<std::size_t>(f * 3072)],
                        noiseAt(f, true) * c.scale + c.shift, 1e-5)
                << f;
    }
    EXPECT_NEAR(noiseAt(0, true), std::sqrt(-2.0f * std::log(0.0001f)) * std::cos(6.283185f * 1.5f / 97.0f),
                1e-6);
}

TEST_F(Supertonic3SynthesizerTest, SpeedAndDurationFloors) {
    auto store = load(VE::fp16Dynamic(), {.dynamicQuantizations = {}, .bucketQuantizations = {}});
    const auto synth = synthesizer(store);
    for (const float speed : {-1.0f, 0.0f, 0.05f}) {
        const auto result = synth.infer("Hi", "en", style(0.8f), 0, speed);
        EXPECT_FLOAT_EQ(result.duration, (kHi + 0.8f) / 0.05f) << speed;
    }
    EXPECT_FLOAT_EQ(synth.infer("Hi", "en", style(0.8f), 0, 2.0f).duration, (kHi + 0.8f) / 2.0f);
    const auto floored = synth.infer("Hi", "en", style(-5.0f), 0, 1.0f);
    EXPECT_FLOAT_EQ(floored.duration, 0.05f);
    EXPECT_EQ(floored.samples.size(), 2205u);
}

TEST_F(Supertonic3SynthesizerTest, BucketPaddingNeverReachesTheVocoder) {
    // One sample per frame: the output is shorter than the duration, so it comes back whole and its
    // length is the frame count the vocoder saw.
    auto store = load(VE::aneBucketed(Q::int6), {.fp16Estimator = false,
                                                 .dynamicQuantizations = {},
                                                 .bucketQuantizations = {"int6"},
                                                 .vocoderSamplesPerFrame = 1});
    const auto synth = synthesizer(store);
    struct Case {
        float dp0;
        std::size_t frames;
        std::vector<int> buckets;
    };
    // 8.9 s is 392,490 samples, 128 frames; 8.95 s is 394,695 samples, 129 frames.
    for (const Case& c : {Case{8.9f - kHi, 128, {128}}, Case{8.95f - kHi, 129, {128, 256}}}) {
        const auto result = synth.infer("Hi", "en", style(c.dp0), 1, 1.0f);
        ASSERT_EQ(result.samples.size(), c.frames);
        for (std::size_t f = 0; f < c.frames; f += 32)
            EXPECT_NEAR(result.samples[f], noiseAt(static_cast<std::int64_t>(f)) * 0.5f, 1e-5);
        EXPECT_EQ(store->loadedBuckets(), c.buckets);
    }
}

TEST_F(Supertonic3SynthesizerTest, TheLargestDurationSetsTheLengthAndTheFirstTrims) {
    auto store = load(VE::fp16Dynamic(), {.dynamicQuantizations = {},
                                          .bucketQuantizations = {},
                                          .vocoderSamplesPerFrame = 1,
                                          .durationValues = 2});
    // Durations 2 s and 3 s: 3 s is 132,300 samples, 44 frames; the vocoder's 44 samples are fewer than
    // the first duration's 88,200, so they come back whole.
    const auto result = synthesizer(store).infer("Hi", "en", style(0.8f), 1, 1.0f);
    EXPECT_FLOAT_EQ(result.duration, kHi + 0.8f);
    ASSERT_EQ(result.samples.size(), 44u);
    EXPECT_NEAR(result.samples[3], noiseAt(3) * 0.5f, 1e-5);
}

TEST_F(Supertonic3SynthesizerTest, RefusalsNameTheirStage) {
    auto store = load(VE::fp16Dynamic(), {.dynamicQuantizations = {}, .bucketQuantizations = {}});
    const auto expectStage = [](const std::function<void()>& run, Supertonic3Error::Kind kind,
                                const std::string& stage) {
        try {
            run();
            ADD_FAILURE() << "no error";
        } catch (const Supertonic3Error& error) {
            EXPECT_EQ(error.kind(), kind) << error.what();
            EXPECT_EQ(error.stage(), stage) << error.what();
        }
    };
    const auto synth = synthesizer(store);
    hub.clearRequests();
    expectStage([&] { synth.infer("Hi", "en", style(0.8f), -1, 1.0f); },
                Supertonic3Error::Kind::inferenceFailed, "vector_estimator");
    // A speed that is not a number divides every duration into the floor: 50 ms of sound per chunk
    // whatever the text. Refused, as a negative step count is.
    expectStage([&] { synth.infer("Hi", "en", style(0.8f), 0, std::numeric_limits<float>::quiet_NaN()); },
                Supertonic3Error::Kind::inferenceFailed, "duration_predictor");
    // Finite durations longer than any chunk, plain and through the lowest speed, stop before the text
    // encoder runs.
    for (const auto& [dp0, speed] : {std::pair{1e38f, 1.0f}, {4000.0f, 1.0f}, {200.0f, 0.05f}})
        expectStage([&] { synth.infer("Hi", "en", style(dp0), 0, speed); },
                    Supertonic3Error::Kind::inferenceFailed, "duration_predictor");
    // An id past the 32-bit range is clamped (so it does not wrap to a valid one) and the model's gather
    // refuses it.
    std::vector<std::int64_t> wide;
    for (std::int64_t k = 0; k < ts::kIndexerSize; ++k) wide.push_back(k);
    wide['H'] = (std::int64_t{1} << 32) + 'H';
    const auto clamped = synthesizer(store, false, wide);
    expectStage([&] { clamped.infer("Hi", "en", style(0.8f), 0, 1.0f); },
                Supertonic3Error::Kind::inferenceFailed, "duration_predictor");
    auto shortStyle = style(0.8f);
    shortStyle.ttlValues.pop_back();
    expectStage([&] { synth.infer("Hi", "en", shortStyle, 0, 1.0f); },
                Supertonic3Error::Kind::invalidTensorShape, "tensor");
    store->unload();
    expectStage([&] { synth.infer("Hi", "en", style(0.8f), 0, 1.0f); },
                Supertonic3Error::Kind::notInitialized, "");
}

TEST(Supertonic3LatentSamplerTest, MaskAndZeroedTail) {
    const float durations[] = {0.1f, 0.2f};  // 4,410 and 8,820 samples: 2 and 3 frames of 3,072
    const auto sample = Supertonic3LatentSampler::sampleNoisyLatent(durations, 44100, 512, 6, 24, scripted());
    EXPECT_EQ(sample.dims, (Supertonic3LatentSampler::Dims{2, 144, 3}));
    EXPECT_EQ(sample.latentMask, (std::vector<float>{1, 1, 0, 1, 1, 1}));
    EXPECT_EQ(sample.noisyLatent[2], 0.0f);
    EXPECT_EQ(sample.noisyLatent[143 * 3 + 2], 0.0f);
    EXPECT_EQ(sample.noisyLatent[1], noiseAt(1));
    EXPECT_NE(sample.noisyLatent[144 * 3 + 2], 0.0f);
    const auto empty = Supertonic3LatentSampler::sampleNoisyLatent({}, 44100, 512, 6, 24, scripted());
    EXPECT_EQ(empty.dims, (Supertonic3LatentSampler::Dims{0, 144, 0}));
}

TEST(Supertonic3LatentSamplerTest, ImplausibleDurationsAndGeometriesAreRefusedBeforeAnythingIsMade) {
    constexpr int kMax = std::numeric_limits<int>::max();
    struct Case {
        float duration;
        int sampleRate, baseChunkSize, chunkCompress, latentDim;
        std::string message;  // empty: accepted
    };
    const std::string prefix = "Supertonic3 duration_predictor inference failed: ";
    const std::vector<Case> cases{
        // An hour is the longest chunk: 158,760,000 samples, 51,680 frames.
        {3600.0f, 44100, 512, 6, 24, ""},
        {3600.5f, 44100, 512, 6, 24, prefix + "duration 3600.5 s is longer than the 3600 s a chunk may last"},
        {4.0e4f, 44100, 512, 6, 24, prefix + "duration 40000.0 s is longer than the 3600 s a chunk may last"},
        {1.0e30f, 44100, 512, 6, 24, prefix + "duration 1e+30 s is longer than the 3600 s a chunk may last"},
        {std::numeric_limits<float>::infinity(), 44100, 512, 6, 24,
         prefix + "duration inf s gives no valid sample count"},
        {-1.0f, 44100, 512, 6, 24, prefix + "duration -1.0 s gives no valid sample count"},
        // A configuration whose noise would not fit one tensor (nor, for the last, 64 bits).
        {1.0f, 44100, 1, 1, kMax,
         prefix + "a latent of 1 x 2147483647 x 44100 values exceeds the tensor limit of 2147483648"},
        {1.0f, 44100, kMax, kMax, kMax,
         prefix + "a latent of 1 x 4611686014132420609 x 1 values exceeds the tensor limit of 2147483648"},
    };
    for (const Case& c : cases) {
        std::size_t drawn = 0;
        const Supertonic3LatentSampler::UniformSource counting = [&](std::span<float> out) {
            drawn += out.size();
            scripted()(out);
        };
        const float durations[] = {c.duration};
        try {
            const auto sample = Supertonic3LatentSampler::sampleNoisyLatent(
                durations, c.sampleRate, c.baseChunkSize, c.chunkCompress, c.latentDim, counting);
            ASSERT_EQ(c.message, "") << c.duration;
            EXPECT_EQ(sample.dims, (Supertonic3LatentSampler::Dims{1, 144, 51680}));
        } catch (const Supertonic3Error& error) {
            EXPECT_EQ(error.what(), c.message) << c.duration;
            EXPECT_EQ(drawn, 0u) << c.duration;
        }
    }
}

TEST(Supertonic3LatentSamplerTest, SecureUniformsAreInRangeAndVaried) {
    std::vector<float> values(100000);
    Supertonic3LatentSampler::secureUniforms()(values);
    float low = 1, high = 0;
    double sum = 0;
    for (const float v : values) {
        low = std::min(low, v);
        high = std::max(high, v);
        sum += v;
    }
    EXPECT_GE(low, 0.0f);
    EXPECT_LT(high, 1.0f);
    EXPECT_LT(low, 0.001f);
    EXPECT_GT(high, 0.999f);
    EXPECT_NEAR(sum / values.size(), 0.5, 0.01);
}

}  // namespace
}  // namespace aurelon
