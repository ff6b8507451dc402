#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMelExtractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "aurelon/shared/AudioMelSpectrogram.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

std::vector<float> chirp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        samples[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * (300.0 + 2000.0 * t) * t));
    }
    return samples;
}

TEST(NemotronMelExtractorTest, MakesOneFramePerHopPlusOne) {
    const NemotronMelExtractor extractor(128);
    const std::pair<std::size_t, std::int64_t> cases[] = {
        {8'960, 57}, {17'920, 113}, {35'840, 225}, {159, 2}, {1, 1}, {47, 1}, {48, 2},
    };
    for (const auto& [samples, frames] : cases) {
        SCOPED_TRACE(samples);
        const auto mel = extractor.melSpectrogram(chirp(samples));
        EXPECT_EQ(mel->shape(), (std::vector<std::int64_t>{1, 128, frames}));
        EXPECT_TRUE(mel->isContiguous());
        EXPECT_EQ(mel->dataType(), platform::coreml::MLMultiArrayDataType::float32);
    }
    const auto empty = extractor.melSpectrogram({});
    EXPECT_EQ(empty->shape(), (std::vector<std::int64_t>{1, 128, 1}));
    for (std::int64_t i = 0; i < empty->count(); ++i) EXPECT_EQ(empty->value(i), 0.0);
    EXPECT_EQ(extractor.hopLength(), 160);
    EXPECT_EQ(NemotronMelExtractor(80).melSpectrogram(chirp(8'960))->shape(),
              (std::vector<std::int64_t>{1, 80, 57}));
    EXPECT_THROW(NemotronMelExtractor(0), std::invalid_argument);
}

TEST(NemotronMelExtractorTest, SilenceIsTheLogOfTheFloor) {
    const auto mel = NemotronMelExtractor(128).melSpectrogram(std::vector<float>(8'960, 0.0f));
    const float floor = std::log(5.9604645e-08f);
    EXPECT_NEAR(floor, -16.6355f, 1e-4f);
    for (std::int64_t i = 0; i < mel->count(); ++i)
        ASSERT_FLOAT_EQ(static_cast<float>(mel->value(i)), floor) << i;
}

// Band after band: the first `frames` values are band 0 of every frame. Checked against the frame-major
// form the shared engine computes with centre padding and pre-emphasis from 0.
TEST(NemotronMelExtractorTest, IsBandMajorWithTheSharedEngineValues) {
    const NemotronMelExtractor extractor(128);
    const auto samples = chirp(8'960);
    const auto mel = extractor.melSpectrogram(samples);
    AudioMelSpectrogram reference(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-08f,
                                  AudioMelSpectrogram::LogFloorMode::additive, false, std::nullopt,
                                  std::nullopt);
    const auto frameMajor = reference.computeFlatTransposed(samples, 0.0f);
    ASSERT_EQ(frameMajor.numFrames, 57);
    const float* values = mel->data<float>();
    for (std::int64_t f = 0; f < 57; ++f)
        for (std::int64_t m = 0; m < 128; ++m)
            ASSERT_EQ(values[m * 57 + f], frameMajor.mel[static_cast<std::size_t>(f * 128 + m)])
                << f << " " << m;
    // Not the same figures in the other order: the layout matters.
    EXPECT_NE(values[1], frameMajor.mel[1]);
    // A copy shares the engine.
    const NemotronMelExtractor copy = extractor;
    EXPECT_EQ(&copy.engine(), &extractor.engine());
}

TEST(NemotronMelExtractorTest, EachCallStartsAfreshSoHalvesDifferAtTheSeam) {
    const NemotronMelExtractor extractor(128);
    const auto samples = chirp(17'920);
    const auto whole = extractor.melSpectrogram(samples);
    const auto second = extractor.melSpectrogram(std::vector<float>(samples.begin() + 8'960, samples.end()));
    // Frame f of the second half is centred on the sample of frame 56 + f of the whole.
    const auto at = [](const platform::coreml::MLMultiArray& a, std::int64_t band, std::int64_t frame) {
        return a.value({0, band, frame});
    };
    double seam = 0, inside = 0;
    for (std::int64_t b = 0; b < 128; ++b) {
        seam = std::max(seam, std::abs(at(*second, b, 0) - at(*whole, b, 56)));
        inside = std::max(inside, std::abs(at(*second, b, 10) - at(*whole, b, 66)));
    }
    EXPECT_GT(seam, 1.0);     // zero padding and the restarted pre-emphasis
    EXPECT_LT(inside, 1e-3);  // away from the seam the frames agree
}

}  // namespace
}  // namespace aurelon
