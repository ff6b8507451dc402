/*
 * Checks the mel front end from frame counts down to single normalised values, and the feature
 * providers that carry its arrays. Seeded noise stands in for audio, so runs are repeatable. The
 * larger tests go through make and features; normalizePerFeature is also called directly on
 * matrices small enough to work out by hand.
 */
#include "aurelon/asr/parakeet/unified/UnifiedMelExtractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "aurelon/asr/parakeet/unified/UnifiedConfig.h"
#include "aurelon/asr/parakeet/unified/UnifiedFeatureProviders.h"
#include "aurelon/shared/AudioMelSpectrogram.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// The fixed seed gives the same samples on each run with the same standard library, so a failure
// can be reproduced.
std::vector<float> noise(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> samples(count);
    for (auto& s : samples) s = normal(random);
    return samples;
}

// Reads the band-major layout [1, bands, frames]: with 593 frames, band 2 of frame 5 is element
// 1191.
float at(const MLMultiArray& mel, std::int64_t band, std::int64_t frame) {
    const auto frames = mel.shape()[2];
    return mel.data<float>()[band * frames + frame];
}

// Ties each configuration's window to its frame count, so a change to the window, the hop or the
// rounding shows up here. The last case is a bare sample count: 240,000 / 160 + 1 = 1501.
TEST(UnifiedMelExtractorTest, FrameCountsOfEveryWindow) {
    struct Case {
        std::int64_t windowSamples, frames;
    };
    const Case cases[] = {{UnifiedConfig::parakeetUnified320ms().windowSamples(), 593},
                          {UnifiedConfig::parakeetUnified640ms().windowSamples(), 625},
                          {UnifiedConfig::parakeetUnified1120ms().windowSamples(), 673},
                          {UnifiedConfig::parakeetUnified2080ms().windowSamples(), 769},
                          {240'000, 1501}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windowSamples);
        const auto extractor = UnifiedMelExtractor::make(128, c.windowSamples);
        EXPECT_EQ(extractor.totalFrames(), c.frames);
        const auto window = noise(static_cast<std::size_t>(c.windowSamples), 3);
        // The whole window is declared real, which leads to the largest length that features can
        // report for it.
        const auto features = extractor.features(window, c.windowSamples);
        EXPECT_EQ(features.mel->shape(), (std::vector<std::int64_t>{1, 128, c.frames}));
        EXPECT_EQ(features.mel->dataType(), MLMultiArrayDataType::float32);
        EXPECT_EQ(features.length->shape(), (std::vector<std::int64_t>{1}));
        EXPECT_EQ(features.length->dataType(), MLMultiArrayDataType::int32);
        // A full window has one valid frame fewer than it has frames: the last is always zero.
        EXPECT_EQ(features.length->data<std::int32_t>()[0], c.frames - 1);
        for (std::int64_t band = 0; band < 128; ++band)
            EXPECT_EQ(at(*features.mel, band, c.frames - 1), 0.0f);
    }
}

// Walks validCount across the hop boundaries and past both ends of the window, checking the
// reported length and that nothing but zeros follows the valid frames.
TEST(UnifiedMelExtractorTest, ValidFramesFollowTheRealSamples) {
    const std::int64_t window = UnifiedConfig::parakeetUnified2080ms().windowSamples();
    const auto extractor = UnifiedMelExtractor::make(128, window);
    const auto audio = noise(static_cast<std::size_t>(window), 5);
    struct Case {
        std::int64_t validCount, frames;
        bool allZero;
    };
    // The pairs 159/160 and 319/320 sit on either side of a hop, and 33,280 / 160 = 208 is a
    // partly filled window. The count of 5,000 too many is cut to the window, and -4 is raised to
    // 0.
    const Case cases[] = {
        {0, 0, true},
        {159, 0, true},
        {160, 1, true},  // one frame: its own mean, std 1e-5
        {319, 1, true},
        {320, 2, false},
        {33'280, 208, false},
        {window, 768, false},
        {window + 5'000, 768, false},
        {-4, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.validCount);
        std::vector<float> samples(static_cast<std::size_t>(window), 0.0f);
        // The count is clamped before it becomes a size, since -4 would otherwise turn into a huge
        // copy length. The copy then stays inside both vectors.
        const auto real = static_cast<std::size_t>(std::clamp<std::int64_t>(c.validCount, 0, window));
        std::copy_n(audio.begin(), real, samples.begin());
        const auto features = extractor.features(samples, c.validCount);
        EXPECT_EQ(features.length->data<std::int32_t>()[0], c.frames);
        const float* mel = features.mel->data<float>();
        float largest = 0;
        for (std::int64_t i = 0; i < features.mel->count(); ++i)
            largest = std::max(largest, std::fabs(mel[i]));
        // One valid frame also belongs here: it equals its own mean, so it normalises to 0
        // although the length says 1.
        if (c.allZero) {
            EXPECT_EQ(largest, 0.0f);
        } else {
            // The bound holds even for two frames. Values a distance d apart lie d/2 from their
            // mean and have a deviation of d / sqrt(2), so they become about -0.707 and 0.707.
            EXPECT_GT(largest, 0.5f);
            // Every 17th band is sampled, from 0 to 119, which keeps the check short while still
            // covering low and high bands.
            for (std::int64_t band = 0; band < 128; band += 17)
                for (std::int64_t frame = c.frames; frame < extractor.totalFrames(); ++frame)
                    ASSERT_EQ(at(*features.mel, band, frame), 0.0f);
        }
    }
}

// Recomputes each output value from the raw log-mel and compares. The raw matrix is frame-major
// and the result band-major, so a mistake in the tiled transpose would fail here as well as one in
// the statistics.
TEST(UnifiedMelExtractorTest, NormalisesEachBandOverTheValidFrames) {
    const std::int64_t window = UnifiedConfig::parakeetUnified320ms().windowSamples();
    const auto extractor = UnifiedMelExtractor::make(128, window);
    auto samples = noise(static_cast<std::size_t>(window), 11);
    // Louder towards the end, so means and spreads differ from band to band and frame to frame.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] *= 0.2f + static_cast<float>(i) / 50'000.0f;
    const std::int64_t validCount = 60'000;
    // The samples past validCount are silenced to match what features expects: real audio at the
    // start, zeros after it.
    std::fill(samples.begin() + validCount, samples.end(), 0.0f);
    const auto features = extractor.features(samples, validCount);

    // The reference: the same log-mel, normalised in double precision by its definition.
    AudioMelSpectrogram engine(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                               AudioMelSpectrogram::LogFloorMode::additive, false, std::nullopt,
                               std::nullopt);
    // The engine settings repeat those in UnifiedMelExtractor::make, and 593 is the total for this
    // window. If make changes, this reference has to change with it.
    const auto raw =
        engine.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center, 593);
    // 60,000 / 160 = 375 valid frames, so frames 375 to 592 must be 0.
    const std::int64_t valid = validCount / 160;
    ASSERT_EQ(features.length->data<std::int32_t>()[0], valid);
    for (std::int64_t band = 0; band < 128; ++band) {
        double mean = 0;
        for (std::int64_t t = 0; t < valid; ++t) mean += raw.mel[static_cast<std::size_t>(t * 128 + band)];
        mean /= static_cast<double>(valid);
        double variance = 0;
        for (std::int64_t t = 0; t < valid; ++t) {
            const double d = raw.mel[static_cast<std::size_t>(t * 128 + band)] - mean;
            variance += d * d;
        }
        // The divisor n - 1 and the added 1e-5 mirror normalizePerFeature; dividing by n would
        // shift each value slightly.
        const double deviation = std::sqrt(variance / static_cast<double>(valid - 1)) + 1e-5;
        for (std::int64_t t = 0; t < 593; ++t) {
            const double expected =
                t < valid ? (raw.mel[static_cast<std::size_t>(t * 128 + band)] - mean) / deviation : 0.0;
            // The tolerance allows for the single-precision sums in the extractor against the
            // double-precision ones here.
            ASSERT_NEAR(at(*features.mel, band, t), expected, 2e-4) << "band " << band << " frame " << t;
        }
    }
}

// Covers the edge cases of the frame count on matrices of two or three frames: some frames
// invalid, one valid, none valid, and more valid than exist.
TEST(UnifiedMelExtractorTest, NormalisationOfTinyMatrices) {
    struct Case {
        std::vector<float> frameMajor;  // 2 bands
        std::int64_t valid;
        std::vector<float> expected;
    };
    // The values 1 and 3 have mean 2 and squared distances summing to 2; divided by n - 1 = 1,
    // that leaves sqrt(2). The normalised values are therefore about -0.707 and 0.707.
    const float s = 1.0f / (std::sqrt(2.0f) + 1e-5f);  // deviation of {1, 3}: sqrt(2)
    // Each row lists band 0 and band 1 in turn, frame by frame. Band 1 holds 5 and 5, so it has no
    // spread and must give 0, not a division by 0. The 9s in the first case lie past the valid
    // frames and must be cleared without touching the mean. A count of 9 for two frames acts as 2.
    const Case cases[] = {
        {{1, 5, 3, 5, 9, 9}, 2, {-s * 1.0f, 0, s * 1.0f, 0, 0, 0}},
        {{1, 5, 3, 5}, 1, {0, 0, 0, 0}},
        {{1, 5, 3, 5}, 0, {0, 0, 0, 0}},
        {{1, 5, 3, 5}, 9, {-s, 0, s, 0}},
    };
    for (const auto& c : cases) {
        // Normalisation works in place and the cases are const, so it needs a copy.
        auto values = c.frameMajor;
        UnifiedMelExtractor::normalizePerFeature(values, 2, c.valid);
        ASSERT_EQ(values.size(), c.expected.size());
        for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], c.expected[i], 1e-6) << i;
    }
}

