#include "aurelon/tts/cadrel/CadrelSynthesizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "aurelon/tts/cadrel/CadrelModelStore.h"
#include "aurelon/tts/cadrel/CadrelTestSupport.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tc = testing::cadrel;
using cadrel_test::caught;
using cadrel_test::reference;
using platform::coreml::MLComputeUnits;
using Ids = std::vector<std::int32_t>;
using K = CadrelError::Kind;

// Ids whose durations the tests choose: 1001, 47, 2049, exp(logw) 3, no frame at all, and more
// frames than 64 bits count.
constexpr std::int32_t kLong = 100, kRest = 101, kHuge = 102, kThree = 103, kNone = 104, kVast = 105;

tc::ModelSetOptions scripted(CadrelVariant variant = CadrelVariant::micro) {
    tc::ModelSetOptions options;
    options.channels = cadrel_test::channelsOf(variant);
    options.expFrames = {{kLong, 1000.5f}, {kRest, 46.5f}, {kHuge, 2048.5f},
                         {kThree, 3.0f},   {kNone, 0.0f},  {kVast, 1e30f}};
    return options;
}

class CadrelSynthesizerTest : public cadrel_test::CadrelHubTest {
protected:
    // A synthesizer over a loaded store of a repository written with `options`.
    CadrelSynthesizer ready(CadrelVariant variant, const tc::ModelSetOptions& options) {
        writeCached(variant, options);
        auto store = std::make_shared<CadrelModelStore>(variant, models.path(), MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
        return CadrelSynthesizer(store, variant);
    }
    CadrelSynthesizer ready(const tc::ModelSetOptions& options = scripted()) {
        return ready(CadrelVariant::micro, options);
    }
};

Ids repeated(std::int32_t id, std::size_t times, Ids tail = {}) {
    Ids ids(times, id);
    ids.insert(ids.end(), tail.begin(), tail.end());
    return ids;
}

TEST_F(CadrelSynthesizerTest, TheLatentIsThePriorPlusSeededNoiseFrameByFrame) {
    for (const CadrelVariant variant : CadrelVariant::allCases()) {
        SCOPED_TRACE(std::string(variant.rawValue()));
        fs::remove_all(repoFolder(variant));
        const auto options = scripted(variant);
        const auto synthesizer = ready(variant, options);
        // Blanks last 1 frame, 5 lasts 2, 7 lasts 4, kNone none: odd channel counts of noise per token
        // never arise, but an odd number of frames per token carries a pair's second value over.
        const Ids tokens{0, 5, 0, kNone, 0, 7, 0, kThree, 0};
        for (const std::uint64_t seed : {1ull, 42ull, 0xFFFFFFFFFFFFFFFFull}) {
            const auto expected = reference(tokens, options, 0.667f, 1.0f, seed);
            EXPECT_EQ(expected.bucket, 256);
            const auto audio = synthesizer.synthesize(tokens, 0.667f, 1.0f, seed);
            ASSERT_EQ(audio.size(), static_cast<std::size_t>(expected.total * 256));
            EXPECT_EQ(audio, expected.audio);
        }
        // The same call twice agrees; another seed differs; seed 0 is the golden gamma.
        const auto once = synthesizer.synthesize(tokens, 0.667f, 1.0f, 7);
        EXPECT_EQ(once, synthesizer.synthesize(tokens, 0.667f, 1.0f, 7));
        EXPECT_NE(once, synthesizer.synthesize(tokens, 0.667f, 1.0f, 8));
        EXPECT_EQ(synthesizer.synthesize(tokens, 0.667f, 1.0f, 0),
                  synthesizer.synthesize(tokens, 0.667f, 1.0f, 0x9E3779B97F4A7C15ull));
        // Without noise the latent is the expanded prior, whatever the seed.
        const auto quiet = synthesizer.synthesize(tokens, 0.0f, 1.0f, 1);
        EXPECT_EQ(quiet, synthesizer.synthesize(tokens, 0.0f, 1.0f, 2));
        const auto prior = reference(tokens, options, 0.0f, 1.0f, 99);
        EXPECT_EQ(quiet, prior.audio);
        // Frame 1 belongs to token 5: channel 3 holds 5 + 3 / 1000 (scaled by the decoder's gain).
        EXPECT_FLOAT_EQ(quiet[256 + 3], (5.0f + 0.003f) * 0.001f);
    }
}

TEST_F(CadrelSynthesizerTest, ConsecutiveSeedsGetTheNoiseTheyWouldDrawThemselves) {
    const auto options = scripted();
    const auto synthesizer = ready(options);
    const CadrelSynthesizer copy = synthesizer;  // shares what is drawn ahead
    // While a chunk's decoder runs, the named next seed's noise is drawn for as many frames as this
    // chunk's: a longer next chunk draws the rest itself, a shorter one uses a part; a seed not named,
    // a second thread's copy and the wrap of 2^64 - 1 to 0 (the golden gamma) get their own sequence.
    const struct {
        Ids tokens;
        std::uint64_t seed;
        std::optional<std::uint64_t> next;
    } calls[] = {
        {{0, 5, 0, 7, 0, kThree, 0}, 10, 11},  // 13 frames
        {repeated(7, 40, {0}), 11, 12},          // 161: 148 frames beyond those drawn ahead
        {{0, 5, 0}, 12, 13},                     // 4
        {{0, 5, 0, 7, 0}, 12, 0},                // a seed not named: drawn ahead was 13
        {repeated(7, 3), 0xFFFFFFFFFFFFFFFFull, 0},
        {repeated(7, 5), 0, 1},
        {repeated(7, 5), 1, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        SCOPED_TRACE(i);
        const auto& c = calls[i];
        const auto& which = i % 3 == 2 ? copy : synthesizer;
        EXPECT_EQ(which.synthesize(c.tokens, 0.667f, 1.0f, c.seed, c.next),
                  reference(c.tokens, options, 0.667f, 1.0f, c.seed).audio);
    }
    // Two threads taking turns on consecutive seeds, each naming the other's next.
    std::vector<std::vector<float>> results(8);
    {
        std::jthread other([&] {
            for (std::uint64_t k = 1; k < 8; k += 2)
                results[k] = copy.synthesize(calls[0].tokens, 0.667f, 1.0f, 20 + k, 21 + k);
        });
        for (std::uint64_t k = 0; k < 8; k += 2)
            results[k] = synthesizer.synthesize(calls[0].tokens, 0.667f, 1.0f, 20 + k, 21 + k);
    }
    for (std::uint64_t k = 0; k < 8; ++k)
        EXPECT_EQ(results[k], reference(calls[0].tokens, options, 0.667f, 1.0f, 20 + k).audio) << k;
}

TEST(CadrelSampleLatentTest, NoiseDrawnAheadIsUsedAsItIsAndOnlyTheRestDrawn) {
    // 3 channels, durations 2, 1, 3: 18 values of noise. A mean of 0 and a deviation of 1 at unit
    // scale put the noise itself into the latent.
    constexpr int C = 3, F = 8;
    const std::vector<float> mean(C * 512, 0.0f), logDeviation(C * 512, 0.0f);
    const std::vector<std::int64_t> durations{2, 1, 3};
    std::vector<float> noise(18), full(C * F, -7.0f);
    CadrelSynthesizer::sampleLatent(mean, logDeviation, durations, C, F, 1.0f, 5, noise, full);
    for (const std::size_t drawn : {1u, 2u, 3u, 7u, 17u, 18u}) {
        SCOPED_TRACE(drawn);
        // Stand-ins a fresh draw could not give show which values were taken as they were.
        for (std::size_t v = 0; v < noise.size(); ++v) noise[v] = 1000.0f + static_cast<float>(v);
        std::vector<float> zp(C * F, -7.0f);
        CadrelSynthesizer::sampleLatent(mean, logDeviation, durations, C, F, 1.0f, 5, noise, zp, drawn);
        for (std::size_t t = 0; t < F; ++t)
            for (std::size_t k = 0; k < C; ++k) {
                const std::size_t v = t * C + k, at = k * F + t;
                EXPECT_EQ(zp[at], v < drawn ? 1000.0f + static_cast<float>(v) : full[at]) << t << " " << k;
            }
    }
}

TEST_F(CadrelSynthesizerTest, DurationsChooseTheSmallestBucketThatHoldsThem) {
    const auto synthesizer = ready();
    const auto store = synthesizer.store();
    // 7 lasts 4 frames and a blank 1.
    const auto bigTotal = caught([&] { synthesizer.synthesize(Ids{kLong, kLong, kRest}, 0.667f, 1.0f, 1); });
    EXPECT_EQ(bigTotal.kind(), K::durationOverflow);
    EXPECT_STREQ(
        bigTotal.what(),
        "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk.");
    const auto oneToken = caught([&] { synthesizer.synthesize(Ids{kHuge}, 0.667f, 1.0f, 1); });
    EXPECT_EQ(oneToken.kind(), K::durationOverflow);
    EXPECT_EQ(oneToken.frames(), 2049);
    // The error carries the whole chunk's total, also when one token alone is past the largest bucket;
    // a total beyond 64 bits is the largest count.
    const struct {
        Ids tokens;
        std::int64_t frames;
    } overflows[] = {
        {Ids{kHuge, 0}, 2050},
        {Ids{kLong, kHuge, kLong, 0}, 1001 + 2049 + 1001 + 1},
        {Ids{0, kVast}, std::numeric_limits<std::int64_t>::max()},
        {Ids{kVast, kVast, kVast}, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& o : overflows) {
        SCOPED_TRACE(o.frames);
        const auto error = caught([&] { synthesizer.synthesize(o.tokens, 0.667f, 1.0f, 1); });
        EXPECT_EQ(error.kind(), K::durationOverflow);
        EXPECT_EQ(error.frames(), o.frames);
        EXPECT_EQ(error.maxFrames(), 2048);
    }
    EXPECT_TRUE(store->loadedBuckets().empty());  // refused before any bucket loads

    const struct {
        Ids tokens;
        std::int64_t total;
        int bucket;
    } cases[] = {
        {repeated(7, 64), 256, 256},
        {repeated(7, 64, {0}), 257, 384},
        {repeated(7, 256, {0}), 1025, 2048},
        {repeated(0, 512), 512, 512},  // the most tokens the encoder takes
        {Ids{0}, 1, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        const auto audio = synthesizer.synthesize(c.tokens, 0.0f, 1.0f, 1);
        EXPECT_EQ(audio.size(), static_cast<std::size_t>(c.total * 256));
        EXPECT_NE(std::find(store->loadedBuckets().begin(), store->loadedBuckets().end(), c.bucket),
                  store->loadedBuckets().end());
    }
    EXPECT_EQ(store->loadedBuckets(), (std::vector<int>{256, 384, 512, 2048}));

    // Speed divides exp(logw) before rounding up: 3 / 2 is 2 frames.
    EXPECT_EQ(synthesizer.synthesize(Ids{kThree}, 0.0f, 2.0f, 1).size(), 2u * 256);
    EXPECT_EQ(
        CadrelSynthesizer::roundedDurations(std::vector<float>{std::log(3.0f), std::log(7.5f)}, 2, 2.0f),
        (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(
        CadrelSynthesizer::roundedDurations(std::vector<float>{std::log(4999.5f), 80.0f, -80.0f}, 3, 1.0f),
        (std::vector<std::int64_t>{5000, std::numeric_limits<std::int64_t>::max(), 1}));
}

TEST_F(CadrelSynthesizerTest, BadInputsAndDurationsFailBeforeAnyBucket) {
    const auto synthesizer = ready();
    const struct {
        Ids tokens;
        float speed;
        K kind;
        std::string description;
    } cases[] = {
        {Ids{}, 1.0f, K::inputProcessingFailed,
         "Cadrel input processing failed: token count 0 out of range (1...512)"},
        {repeated(0, 513), 1.0f, K::inputProcessingFailed,
         "Cadrel input processing failed: token count 513 out of range (1...512)"},
        {Ids{0, 5, 0}, -1.0f, K::inputProcessingFailed,
         "Cadrel input processing failed: predicted zero total duration"},
        {Ids{kNone, kNone}, 1.0f, K::inputProcessingFailed,
         "Cadrel input processing failed: predicted zero total duration"},
        {Ids{0, 5, 0}, 0.0f, K::inputProcessingFailed,
         "Cadrel input processing failed: duration of token 0 is not finite"},
        {Ids{0, kNone}, 0.0f, K::inputProcessingFailed,  // exp(-inf) × inf is NaN
         "Cadrel input processing failed: duration of token 0 is not finite"},
    };
    for (const auto& c : cases) {
        const auto error = caught([&] { synthesizer.synthesize(c.tokens, 0.667f, c.speed, 1); });
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.errorDescription(), c.description);
    }
    EXPECT_TRUE(synthesizer.store()->loadedBuckets().empty());

    // A store that never loaded has no encoder.
    const CadrelSynthesizer idle(
        std::make_shared<CadrelModelStore>(CadrelVariant::micro, models.path(), MLComputeUnits::cpuOnly),
        CadrelVariant::micro);
    EXPECT_EQ(caught([&] { idle.synthesize(Ids{0, 5, 0}, 0.667f, 1.0f, 1); }).kind(), K::notInitialized);

    // Settings that are not finite are refused before the encoder is asked for: a NaN or infinite
    // noise scale would otherwise come back as a full-scale signal.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float noiseScale, speed;
        std::string description;
    } settings[] = {
        {nan, 1.0f, "Cadrel input processing failed: noise scale nan is not finite"},
        {inf, 1.0f, "Cadrel input processing failed: noise scale inf is not finite"},
        {-inf, 1.0f, "Cadrel input processing failed: noise scale -inf is not finite"},
        {0.667f, nan, "Cadrel input processing failed: speed nan is not finite"},
        {0.667f, inf, "Cadrel input processing failed: speed inf is not finite"},
        {0.667f, -inf, "Cadrel input processing failed: speed -inf is not finite"},
    };
    for (const auto& c : settings)
        for (const CadrelSynthesizer* which : {&synthesizer, &idle}) {
            SCOPED_TRACE(c.description);
            const auto error = caught([&] { which->synthesize(Ids{0, 5, 0}, c.noiseScale, c.speed, 1); });
            EXPECT_EQ(error.kind(), K::inputProcessingFailed);
            EXPECT_EQ(error.errorDescription(), c.description);
        }
    EXPECT_TRUE(synthesizer.store()->loadedBuckets().empty());
}

TEST_F(CadrelSynthesizerTest, TheOutputIsCutFadedAndClamped) {
    const Ids tokens{0, 5, 0, 6, 0};  // 1 + 2 + 1 + 3 + 1 = 8 frames
    {
        // A decoder returning 3 samples: only the first and the last are faded (to 0).
        auto options = scripted();
        options.audioSamples = 3;
        const auto audio = ready(options).synthesize(tokens, 0.0f, 1.0f, 1);
        ASSERT_EQ(audio.size(), 3u);
        EXPECT_EQ(audio[0], 0.0f);
        EXPECT_EQ(audio[1], tc::meanOf(0, 1) * 0.001f);
        EXPECT_EQ(audio[2], 0.0f);
    }
    {
        // Fewer samples than 8 × 256: used as they are, not padded.
        auto options = scripted();
        options.audioSamples = 1000;
        fs::remove_all(repoFolder(CadrelVariant::micro));
        const auto audio = ready(options).synthesize(tokens, 0.0f, 1.0f, 1);
        ASSERT_EQ(audio.size(), 1000u);
        EXPECT_EQ(audio[999], 0.0f);
        EXPECT_EQ(audio[500], 0.001f);  // one of frame 1's mask samples
    }
    {
        // At unit gain the ids are far outside [-1, 1]; the fade ramps over 120 samples first.
        auto options = scripted();
        options.gain = 1.0f;
        fs::remove_all(repoFolder(CadrelVariant::micro));
        const auto audio = ready(options).synthesize(tokens, 0.667f, 1.0f, 3);
        const auto expected = reference(tokens, options, 0.667f, 1.0f, 3);
        EXPECT_EQ(audio, expected.audio);
        EXPECT_EQ(audio[300], 1.0f);  // frame 1, channel 44: 5.044 plus noise
        EXPECT_EQ(audio[0], 0.0f);
        EXPECT_EQ(audio[60], std::clamp(expected.rawAudio[60] * 0.5f, -1.0f, 1.0f));
        for (const float v : audio) ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
    }
    {
        // sqrt of negative samples: NaN leaves as -1; sqrt(-0) stays 0.
        auto options = scripted();
        options.gain = -1.0f;
        options.sqrtAudio = true;
        fs::remove_all(repoFolder(CadrelVariant::micro));
        const auto audio = ready(options).synthesize(tokens, 0.0f, 1.0f, 1);
        ASSERT_EQ(audio.size(), 8u * 256);
        EXPECT_EQ(audio[0], 0.0f);   // blank frame 0, channel 0: sqrt(-0)
        EXPECT_EQ(audio[1], -1.0f);  // channel 1: sqrt(-0.001)
        EXPECT_EQ(audio[300], -1.0f);
        EXPECT_EQ(audio.back(), -1.0f);  // faded NaN is still NaN
    }
}

TEST_F(CadrelSynthesizerTest, OutputsAreReadByTheirTypeAndCheckedBeforeUse) {
    const Ids tokens{0, 5, 0, 6, 0};
    const auto plain = ready().synthesize(tokens, 0.667f, 1.0f, 5);
    {
        auto options = scripted();
        options.float16Outputs = true;
        fs::remove_all(repoFolder(CadrelVariant::micro));
        const auto half = ready(options).synthesize(tokens, 0.667f, 1.0f, 5);
        ASSERT_EQ(half.size(), plain.size());
        for (std::size_t k = 0; k < half.size(); ++k) ASSERT_NEAR(half[k], plain[k], 2e-5) << k;
    }
    const struct {
        std::function<void(tc::ModelSetOptions&)> change;
        std::string description;
    } broken[] = {
        {[](auto& o) { o.int32Mean = true; }, "Cadrel CoreML prediction failed: unsupported dtype for 'm_p'"},
        {[](auto& o) { o.withoutLogw = true; }, "Cadrel CoreML prediction failed: missing output 'logw'"},
        {[](auto& o) { o.meanTokens = 256; },
         "Cadrel CoreML prediction failed: output 'm_p' holds 49152 values, expected at least 98304"},
    };
    for (const auto& b : broken) {
        auto options = scripted();
        b.change(options);
        fs::remove_all(repoFolder(CadrelVariant::micro));
        const auto synthesizer = ready(options);
        const auto error = caught([&] { synthesizer.synthesize(tokens, 0.667f, 1.0f, 5); });
        EXPECT_EQ(error.kind(), K::predictionFailed);
        EXPECT_EQ(error.errorDescription(), b.description);
        EXPECT_TRUE(synthesizer.store()->loadedBuckets().empty());
    }
    // An encoder of the other width: micro needs 192 channels of 512 values, nano's model gives 128.
    fs::remove_all(repoFolder(CadrelVariant::micro));
    tc::writeRepository(repoFolder(CadrelVariant::micro), scripted(CadrelVariant::nano));
    auto store =
        std::make_shared<CadrelModelStore>(CadrelVariant::micro, models.path(), MLComputeUnits::cpuOnly);
    store->loadIfNeeded();
    const CadrelSynthesizer mismatched(store, CadrelVariant::micro);
    EXPECT_EQ(caught([&] { mismatched.synthesize(tokens, 0.667f, 1.0f, 5); }).errorDescription(),
              "Cadrel CoreML prediction failed: output 'm_p' holds 65536 values, expected at least 98304");
}

TEST(CadrelSynthesizerOutputsTest, FloatTypesAreConvertedAndOthersRefused) {
    using platform::coreml::MLDictionaryFeatureProvider;
    using platform::coreml::MLFeatureValue;
    using platform::coreml::MLMultiArray;
    using platform::coreml::MLMultiArrayDataType;
    std::map<std::string, MLFeatureValue> features;
    for (const auto& [name, type] :
         std::map<std::string, MLMultiArrayDataType>{{"f16", MLMultiArrayDataType::float16},
                                                     {"f32", MLMultiArrayDataType::float32},
                                                     {"f64", MLMultiArrayDataType::float64},
                                                     {"i32", MLMultiArrayDataType::int32}}) {
        auto array = MLMultiArray::create({1, 3}, type);
        array->setValue(0, 0.5);
        array->setValue(1, -2.0);
        array->setValue(2, type == MLMultiArrayDataType::int32 ? 7.0 : 1e30);
        features.emplace(name, MLFeatureValue(array));
    }
    features.emplace("number", MLFeatureValue::fromDouble(1.0));
    const MLDictionaryFeatureProvider outputs(features);
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(CadrelSynthesizer::outputFloats(outputs, "f16"), (std::vector<float>{0.5f, -2.0f, inf}));
    EXPECT_EQ(CadrelSynthesizer::outputFloats(outputs, "f32"), (std::vector<float>{0.5f, -2.0f, 1e30f}));
    EXPECT_EQ(CadrelSynthesizer::outputFloats(outputs, "f64"), (std::vector<float>{0.5f, -2.0f, 1e30f}));
    const struct {
        std::string name, description;
    } refused[] = {{"i32", "Cadrel CoreML prediction failed: unsupported dtype for 'i32'"},
                   {"number", "Cadrel CoreML prediction failed: missing output 'number'"},
                   {"absent", "Cadrel CoreML prediction failed: missing output 'absent'"}};
    for (const auto& r : refused)
        EXPECT_EQ(
            cadrel_test::caught([&] { CadrelSynthesizer::outputFloats(outputs, r.name); }).errorDescription(),
            r.description);
}

}  // namespace
}  // namespace aurelon
