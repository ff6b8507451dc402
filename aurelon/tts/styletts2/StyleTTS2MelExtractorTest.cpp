/*
 * Checks the extractor against a slow reference that computes the same spectrogram in double
 * precision, and against values worked out by hand for window, filter bank, padding and frame
 * counts. referenceMel shares no code with the class, so an error in the fast path cannot hide in
 * both. Most tests use the default settings, which the reference has written in as constants; a
 * reference comparison is therefore only valid for a default-constructed extractor. The last two
 * tests pass settings of their own to cover the constructor's refusals and the unusual sizes it
 * accepts.
 */
#include "aurelon/tts/styletts2/StyleTTS2MelExtractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace aurelon {
namespace {

using M = StyleTTS2MelExtractor;

// The reference: the same definition in double precision with a naive DFT and the HTK filter bank
// written out from the formulas (no area normalisation, 16,000 Hz design, edges from 0 to 8,000 Hz).
std::vector<double> referenceMel(const std::vector<float>& audio, int& frames) {
    const int nFFT = 2048, win = 1200, hop = 300, nMels = 80, bins = nFFT / 2 + 1;
    const double twoPi = 2 * std::numbers::pi;
    std::vector<double> padded;
    const int n = static_cast<int>(audio.size()), p = nFFT / 2;
    // The index runs from p down to 1, so sample 0 is not repeated; min() holds it at the last
    // sample when the audio is shorter than the padding, and the n test keeps empty audio from
    // being indexed.
    for (int k = 0; k < p; ++k) padded.push_back(n ? audio[std::min(n - 1, p - k)] : 0.0);
    for (float v : audio) padded.push_back(v);
    for (int k = 0; k < p; ++k) padded.push_back(n ? audio[std::max(0, n - 2 - k)] : 0.0);
    // With an even transform the padding adds exactly nFFT samples, so this equals n / hop + 1:
    // 1700 samples give 1700 / 300 + 1 = 6.
    frames = (static_cast<int>(padded.size()) - nFFT) / hop + 1;

    std::vector<double> window(nFFT, 0.0);
    // Dividing by win rather than win - 1 makes the window periodic: it starts at 0 at index 424
    // and does not return to 0 within its 1200 values.
    for (int i = 0; i < win; ++i) window[(nFFT - win) / 2 + i] = 0.5 * (1 - std::cos(twoPi * i / win));
    const auto mel = [](double f) { return 2595 * std::log10(1 + f / 700); };
    // Neighbouring triangles share edges: band b rises from hz[b] to hz[b + 1] and falls to hz[b +
    // 2], hence two edges more than bands. They are evenly spaced in mel, from 0 Hz at i = 0 to
    // 8,000 Hz at i = 81.
    std::vector<double> hz(nMels + 2);
    for (int i = 0; i < nMels + 2; ++i)
        hz[i] = 700 * (std::pow(10.0, mel(8000.0) * i / (nMels + 1) / 2595) - 1);
    // Sine and cosine repeat every nFFT steps, so one period in a table serves every product k * t
    // once it is reduced modulo nFFT.
    std::vector<double> cosines(nFFT), sines(nFFT);
    for (int i = 0; i < nFFT; ++i) {
        cosines[i] = std::cos(twoPi * i / nFFT);
        sines[i] = std::sin(twoPi * i / nFFT);
    }
    std::vector<double> out(static_cast<std::size_t>(nMels) * frames);
    std::vector<double> power(bins);
    for (int j = 0; j < frames; ++j) {
        for (int k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (int t = 0; t < nFFT; ++t) {
                const double x = padded[j * hop + t] * window[t];
                re += x * cosines[(static_cast<long>(k) * t) % nFFT];
                im -= x * sines[(static_cast<long>(k) * t) % nFFT];
            }
            power[k] = re * re + im * im;
        }
        for (int b = 0; b < nMels; ++b) {
            double energy = 0;
            for (int k = 0; k < bins; ++k) {
                // Bins are 7.8125 Hz apart on the design scale, so the last one, k = 1024, lands
                // exactly on 8,000 Hz.
                const double f = k * 16000.0 / nFFT;
                double w = 0;
                // In band 0, which peaks near 22.1 Hz, bin 2 at 15.625 Hz is on the rising side
                // and weighs about 0.71.
                if (f >= hz[b] && f <= hz[b + 2])
                    w = f <= hz[b + 1] ? (f - hz[b]) / (hz[b + 1] - hz[b])
                                       : (hz[b + 2] - f) / (hz[b + 2] - hz[b + 1]);
                energy += w * power[k];
            }
            // Subtracting the mean of -4 is the + 4 here. The 1e-5 keeps the logarithm finite when
            // a band has no energy.
            out[b * frames + j] = (std::log(1e-5 + energy) + 4) / 4;
        }
    }
    return out;
}

TEST(StyleTTS2MelExtractorTest, MatchesANaiveDoublePrecisionSpectrogram) {
    // A chirp with a soft noise floor, long enough for frames that see both edges' reflections.
    std::vector<float> audio(1700);
    // The fixed seed and the wrap-around of unsigned 32-bit arithmetic give the same noise on
    // every run. The top 24 bits scaled to [0, 1) and shifted by a half leave an amplitude of at
    // most 0.005.
    std::uint32_t lcg = 1;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        lcg = lcg * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 24000.0;
        audio[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * (200 + 3000 * t) * t * 40) +
                                      0.01 * (static_cast<double>(lcg >> 8) / (1 << 24) - 0.5));
    }
    const M extractor;
    const auto result = extractor.compute(audio);
    int frames = 0;
    const auto expected = referenceMel(audio, frames);
    ASSERT_EQ(result.frames, frames);
    ASSERT_EQ(frames, 1700 / 300 + 1);
    // The sizes must agree before the loop indexes both vectors.
    ASSERT_EQ(result.mel.size(), expected.size());
    // A tolerance of 2e-3 after the division by 4 is 8e-3 in the logarithm, or about 0.8 % of the
    // energy. The printed index is band * 6 + frame.
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(result.mel[i], expected[i], 2e-3) << i;
}

