/*
 * Checks the mel extractor against a slow recomputation of the same features in double precision.
 * speechLike() makes a signal, the extractor and reference() both turn it into log-mel rows, and
 * expectMatches() compares the two value by value within a tolerance. The window and the filter
 * bank are also compared separately, so a mismatch can be traced to its stage. The remaining tests
 * cover inputs too short to normalise, silence, fitting rows to a fixed width, and settings the
 * constructor must refuse.
 */
#include "aurelon/asr/cohere/CohereMelSpectrogram.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/audio/Tone.h"

namespace aurelon {
namespace {

using Config = CohereMelSpectrogram::Config;

// The features computed here in double precision, straight from the definitions: a direct Fourier
// sum per bin, the Slaney scale's formulas, the band statistics over the valid frames.
struct Reference {
    std::vector<std::vector<double>> mel;
    int validFrames = 0;
};

// Linear below 1,000 Hz at 200/3 Hz per mel and logarithmic above. Both branches give 15 mel at
// 1,000 Hz, and 6,400 Hz gives 15 + 27 = 42 mel.
double hzToMel(double hz) {
    return hz < 1000.0 ? hz / (200.0 / 3.0) : 15.0 + std::log(hz / 1000.0) / (std::log(6.4) / 27.0);
}

// The inverse of hzToMel(), so its branch point is 15 mel: 42 mel gives 1000 * exp(log 6.4) =
// 6,400 Hz.
double melToHz(double mel) {
    return mel < 15.0 ? mel * (200.0 / 3.0) : 1000.0 * std::exp((mel - 15.0) * (std::log(6.4) / 27.0));
}

std::vector<std::vector<double>> referenceFilter(const Config& c, int nFFT) {
    const int bins = nFFT / 2 + 1;
    const double low = hzToMel(c.fMin), high = hzToMel(c.fMax);
    // nMels bands need nMels + 2 edge points, equally spaced in mel. Band j uses points j, j + 1
    // and j + 2, so the upper edge of one band is the centre of the next.
    std::vector<double> hz(static_cast<std::size_t>(c.nMels + 2));
    for (int i = 0; i < c.nMels + 2; ++i)
        hz[static_cast<std::size_t>(i)] = melToHz(low + i * (high - low) / (c.nMels + 1));
    std::vector<std::vector<double>> filter(static_cast<std::size_t>(c.nMels),
                                            std::vector<double>(static_cast<std::size_t>(bins)));
    for (int j = 0; j < c.nMels; ++j) {
        const double lower = hz[static_cast<std::size_t>(j)], centre = hz[static_cast<std::size_t>(j) + 1],
                     upper = hz[static_cast<std::size_t>(j) + 2];
        for (int k = 0; k < bins; ++k) {
            // The frequency of bin k. At 16,000 Hz and 512 points the bins are 31.25 Hz apart and
            // the last one, 256, lies at 8,000 Hz.
            const double f = static_cast<double>(c.sampleRate) * k / nFFT;
            double w = 0;
            if (f >= lower && f <= centre)
                w = (f - lower) / (centre - lower);
            else if (f > centre && f <= upper)
                w = (upper - f) / (upper - centre);
            // A triangle of height 2 / (upper - lower) has area 1, so wide bands do not outweigh
            // narrow ones. A band 200 Hz wide peaks at 0.01.
            filter[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)] = w * 2.0 / (upper - lower);
        }
    }
    return filter;
}

// Follows the extractor's definition step by step: pad and pre-emphasise, window, transform,
// filter, take the logarithm, normalise. The Fourier sum is written out per bin so that the result
// does not depend on the transform under test.
Reference reference(const std::vector<float>& audio, const Config& c) {
    int nFFT = 1;
    while (nFFT < c.winLength) nFFT *= 2;
    const int half = nFFT / 2;
    const auto n = static_cast<int>(audio.size());
    // Half a transform of zeros on either side centres frame t on sample t * hop and keeps the
    // last frame's reads inside the buffer.
    std::vector<double> padded(static_cast<std::size_t>(n + 2 * half), 0.0);
    // Each difference uses the previous raw sample, not the previous filtered one, and the first
    // sample is kept as it is. With 0.97, the samples 0.5, 0.5 become 0.5, 0.015.
    for (int i = 0; i < n; ++i)
        padded[static_cast<std::size_t>(half + i)] =
            (c.preemph != 0 && n >= 2 && i > 0)
                ? double(audio[static_cast<std::size_t>(i)]) -
                      double(c.preemph) * audio[static_cast<std::size_t>(i) - 1]
                : audio[static_cast<std::size_t>(i)];
    std::vector<double> window(static_cast<std::size_t>(nFFT), 0.0);
    const int offset = (nFFT - c.winLength) / 2;
    // The divisor winLength - 1 makes the window symmetric, with both end samples zero.
    for (int j = 0; j < c.winLength; ++j)
        window[static_cast<std::size_t>(offset + j)] = 0.5 * (1 - std::cos(2 * M_PI * j / (c.winLength - 1)));
    const auto filter = referenceFilter(c, nFFT);
    const int frames = n / c.hopLength + 1;
    // The angle k * j repeats every nFFT steps, so one period of each table, indexed modulo nFFT,
    // serves every bin.
    std::vector<double> cosTable(static_cast<std::size_t>(nFFT)), sinTable(static_cast<std::size_t>(nFFT));
    for (int m = 0; m < nFFT; ++m) {
        cosTable[static_cast<std::size_t>(m)] = std::cos(2 * M_PI * m / nFFT);
        sinTable[static_cast<std::size_t>(m)] = std::sin(2 * M_PI * m / nFFT);
    }
    Reference r;
    r.mel.assign(static_cast<std::size_t>(c.nMels), std::vector<double>(static_cast<std::size_t>(frames)));
    std::vector<double> spectrum(static_cast<std::size_t>(half + 1));
    for (int t = 0; t < frames; ++t) {
        for (int k = 0; k <= half; ++k) {
            double re = 0, im = 0;
            // The window is zero outside this range, so the skipped terms would add nothing.
            for (int j = offset; j < offset + c.winLength; ++j) {
                const double v = padded[static_cast<std::size_t>(t * c.hopLength + j)] *
                                 window[static_cast<std::size_t>(j)];
                re += v * cosTable[static_cast<std::size_t>((k * j) % nFFT)];
                im -= v * sinTable[static_cast<std::size_t>((k * j) % nFFT)];
            }
            spectrum[static_cast<std::size_t>(k)] = std::pow(std::sqrt(re * re + im * im), c.magPower);
        }
        for (int b = 0; b < c.nMels; ++b) {
            double energy = 0;
            for (int k = 0; k <= half; ++k)
                energy += filter[static_cast<std::size_t>(b)][static_cast<std::size_t>(k)] *
                          spectrum[static_cast<std::size_t>(k)];
            // The guard keeps the logarithm finite when a band has no energy: log(2^-24) is about
            // -16.6.
            r.mel[static_cast<std::size_t>(b)][static_cast<std::size_t>(t)] =
                std::log(energy + c.logZeroGuard);
        }
    }
    // One less than the frame count: 16,000 samples at hop 160 give 101 frames, of which 100 are
    // valid.
    r.validFrames = n / c.hopLength;
    const int v = r.validFrames;
    for (auto& row : r.mel) {
        // The deviation divides by v - 1, so a single valid frame cannot be normalised and keeps
        // its log value.
        if (v > 1) {
            double mean = 0;
            for (int t = 0; t < v; ++t) mean += row[static_cast<std::size_t>(t)];
            mean /= v;
            double squares = 0;
            for (int t = 0; t < v; ++t)
                squares +=
                    (row[static_cast<std::size_t>(t)] - mean) * (row[static_cast<std::size_t>(t)] - mean);
            // The epsilon keeps the divisor above zero when every valid frame of the band has the
            // same value.
            const double denominator = c.cmvnEpsilon + std::sqrt(squares / (v - 1));
            for (int t = 0; t < v; ++t)
                row[static_cast<std::size_t>(t)] = (row[static_cast<std::size_t>(t)] - mean) / denominator;
        }
        for (int t = std::max(v, 0); t < frames; ++t) row[static_cast<std::size_t>(t)] = 0;
    }
    return r;
}

std::vector<float> speechLike(std::size_t count) {
    // The tones are requested 0.01 s longer than needed, 160 samples at 16,000 Hz, and the resize
    // below sets the exact count.
    auto tone = testing::makeTone(440, 16000, static_cast<double>(count) / 16000.0 + 0.01, 0.3f);
    auto overtone = testing::makeTone(1870, 16000, static_cast<double>(count) / 16000.0 + 0.01, 0.1f);
    auto mixed = testing::mix(testing::mix(tone, overtone), testing::makeNoise(count, 5, 0.05f));
    mixed.resize(count);
    return mixed;
}

// The size checks come first because the loops index both sides. A failed ASSERT leaves only this
// function, so the calling test carries on.
void expectMatches(const CohereMelSpectrogram::Output& output, const Reference& r, double tolerance) {
    ASSERT_EQ(output.validFrames, r.validFrames);
    ASSERT_EQ(output.mel.size(), r.mel.size());
    for (std::size_t b = 0; b < r.mel.size(); ++b) {
        ASSERT_EQ(output.mel[b].size(), r.mel[b].size()) << "band " << b;
        for (std::size_t t = 0; t < r.mel[b].size(); ++t)
            ASSERT_NEAR(output.mel[b][t], r.mel[b][t], tolerance) << "band " << b << " frame " << t;
    }
}

TEST(CohereMelSpectrogramTest, ModelFrontEndMatchesTheDefinition) {
    const auto config = CohereMelSpectrogram::modelConfig();
    CohereMelSpectrogram mel(config);
    EXPECT_EQ(mel.nFFT(), 512);

    // A 400-sample window centred in 512: positions 56 ... 455.
    const auto& window = mel.paddedWindow();
    ASSERT_EQ(window.size(), 512u);
    for (int k = 0; k < 512; ++k) {
        // 56 is (512 - 400) / 2 and 399 is the window length less one.
        const double expected = k < 56 || k > 455 ? 0.0 : 0.5 * (1 - std::cos(2 * M_PI * (k - 56) / 399.0));
        ASSERT_NEAR(window[static_cast<std::size_t>(k)], expected, 1e-6) << k;
    }
    // The window's own end samples, 56 and 455, are zero like the padding, so their inner
    // neighbours show where it really starts and stops. They are only about 6e-5.
    EXPECT_GT(window[57], 0.0f);
    EXPECT_GT(window[454], 0.0f);

    const auto filter = referenceFilter(config, 512);
    ASSERT_EQ(mel.melFilterFlat().size(), 128u * 257u);
    // Row b starts at b * 257 in the flat filter. The tolerance has an absolute part for zero
    // weights and a relative part for the others.
    for (std::size_t b = 0; b < 128; ++b)
        for (std::size_t k = 0; k < 257; ++k)
            ASSERT_NEAR(mel.melFilterFlat()[b * 257 + k], filter[b][k], 1e-6 + 1e-4 * filter[b][k])
                << b << " " << k;

    const auto audio = speechLike(16000);
    const auto output = mel.compute(audio);
    ASSERT_EQ(output.mel.size(), 128u);
    ASSERT_EQ(output.mel[0].size(), 101u);
    EXPECT_EQ(output.validFrames, 100);
    for (const auto& row : output.mel) {
        EXPECT_EQ(row[100], 0.0f);
        double mean = 0;
        // Only the 100 valid frames enter the mean; the 101st is the zeroed one.
        for (int t = 0; t < 100; ++t) mean += row[static_cast<std::size_t>(t)];
        EXPECT_NEAR(mean / 100, 0.0, 1e-5);
    }
    expectMatches(output, reference(audio, config), 2e-3);
}

TEST(CohereMelSpectrogramTest, OtherSettingsMatchTheDefinition) {
    struct Case {
        const char* name;
        Config config;
        std::size_t samples;
    };
    // The first window fills the transform, so its offset is 0. The second has 300 samples, hence
    // offset 106, and 3,000 / 100 + 1 = 31 frames. The third gives 41 frames from 40 samples, with
    // a window far longer than the audio.
    const Case cases[] = {
        {"magnitude, no pre-emphasis, full window",
         {16000, 512, 160, 128, 0, 8000, 0, 1, 1e-5f, 1e-5f},
         4000},
        {"short window, other hop and bands",
         {16000, 300, 100, 64, 20, 7600, 0.9f, 2, 0x1p-24f, 1e-5f},
         3000},
        {"hop of one sample", {16000, 400, 1, 8, 0, 8000, 0.97f, 2, 0x1p-24f, 1e-5f}, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CohereMelSpectrogram mel(c.config);
        const auto audio = speechLike(c.samples);
        expectMatches(mel.compute(audio), reference(audio, c.config), 2e-3);
    }
}

TEST(CohereMelSpectrogramTest, TooLittleAudioAndConstantBands) {
    const auto config = CohereMelSpectrogram::modelConfig();
    CohereMelSpectrogram mel(config);

    // No samples: one frame of zeros, nothing valid; padded to the encoder's width it stays zero.
    auto empty = mel.compute({});
    EXPECT_EQ(empty.validFrames, 0);
    ASSERT_EQ(empty.mel.size(), 128u);
    for (const auto& row : empty.mel) EXPECT_EQ(row, std::vector<float>{0.0f});
    auto [padded, length] = CohereMelSpectrogram::padOrTruncate(empty.mel, empty.validFrames, 3500);
    EXPECT_EQ(length, 0);
    ASSERT_EQ(padded.size(), 128u);
    for (const auto& row : padded) EXPECT_EQ(row, std::vector<float>(3500, 0.0f));

    // One sample is less than a hop: 1 / 160 = 0 valid frames, but still one frame of output.
    const std::vector<float> one{0.5f};
    const auto single = mel.compute(one);
    EXPECT_EQ(single.validFrames, 0);
    for (const auto& row : single.mel) EXPECT_EQ(row, std::vector<float>{0.0f});

    // Exactly one hop: the first frame keeps its log values, the second is zero.
    const auto hop = speechLike(160);
    const auto oneFrame = mel.compute(hop);
    EXPECT_EQ(oneFrame.validFrames, 1);
    expectMatches(oneFrame, reference(hop, config), 1e-3);
    EXPECT_NE(oneFrame.mel[3][0], 0.0f);  // a log value, not normalised away
    for (const auto& row : oneFrame.mel) EXPECT_EQ(row[1], 0.0f);

    // Digital silence: every band constant, divided by epsilon alone, zero.
    const auto silent = mel.compute(std::vector<float>(16000, 0.0f));
    for (const auto& row : silent.mel) EXPECT_EQ(row, std::vector<float>(101, 0.0f));

    // Negative counts clamp to 0 and partial hops are dropped: 560,001 / 160 gives 3,500.
    EXPECT_EQ(mel.validFrameCount(-5), 0);
    EXPECT_EQ(mel.validFrameCount(159), 0);
    EXPECT_EQ(mel.validFrameCount(160), 1);
    EXPECT_EQ(mel.validFrameCount(560001), 3500);
}

TEST(CohereMelSpectrogramTest, PadOrTruncateToTheEncoderWidth) {
    const std::vector<std::vector<float>> wide(3, std::vector<float>(4000, 1.5f));
    auto [cut, cutLength] = CohereMelSpectrogram::padOrTruncate(wide, 3999, 3500);
    EXPECT_EQ(cutLength, 3500);
    for (const auto& row : cut) EXPECT_EQ(row, std::vector<float>(3500, 1.5f));

    auto [kept, keptLength] = CohereMelSpectrogram::padOrTruncate(wide, 12, 4000);
    EXPECT_EQ(keptLength, 12);
    EXPECT_EQ(kept, wide);

    // The returned length counts valid frames, not stored ones: 2 of the 3 are valid, so widening
    // to 5 still gives 2.
    std::vector<std::vector<float>> narrow{{1, 2, 3}, {4, 5, 6}};
    auto [grown, grownLength] = CohereMelSpectrogram::padOrTruncate(narrow, 2, 5);
    EXPECT_EQ(grownLength, 2);
    EXPECT_EQ(grown, (std::vector<std::vector<float>>{{1, 2, 3, 0, 0}, {4, 5, 6, 0, 0}}));

    // Without rows the length is 0, whatever valid count is passed.
    auto [none, noneLength] = CohereMelSpectrogram::padOrTruncate({}, 7, 3500);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(noneLength, 0);
    EXPECT_THROW(CohereMelSpectrogram::padOrTruncate(narrow, 2, -1), std::invalid_argument);
}

TEST(CohereMelSpectrogramTest, RefusesConfigurationsWithoutAFrame) {
    auto config = CohereMelSpectrogram::modelConfig();
    config.hopLength = 0;
    EXPECT_THROW(CohereMelSpectrogram{config}, std::invalid_argument);
    // Starts again from the model's settings so that the short window, not the zero hop above,
    // causes the throw.
    config = CohereMelSpectrogram::modelConfig();
    config.winLength = 1;
    EXPECT_THROW(CohereMelSpectrogram{config}, std::invalid_argument);
    // Two samples is the shortest window accepted and already a power of two. 513 is one past 512,
    // so the transform doubles to 1,024.
    config.winLength = 2;
    EXPECT_EQ(CohereMelSpectrogram(config).nFFT(), 2);
    config.winLength = 513;
    EXPECT_EQ(CohereMelSpectrogram(config).nFFT(), 1024);
}

}  // namespace
}  // namespace aurelon
