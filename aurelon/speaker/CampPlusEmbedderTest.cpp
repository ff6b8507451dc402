/*
 * Runs the embedder on model sets that the test support writes to disk, and checks the print, the
 * errors for missing outputs, the centring of bands and the cosine. embedderFor makes the models,
 * with options that zero the embedding or rename an output. The centring test and the last cosine
 * test call the static functions directly and need no models.
 */
#include "aurelon/speaker/CampPlusEmbedder.h"

#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/Tone.h"
#include "testing/audio/WavBuilder.h"
#include "testing/speaker/CampPlusModelSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace ts = testing::speaker;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// root is static, so the folders last until the test program ends, and the counter gives each
// embedder its own, so that no set overwrites an earlier one.
CampPlusEmbedder embedderFor(const ts::CampPlusSetOptions& options = {}) {
    static testing::TemporaryDirectory root("campplus-embedder");
    static int written = 0;
    const auto folder = root / std::to_string(written++);
    ts::writeCampPlusSet(folder, options);
    return CampPlusEmbedder(CampPlusModels::load(folder));
}

std::vector<float> unit(std::vector<float> v) {
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(sum));
    return v;
}

float length(const std::vector<float>& v) {
    return std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0f));
}

TEST(CampPlusEmbedderTest, AConstantClipLeavesOnlyTheBiasBecauseEveryBandIsCentred) {
    auto embedder = embedderFor();
    const auto print = embedder.embed(std::vector<float>(8000, 0.25f));
    ASSERT_EQ(print.size(), CampPlusEmbedder::embeddingDim);
    // Features that are the same in each frame become 0 when the mean is taken off, so only the
    // bias of the model remains, which the embedder brings to unit length.
    const auto bias = unit(ts::embeddingBias());
    for (std::size_t k = 0; k < print.size(); ++k) EXPECT_NEAR(print[k], bias[k], 1e-5f) << k;
}

TEST(CampPlusEmbedderTest, PrintsHaveUnitLengthAndTellLoudnessPatternsApart) {
    auto embedder = embedderFor();
    const auto a = embedder.embed(testing::makeTone(200, 16000, 1.0, 0.5f));
    // Twice the duration at the same pitch and loudness should give nearly the same print, while a
    // tenth of the loudness should not.
    const auto aLonger = embedder.embed(testing::makeTone(200, 16000, 2.0, 0.5f));
    const auto b = embedder.embed(testing::makeTone(200, 16000, 1.0, 0.05f));
    for (const auto* print : {&a, &aLonger, &b}) EXPECT_NEAR(length(*print), 1.0f, 1e-5f);
    EXPECT_GT(CampPlusEmbedder::cosine(a, aLonger), 0.9999f);
    EXPECT_LT(CampPlusEmbedder::cosine(a, b), 0.99f);

    // From a WAV file: the same clip, through the file reader.
    testing::TemporaryDirectory folder("campplus-wav");
    const auto tone = testing::makeTone(200, 16000, 1.0, 0.5f);
    testing::writeWav16(folder / "clip.wav", tone, 16000);
    // The 16-bit file rounds the samples, hence a near match instead of equality.
    EXPECT_GT(CampPlusEmbedder::cosine(embedder.embed(folder / "clip.wav"), a), 0.9999f);
}

// The norm is 0 here, so the embedder's floor of 1e-9 gives a factor of about 1e9, and 0 times
// that is still exactly 0.
TEST(CampPlusEmbedderTest, AnAllZeroOutputStaysZero) {
    ts::CampPlusSetOptions options;
    options.zeroEmbedding = true;
    auto embedder = embedderFor(options);
    EXPECT_EQ(embedder.embed(testing::makeTone(200, 16000, 0.5, 0.5f)), std::vector<float>(192, 0.0f));
}