TEST(StyleTTS2MelExtractorTest, FrameCountsAndSilence) {
    const M extractor;
    const auto second = extractor.compute(std::vector<float>(24000, 0.25f));
    // 24000 / 300 + 1 = 81 frames, and 81 * 80 bands = 6480 values.
    EXPECT_EQ(second.frames, 81);
    EXPECT_EQ(second.mel.size(), 6480u);

    // Empty audio pads to 2048 zeros: one frame of (ln 1e-5 + 4) / 4 in every band.
    const auto empty = extractor.compute({});
    ASSERT_EQ(empty.frames, 1);
    ASSERT_EQ(empty.mel.size(), 80u);
    for (const float v : empty.mel) EXPECT_NEAR(v, -1.878231f, 1e-6f);

    // One sample v becomes 2049 copies of v: one frame, the same as a constant signal of v.
    const std::vector<float> one{0.5f};
    EXPECT_EQ(M::reflectPad(one, 1024), std::vector<float>(2049, 0.5f));
    const auto single = extractor.compute(one);
    ASSERT_EQ(single.frames, 1);
    int frames = 0;
    const auto expected = referenceMel(one, frames);
    // With one frame, band b sits at index b in both vectors.
    for (std::size_t b = 0; b < 80; ++b) EXPECT_NEAR(single.mel[b], expected[b], 2e-3) << b;
}

TEST(StyleTTS2MelExtractorTest, WindowSitsInTheMiddleAndBinZeroWeighsNothing) {
    const M extractor;
    const auto& window = extractor.window();
    ASSERT_EQ(window.size(), 2048u);
    // The 1200 window values fill 424 to 1623, which leaves 424 zeros on either side.
    for (std::size_t i = 0; i < 424; ++i) {
        EXPECT_EQ(window[i], 0.0f) << i;
        EXPECT_EQ(window[2047 - i], 0.0f) << i;
    }
    EXPECT_EQ(window[424], 0.0f);  // the periodic window's own first value
    // Halfway through the window the cosine is -1, giving 1; a quarter of the way it is 0, giving
    // 0.5.
    EXPECT_NEAR(window[424 + 600], 1.0f, 1e-6f);
    EXPECT_NEAR(window[424 + 300], 0.5f, 1e-6f);

    const auto& bank = extractor.melFilterbankFlat();
    ASSERT_EQ(bank.size(), 80u * 1025u);
    // Bin 0 is 0 Hz: the first triangle starts there with weight 0 and the others start higher up.
    for (std::size_t b = 0; b < 80; ++b) EXPECT_EQ(bank[b * 1025], 0.0f) << b;
    // Triangles without area normalisation peak near 1, and every weight lies in [0, 1].
    for (const float w : bank) ASSERT_TRUE(w >= 0.0f && w <= 1.0f);
    EXPECT_EQ(extractor.nFreqBins(), 1025);
}