// Checks that names and values agree in each provider. Comparing shared pointers compares
// identity, so these checks prove that the very same array comes back, and that no two inputs were
// swapped.
TEST(UnifiedFeatureProvidersTest, AnswerExactlyTheirOwnNames) {
    // The contents are never set, because the providers pass arrays on without reading them.
    const auto array = [](std::vector<std::int64_t> shape) {
        return MLMultiArray::create(std::move(shape), MLMultiArrayDataType::float32);
    };
    const auto mel = array({1, 128, 593}), length = array({1}), prompt = array({1});
    // The prompt is left to its default of null, which must remove the name as well as the value.
    const UnifiedEncoderFeatureProvider plain(mel, length);
    EXPECT_EQ(plain.featureNames(), (std::set<std::string>{"mel", "mel_length"}));
    EXPECT_EQ(plain.featureValue("mel")->multiArrayValue(), mel);
    EXPECT_EQ(plain.featureValue("mel_length")->multiArrayValue(), length);
    EXPECT_FALSE(plain.featureValue("prompt_id"));
    const UnifiedEncoderFeatureProvider prompted(mel, length, prompt);
    EXPECT_EQ(prompted.featureNames(), (std::set<std::string>{"mel", "mel_length", "prompt_id"}));
    EXPECT_EQ(prompted.featureValue("prompt_id")->multiArrayValue(), prompt);

    const auto h = array({2, 1, 640}), c = array({2, 1, 640}), targets = array({1, 1}),
               targetLength = array({1});
    const UnifiedDecoderFeatureProvider decoder(h, c, targets, targetLength);
    EXPECT_EQ(decoder.featureNames(), (std::set<std::string>{"targets", "target_length", "h_in", "c_in"}));
    EXPECT_EQ(decoder.featureValue("targets")->multiArrayValue(), targets);
    EXPECT_EQ(decoder.featureValue("target_length")->multiArrayValue(), targetLength);
    EXPECT_EQ(decoder.featureValue("h_in")->multiArrayValue(), h);
    EXPECT_EQ(decoder.featureValue("c_in")->multiArrayValue(), c);

    const auto step = array({1, 4, 1}), decoderStep = array({1, 640, 1});
    const UnifiedJointDecisionFeatureProvider joint(step, decoderStep);
    EXPECT_EQ(joint.featureNames(), (std::set<std::string>{"encoder_step", "decoder_step"}));
    EXPECT_EQ(joint.featureValue("encoder_step")->multiArrayValue(), step);
    EXPECT_EQ(joint.featureValue("decoder_step")->multiArrayValue(), decoderStep);

    // Names that only look alike are nobody's.
    for (const char* name : {"MEL", "mel ", "mels", "targetz", "target_lengths", "hxin", "c_in2", "h_", "e",
                             "encoder_steps", "d", ""}) {
        SCOPED_TRACE(name);
        // The prompted encoder provider is used because it knows the most names, and so has the
        // most chances of a false match.
        EXPECT_FALSE(prompted.featureValue(name));
        EXPECT_FALSE(decoder.featureValue(name));
        EXPECT_FALSE(joint.featureValue(name));
    }
}

}  // namespace
}  // namespace aurelon