TEST(CampPlusEmbedderTest, MissingOutputsFailWithTheirMessages) {
    struct Case {
        ts::CampPlusSetOptions options;
        const char* message;
    };
    ts::CampPlusSetOptions noFeatures, noEmbedding;
    // The embedder looks its outputs up by the names `features` and `embedding`, so a set that
    // uses another name makes the lookup come back empty.
    noFeatures.featuresName = "fbank";
    noEmbedding.embeddingName = "vector";
    for (const auto& c :
         {Case{noFeatures, "ASR processing failed: CAM++ preprocessor produced no `features`"},
          Case{noEmbedding, "ASR processing failed: CAM++ produced no `embedding`"}}) {
        SCOPED_TRACE(c.message);
        auto embedder = embedderFor(c.options);
        try {
            embedder.embed(testing::makeTone(200, 16000, 0.5, 0.5f));
            // ADD_FAILURE records the failure and lets the loop go on to the next case, where FAIL
            // would leave the test.
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(CampPlusEmbedderTest, BandsAreCentredThroughTheStridesOfTheFeatures) {
    // [1, 4, 3] inside padded storage: frames 8 apart, bands 2 apart.
    auto features = MLMultiArray::create({1, 4, 3}, MLMultiArrayDataType::float32, {64, 8, 2});
    float* data = features->data<float>();
    std::fill(data, data + features->storageByteCount() / sizeof(float), 7.0f);  // padding marks
    for (int t = 0; t < 4; ++t)
        for (int b = 0; b < 3; ++b) data[t * 8 + b * 2] = static_cast<float>(10 * b + t);
    CampPlusEmbedder::subtractUtteranceMean(*features);
    // Band b holds 10b to 10b + 3, with mean 10b + 1.5, so each band ends as -1.5, -0.5, 0.5, 1.5.
    for (int b = 0; b < 3; ++b)
        for (int t = 0; t < 4; ++t) EXPECT_FLOAT_EQ(data[t * 8 + b * 2], static_cast<float>(t) - 1.5f);
    // Index 1 lies between two bands of frame 0, and index 29 just behind the last band of frame 3
    // at 28; both must keep their mark.
    EXPECT_EQ(data[1], 7.0f);
    EXPECT_EQ(data[3 * 8 + 5], 7.0f);

    auto empty = MLMultiArray::create({1, 0, 80}, MLMultiArrayDataType::float32);
    EXPECT_NO_THROW(CampPlusEmbedder::subtractUtteranceMean(*empty));
    // A batch of none names frames and bands it does not hold: nothing around it is read or written.
    auto around = MLMultiArray::create({400}, MLMultiArrayDataType::float32);
    std::fill(around->data<float>(), around->data<float>() + 400, 7.0f);
    // The view names 5 frames of 80 bands with strides that would cover all 400 floats, so a loop
    // going by those two sizes alone would turn the 7s into 0.
    CampPlusEmbedder::subtractUtteranceMean(*MLMultiArray::view(around, 0, {0, 5, 80}, {400, 80, 1}));
    EXPECT_EQ(around->toFloatVector(), std::vector<float>(400, 7.0f));

    struct Case {
        std::vector<std::int64_t> shape;
        MLMultiArrayDataType type;
        const char* message;
    };
    const Case cases[] = {
        {{1, 80},
         MLMultiArrayDataType::float32,
         "ASR processing failed: CAM++ preprocessor features: expected float32 [1, T, 80], got Float32 [1, "
         "80]"},
        {{1, 4, 80},
         MLMultiArrayDataType::float16,
         "ASR processing failed: CAM++ preprocessor features: expected float32 [1, T, 80], got Float16 [1, "
         "4, 80]"},
    };
    // The first case has the right type and the wrong rank, the second the reverse, so each
    // condition is hit alone.
    for (const auto& c : cases) {
        auto wrong = MLMultiArray::create(c.shape, c.type);
        try {
            CampPlusEmbedder::subtractUtteranceMean(*wrong);
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(CampPlusEmbedderTest, CosineRunsOverTheShorterLength) {
    std::vector<float> a(192), b(100);
    // These vectors are not unit length, so the expected value is the plain sum of the first 100
    // products, the same in both argument orders.
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i % 7) * 0.1f;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 3) * 0.2f;
    float expected = 0;
    for (std::size_t i = 0; i < 100; ++i) expected += a[i] * b[i];
    EXPECT_FLOAT_EQ(CampPlusEmbedder::cosine(a, b), expected);
    EXPECT_FLOAT_EQ(CampPlusEmbedder::cosine(b, a), expected);
    EXPECT_EQ(CampPlusEmbedder::cosine({}, a), 0.0f);
}

}  // namespace
}  // namespace aurelon