TEST(StyleTTS2MelExtractorTest, ReflectsWithoutRepeatingTheEdgeAndClampsShortInputs) {
    // The left padding reads indices 2, 1 and the right one 2, 1 again, so neither the 1 nor the 4
    // at the edges is doubled.
    EXPECT_EQ(M::reflectPad(std::vector<float>{1, 2, 3, 4}, 2), (std::vector<float>{3, 2, 1, 2, 3, 4, 3, 2}));
    // The left indices 3, 2, 1 are clamped to 1 and the right ones 0, -1, -2 to 0, which gives
    // three 2s before and three 1s after.
    EXPECT_EQ(M::reflectPad(std::vector<float>{1, 2}, 3), (std::vector<float>{2, 2, 2, 1, 2, 1, 1, 1}));
    EXPECT_EQ(M::reflectPad(std::vector<float>{1, 2}, 0), (std::vector<float>{1, 2}));
    EXPECT_EQ(M::reflectPad({}, 2), std::vector<float>(4, 0.0f));
}

TEST(StyleTTS2MelExtractorTest, RefusesAZeroHopOrAWindowLongerThanTheTransform) {
    EXPECT_THROW(M(2048, 1200, 0, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
    EXPECT_THROW(M(1024, 1200, 300, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
    EXPECT_THROW(M(2048, 0, 300, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
    EXPECT_THROW(M(2048, 1200, 300, 0, 16000, -4, 4, 1e-5f), std::invalid_argument);
    // A window as long as the transform and an odd transform are fine.
    const M full(512, 512, 128, 20, 16000, 0, 1, 1e-5f);
    EXPECT_EQ(full.compute(std::vector<float>(1000, 0.1f)).frames, 1000 / 128 + 1);
    // An odd length of 501 is padded by 250 at each end, one sample short of the transform, so 999
    // / 100 + 1 = 10 frames come out where n / hop + 1 would say 11.
    const M odd(501, 400, 100, 20, 16000, 0, 1, 1e-5f);
    const auto oddResult = odd.compute(std::vector<float>(1000, 0.1f));
    EXPECT_EQ(oddResult.frames, (1000 + 2 * 250 - 501) / 100 + 1);
    for (const float v : oddResult.mel) EXPECT_TRUE(std::isfinite(v));
}

TEST(StyleTTS2MelExtractorTest, RefusesNormalisationSettingsThatGiveMelsThatAreNotFinite) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float mean, std, logEpsilon;
        std::string message;
    };
    // Each row breaks a single setting, so the message must name that one. Negative zero is listed
    // because it compares equal to zero yet prints as -0.
    const Case refused[] = {
        {-4, 0, 1e-5f, "the standard deviation must be finite and non-zero, got 0"},
        {-4, -0.0f, 1e-5f, "the standard deviation must be finite and non-zero, got -0"},
        {-4, inf, 1e-5f, "the standard deviation must be finite and non-zero, got inf"},
        {-4, nan, 1e-5f, "the standard deviation must be finite and non-zero, got nan"},
        {-4, 4, 0, "the log epsilon must be finite and positive, got 0"},
        {-4, 4, -1e-5f, "the log epsilon must be finite and positive, got -1e-05"},
        {-4, 4, inf, "the log epsilon must be finite and positive, got inf"},
        {nan, 4, 1e-5f, "the mean must be finite, got nan"},
        {-inf, 4, 1e-5f, "the mean must be finite, got -inf"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.message);
        try {
            M(512, 400, 128, 20, 16000, c.mean, c.std, c.logEpsilon);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), "StyleTTS2MelExtractor: " + c.message);
        }
    }
    // Silence is the hardest case for the logarithm; a negative std only flips the sign.
    for (const float std : {4.0f, -4.0f, 1e-3f}) {
        // Silence gives ln 1e-5, about -11.51; with a std of 1e-3 that becomes roughly -7513,
        // large but still finite.
        const M extractor(512, 400, 128, 20, 16000, -4, std, 1e-5f);
        const auto silent = extractor.compute(std::vector<float>(1000, 0.0f));
        // Without this check an empty result would pass the loop below unnoticed.
        ASSERT_FALSE(silent.mel.empty());
        for (const float v : silent.mel) EXPECT_TRUE(std::isfinite(v)) << std;
    }
}

}  // namespace
}  // namespace aurelon
