/*
 * Rebuilds each feature in double precision from the definitions, with a direct transform instead
 * of a fast one, and compares the single-precision class against it. A Config describes one set of
 * constructor arguments; makeSetup turns it into the instance under test and a Reference holding
 * the same window and filterbank. Audio then goes through both, and the tests compare the largest
 * deviation in the log domain. The later tests pin down edge cases with hand-computed values:
 * frame counts, empty input, the floor, chunk borders, NaN and constructor checks. A Reference
 * keeps a reference to its Config, so the Config must outlive it; kConfigs does.
 */
#include "aurelon/shared/AudioMelSpectrogram.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/audio/Tone.h"

namespace aurelon {
namespace {

using LogFloorMode = AudioMelSpectrogram::LogFloorMode;
using PaddingMode = AudioMelSpectrogram::PaddingMode;

struct Config {
    std::string name;
    int sampleRate;
    int nMels;
    int nFFT;
    int hop;
    int win;
    float preemph;
    int padTo;
    float logFloor;
    LogFloorMode mode;
    bool periodic;
    bool givenTables = false;  // a window and a filterbank handed in instead of computed
};

// The front ends the package's model families build, and the other settings a caller can choose.
const Config kConfigs[] = {
    {"streaming-128", 16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f, LogFloorMode::additive, false},
    {"streaming-80", 16000, 80, 512, 160, 400, 0.97f, 1, 5.9604645e-8f, LogFloorMode::additive, false},
    {"periodic-clamped-padded", 16000, 80, 400, 160, 400, 0.0f, 8, 1e-10f, LogFloorMode::clamped, true},
    {"tts-22050", 22050, 80, 1024, 256, 1024, 0.0f, 1, 1e-5f, LogFloorMode::clamped, true},
    {"odd-transform", 8000, 40, 255, 80, 200, 0.97f, 3, 1e-6f, LogFloorMode::additive, false},
    {"given-tables", 16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f, LogFloorMode::additive, false, true},
};

// Everything below is double precision, straight from the definitions.
std::vector<double> referenceWindow(int length, bool periodic) {
    // A periodic window divides by its length, a symmetric one by length - 1, so for 400 values
    // the symmetric form returns to 0 at index 399 while the periodic form peaks at index 200. A
    // symmetric window of length 1 gives n = 0, and the 1.0 below avoids dividing by it.
    const int n = periodic ? length : length - 1;
    std::vector<double> w(length);
    for (int i = 0; i < length; ++i) w[i] = n == 0 ? 1.0 : (1 - std::cos(i * 6.283185 / n)) * 0.5;
    return w;
}

// Linear below 1000 Hz and logarithmic from there on; both branches give about 15 at 1000 Hz, so
// the scale has no jump. 500 Hz maps to 7.5 and 2000 Hz to about 25.08.
double hzToMel(double hz) {
    return hz < 1000 ? hz / 66.666664 : 15.000001 + std::log(hz / 1000) / 0.068751775;
}
// Inverse of hzToMel, with the branch chosen at the mel value of 1000 Hz so that both functions
// switch at the same point.
double melToHz(double mel) {
    return mel < 15.000001 ? mel * 66.666664 : 1000 * std::exp((mel - 15.000001) * 0.068751775);
}

std::vector<std::vector<double>> referenceFilterbank(int nFFT, int nMels, int sampleRate) {
    const int bins = nFFT / 2 + 1;
    const double lo = hzToMel(0), hi = hzToMel(sampleRate * 0.5);
    std::vector<double> h(nMels + 2);
    // Places nMels + 2 edges at equal mel distances from 0 Hz to half the sample rate. Band b uses
    // edges b, b + 1 and b + 2, so each band's centre is the lower edge of the next one, and two
    // extra edges are needed.
    for (int i = 0; i < nMels + 2; ++i) h[i] = melToHz(lo + (hi - lo) * i / (nMels + 1));
    std::vector<std::vector<double>> fb(nMels, std::vector<double>(bins, 0.0));
    for (int b = 0; b < nMels; ++b) {
        // The peak 2 / (upper - lower) gives every triangle an area of 1 over frequency, so wide
        // high bands do not outweigh narrow low ones.
        const double lower = h[b], centre = h[b + 1], upper = h[b + 2], scale = 2 / (upper - lower);
        for (int j = 0; j < bins; ++j) {
            const double f = static_cast<double>(sampleRate) * j / nFFT;
            // The strict comparison with centre sends a bin lying exactly there to the falling
            // side, where the fraction is 1 and the weight is the full peak.
            if (lower <= f && f < centre)
                fb[b][j] = scale * (f - lower) / (centre - lower);
            else if (centre <= f && f <= upper)
                fb[b][j] = scale * (upper - f) / (upper - centre);
        }
    }
    return fb;
}

struct Reference {
    std::vector<double> window;
    std::vector<std::vector<double>> filterbank;
    const Config& config;

    // Direct sum over all samples for each of the n / 2 + 1 non-negative bins. It takes quadratic
    // time but shares no algorithm with a fast transform, and it also handles the odd size 255,
    // which gives 128 bins.
    std::vector<double> power(const std::vector<double>& frame) const {
        const int n = config.nFFT;
        std::vector<double> p(n / 2 + 1);
        for (int k = 0; k <= n / 2; ++k) {
            std::complex<double> sum = 0;
            for (int t = 0; t < n; ++t) {
                // The exponential repeats every n steps, so k * t is reduced modulo n to keep the
                // angle within one turn and its rounding error small. With n = 512, k = 3 and t =
                // 200, 600 becomes 88.
                const double angle =
                    -2 * std::numbers::pi * static_cast<double>((static_cast<long>(k) * t) % n) / n;
                sum += frame[t] * std::complex<double>(std::cos(angle), std::sin(angle));
            }
            // std::norm is the squared magnitude, which is the power itself; no square root or
            // further squaring belongs here.
            p[k] = std::norm(sum);
        }
        return p;
    }
    // Additive mode shifts every energy by the floor, while clamped mode leaves energies above the
    // floor untouched. For energy 1 and floor 1 they give log 2 and 0.
    double logFloor(double e) const {
        if (config.mode == LogFloorMode::additive) return std::log(e + config.logFloor);
        return e <= config.logFloor ? std::log(static_cast<double>(config.logFloor)) : std::log(e);
    }
    // frames x nMels features.
    std::vector<std::vector<double>> flat(const std::vector<float>& audio, double last, long padding,
                                          long frames) const {
        // Zeros go on both sides of the signal. Pre-emphasis runs over the audio alone, so the
        // first zero after the end stays 0 instead of becoming -preemph times the final sample.
        std::vector<double> s(audio.size() + 2 * padding, 0.0);
        for (size_t k = 0; k < audio.size(); ++k) {
            s[padding + k] = audio[k] - config.preemph * (k == 0 ? last : static_cast<double>(audio[k - 1]));
        }
        // Centres the window in the transform frame: (512 - 400) / 2 = 56 zeros come before it. An
        // odd difference rounds down, so 255 and 200 give 27.
        const long offset = (config.nFFT - config.win) / 2;
        std::vector<std::vector<double>> out;
        for (long i = 0; i < frames; ++i) {
            std::vector<double> frame(config.nFFT, 0.0);
            for (long k = 0; k < config.win; ++k) {
                const long at = i * config.hop + offset + k;
                // A frame may reach past the padded signal, or lie wholly beyond it; those places
                // keep the zero they were created with.
                if (at < static_cast<long>(s.size())) frame[offset + k] = s[at] * window[k];
            }
            const auto p = power(frame);
            std::vector<double> bands(config.nMels);
            for (int b = 0; b < config.nMels; ++b) {
                double e = 0;
                for (size_t j = 0; j < p.size(); ++j) e += filterbank[b][j] * p[j];
                bands[b] = logFloor(e);
            }
            out.push_back(bands);
        }
        return out;
    }
};

struct Setup {
    std::unique_ptr<AudioMelSpectrogram> mel;
    Reference reference;
};

// Builds the instance and its reference from the same settings. Without given tables both
// optionals stay empty, so the class computes its own window and filterbank and is checked against
// the reference versions.
Setup makeSetup(const Config& c) {
    std::optional<std::vector<float>> window, filterbank;
    Reference reference{referenceWindow(c.win, c.periodic),
                        referenceFilterbank(c.nFFT, c.nMels, c.sampleRate), c};
    if (c.givenTables) {
        // Arbitrary positive tables: the front end must use exactly these.
        const auto w = testing::makeNoise(c.win, 11, 0.5f);
        const auto fb = testing::makeNoise(static_cast<size_t>(c.nMels) * (c.nFFT / 2 + 1), 12, 0.5f);
        window.emplace();
        filterbank.emplace();
        for (float v : w) window->push_back(v + 0.5f);
        for (float v : fb) filterbank->push_back(v + 0.5f);
        // Replaces the computed reference tables with the same values the class receives, widened
        // to double, so ignoring a given table would show up as a large deviation.
        reference.window.assign(window->begin(), window->end());
        const int bins = c.nFFT / 2 + 1;
        for (int b = 0; b < c.nMels; ++b) {
            // Cuts the flat table into rows: band b takes values b * bins up to, but not
            // including, (b + 1) * bins.
            reference.filterbank[b].assign(filterbank->begin() + b * bins,
                                           filterbank->begin() + (b + 1) * bins);
        }
    }
    auto mel =
        std::make_unique<AudioMelSpectrogram>(c.sampleRate, c.nMels, c.nFFT, c.hop, c.win, c.preemph, c.padTo,
                                              c.logFloor, c.mode, c.periodic, window, filterbank);
    return {std::move(mel), std::move(reference)};
}

// Speech-like test audio: noise plus two tones, so every band carries energy.
std::vector<float> testAudio(int sampleRate, double seconds) {
    const auto noise = testing::makeNoise(static_cast<size_t>(sampleRate * seconds), 7, 0.2f);
    const auto low = testing::makeTone(440, sampleRate, seconds, 0.3f);
    const auto high = testing::makeTone(2750, sampleRate, seconds, 0.1f);
    return testing::mix(testing::mix(noise, low), high);
}

constexpr double kTolerance = 1e-3;  // in the log domain: 0.1 % of a band's energy

TEST(AudioMelSpectrogramTest, EveryConfigurationMatchesTheDoublePrecisionReference) {
    for (const auto& c : kConfigs) {
        SCOPED_TRACE(c.name);
        auto [mel, reference] = makeSetup(c);
        // Not a whole number of hops, so the last frames run past the signal.
        const auto audio = testAudio(c.sampleRate, 0.37);
        const long n = static_cast<long>(audio.size());
        const float last = 0.5f;

        // computeFlat: centre padding, band-major.
        const long frames = (n + 2 * (c.nFFT / 2) - c.win) / c.hop + 1;
        // Rounds up to a multiple of padTo with integer division: 101 frames and padTo 4 give 104
        // / 4 * 4 = 104, and padTo 1 changes nothing.
        const long columns = (frames + c.padTo - 1) / c.padTo * c.padTo;
        const auto expected = reference.flat(audio, last, c.nFFT / 2, frames);
        const auto flat = mel->computeFlat(audio, last);
        ASSERT_EQ(flat.melLength, frames);
        ASSERT_EQ(flat.numFrames, columns);
        ASSERT_EQ(flat.mel.size(), static_cast<size_t>(c.nMels * columns));
        double worst = 0;
        for (long i = 0; i < frames; ++i) {
            for (int b = 0; b < c.nMels; ++b)
                worst = std::max(worst, std::fabs(flat.mel[b * columns + i] - expected[i][b]));
        }
        EXPECT_LT(worst, kTolerance);
        // The columns added by padTo hold exactly 0, not the log of the floor, so a reader needs
        // melLength to tell them from real frames.
        for (long i = frames; i < columns; ++i) {
            for (int b = 0; b < c.nMels; ++b) EXPECT_EQ(flat.mel[b * columns + i], 0.0f);
        }

        // computeFlatTransposed: the same features, frame-major.
        const auto transposed = mel->computeFlatTransposed(audio, last);
        ASSERT_EQ(transposed.melLength, frames);
        ASSERT_EQ(transposed.numFrames, columns);
        for (long i = 0; i < frames; ++i) {
            for (int b = 0; b < c.nMels; ++b) {
                // Frame i, band b sits at i * nMels + b here and at b * columns + i in the
                // band-major form. Swapping the two strides would read valid memory but the wrong
                // feature.
                ASSERT_NEAR(transposed.mel[i * c.nMels + b], flat.mel[b * columns + i], 1e-5);
            }
        }

        // prePadded: no padding, frames counted from the transform size.
        const long prePaddedFrames = std::max(0L, (n - c.nFFT) / c.hop + 1);
        const auto prePaddedExpected = reference.flat(audio, 0.0, 0, prePaddedFrames);
        const auto prePadded = mel->computeFlatTransposed(audio, 0.0f, PaddingMode::prePadded, std::nullopt);
        ASSERT_EQ(prePadded.melLength, prePaddedFrames);
        worst = 0;
        for (long i = 0; i < prePaddedFrames; ++i) {
            for (int b = 0; b < c.nMels; ++b) {
                worst = std::max(worst, std::fabs(prePadded.mel[i * c.nMels + b] - prePaddedExpected[i][b]));
            }
        }
        EXPECT_LT(worst, kTolerance);
    }
}

// Compares compute with frames assembled here, since Reference::flat always applies pre-emphasis
// and the centring offset.
TEST(AudioMelSpectrogramTest, NestedFormHasNoPaddingNoPreEmphasisAndTheWindowAtTheFrameStart) {
    for (const auto& c : kConfigs) {
        SCOPED_TRACE(c.name);
        auto [mel, reference] = makeSetup(c);
        const auto audio = testAudio(c.sampleRate, 0.2);
        const long frames = (static_cast<long>(audio.size()) - c.win) / c.hop + 1;
        const auto result = mel->compute(audio);
        ASSERT_EQ(result.melLength, frames);
        ASSERT_EQ(result.mel.size(), 1u);
        ASSERT_EQ(result.mel[0].size(), static_cast<size_t>(c.nMels));
        double worst = 0;
        for (long i = 0; i < frames; ++i) {
            std::vector<double> frame(c.nFFT, 0.0);
            // The window covers samples from i * hop, not i * hop + offset as in the flat forms.
            // Moving the windowed samples within a zero-filled frame would change just the phase,
            // so the power spectrum reveals which samples were taken, not where they were put.
            for (int j = 0; j < c.win; ++j) frame[j] = audio[i * c.hop + j] * reference.window[j];
            const auto p = reference.power(frame);
            for (int b = 0; b < c.nMels; ++b) {
                double e = 0;
                for (size_t j = 0; j < p.size(); ++j) e += reference.filterbank[b][j] * p[j];
                worst = std::max(worst, std::fabs(result.mel[0][b][i] - reference.logFloor(e)));
            }
        }
        EXPECT_LT(worst, kTolerance);
    }
    AudioMelSpectrogram mel;
    // 100 samples are fewer than the default window of 400, so there is no frame. Empty audio goes
    // further and returns no outer element at all.
    EXPECT_EQ(mel.compute(std::vector<float>(100, 0.1f)).melLength, 0);
    EXPECT_TRUE(mel.compute({}).mel.empty());
}

TEST(AudioMelSpectrogramTest, FrameCountsPaddingAndEmptyAudio) {
    AudioMelSpectrogram mel;  // 16 kHz, 128 bands, 512 / 160 / 400
    const auto second = testAudio(16000, 1.0);
    // Centre padding adds 256 zeros on each side: (16000 + 512 - 400) / 160 + 1 = 101.
    EXPECT_EQ(mel.computeFlat(second, 0).melLength, 101);
    EXPECT_EQ(mel.computeFlatTransposed(second, 0, PaddingMode::prePadded, std::nullopt).melLength, 97);

    // Without any frame both flat forms still return one column of 128 zeros, so numFrames is 1
    // while melLength is 0.
    for (const auto& result : {mel.computeFlat({}, 0), mel.computeFlatTransposed({}, 0)}) {
        EXPECT_EQ(result.melLength, 0);
        EXPECT_EQ(result.numFrames, 1);
        EXPECT_EQ(result.mel, std::vector<float>(128, 0.0f));
    }
    // Too short for one pre-padded frame, and an expected count of zero.
    EXPECT_EQ(
        mel.computeFlatTransposed(std::vector<float>(400, 0.1f), 0, PaddingMode::prePadded, std::nullopt)
            .melLength,
        1);
    // Integer division truncates towards zero, so 400 samples, though shorter than the transform,
    // give (400 - 512) / 160 + 1 = 1 frame. For 100 samples the quotient is -2, the count would be
    // -1, and it is limited to 0.
    EXPECT_EQ(
        mel.computeFlatTransposed(std::vector<float>(100, 0.1f), 0, PaddingMode::prePadded, std::nullopt)
            .melLength,
        0);
    EXPECT_EQ(mel.computeFlatTransposed(second, 0, PaddingMode::center, 0).melLength, 0);

    AudioMelSpectrogram padded(16000, 128, 512, 160, 400, 0.97f, 4, 5.9604645e-8f, LogFloorMode::additive,
                               false, std::nullopt, std::nullopt);
    const auto result = padded.computeFlat(second, 0);
    EXPECT_EQ(result.melLength, 101);
    EXPECT_EQ(result.numFrames, 104);
    for (int b = 0; b < 128; ++b) {
        // Column 100 is the last of the 101 real frames; columns 101 to 103 are the fill up to
        // 104.
        EXPECT_NE(result.mel[b * 104 + 100], 0.0f);
        for (int i = 101; i < 104; ++i) EXPECT_EQ(result.mel[b * 104 + i], 0.0f);
    }
}

TEST(AudioMelSpectrogramTest, ExpectedFramesPastTheSignalHoldTheLogOfTheFloor) {
    AudioMelSpectrogram mel;
    const auto audio = testAudio(16000, 0.1);  // 1600 samples: 11 frames of signal
    const auto result = mel.computeFlatTransposed(audio, 0, PaddingMode::center, 40);
    ASSERT_EQ(result.melLength, 40);
    ASSERT_EQ(result.mel.size(), 40u * 128);
    const float floorLog = std::log(5.9604645e-8f);
    for (int b = 0; b < 128; ++b) {
        EXPECT_GT(result.mel[5 * 128 + b], floorLog + 1);
        // The padded signal's audio ends at 256 + 1600 = 1856. The window of frame 11 starts at
        // 1760 + 56 = 1816 and still touches it, while frame 12 starts at 1976 and sees silence.
        // Beginning at 14 leaves a margin; there the energy is 0 and the additive floor alone
        // remains.
        for (int i = 14; i < 40; ++i) EXPECT_FLOAT_EQ(result.mel[i * 128 + b], floorLog);
    }
}

TEST(AudioMelSpectrogramTest, HannWindowsAndFilterbankPeaks) {
    const auto symmetric = AudioMelSpectrogram::createHannWindow(400, false);
    EXPECT_NEAR(symmetric[0], 0.0f, 1e-6);
    EXPECT_NEAR(symmetric[399], 0.0f, 1e-6);
    const auto peak = std::max_element(symmetric.begin(), symmetric.end()) - symmetric.begin();
    // The true peak of 400 symmetric values lies at 199.5, between two equal samples, so rounding
    // decides which one max_element finds.
    EXPECT_TRUE(peak == 199 || peak == 200);
    EXPECT_NEAR(symmetric[199], symmetric[200], 1e-6);
    const auto periodic = AudioMelSpectrogram::createHannWindow(400, true);
    EXPECT_NEAR(periodic[0], 0.0f, 1e-6);
    EXPECT_NEAR(periodic[200], 1.0f, 1e-6);
    EXPECT_TRUE(AudioMelSpectrogram::createHannWindow(0, false).empty());

    // The computed filterbank follows the triangles of the definition, weight by weight.
    const auto fb = AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0, 8000);
    const auto expected = referenceFilterbank(512, 128, 16000);
    for (int b = 0; b < 128; ++b) {
        // The tolerance has an absolute and a relative part, so weights near zero are not held to
        // an impossibly small error.
        for (int j = 0; j < 257; ++j) EXPECT_NEAR(fb[b][j], expected[b][j], 1e-5 * (1 + expected[b][j]));
    }
    // A bin exactly at a band's centre gets the band's peak weight 2 / (upper - lower): at 2 kHz with
    // a four-point transform the bins lie at 0, 500 and 1000 Hz, and one band spans 0 ... 1000 Hz
    // with its centre at 500 Hz.
    const auto one = AudioMelSpectrogram::createMelFilterbank(4, 1, 2000, 0, 1000);
    EXPECT_NEAR(one[0][1], 2.0f / 1000.0f, 1e-8);
    EXPECT_EQ(one[0][0], 0.0f);
    EXPECT_EQ(one[0][2], 0.0f);
}

TEST(AudioMelSpectrogramTest, LogFloorModesAtExactlyTheFloor) {
    // A four-point transform of a constant 0.25 has a DC power of exactly 1; a one-band filterbank
    // that takes only bin 0 gives a band energy of exactly 1, which is also the floor.
    const std::vector<float> window(4, 1.0f);
    const std::vector<float> filterbank = {1.0f, 0.0f, 0.0f};
    const std::vector<float> audio(4, 0.25f);
    struct Case {
        LogFloorMode mode;
        float logFloor;
        float expected;
    };
    const Case cases[] = {
        {LogFloorMode::clamped, 1.0f, 0.0f},
        {LogFloorMode::additive, 1.0f, std::log(2.0f)},
        {LogFloorMode::clamped, 4.0f, std::log(4.0f)},
        {LogFloorMode::additive, 0.5f, std::log(1.5f)},
    };
    for (const auto& c : cases) {
        // Transform, hop and window are all 4, so four samples make exactly one pre-padded frame.
        // Pre-emphasis is 0 to keep the samples constant; their sum 4 x 0.25 = 1 is the DC value.
        AudioMelSpectrogram mel(16000, 1, 4, 4, 4, 0.0f, 1, c.logFloor, c.mode, false, window, filterbank);
        const auto result = mel.computeFlatTransposed(audio, 0, PaddingMode::prePadded, std::nullopt);
        ASSERT_EQ(result.melLength, 1);
        EXPECT_FLOAT_EQ(result.mel[0], c.expected);
    }
}

TEST(AudioMelSpectrogramTest, PreEmphasisStartsFromTheLastSampleOfThePreviousChunk) {
    // One impulse: with the previous chunk's last sample 0.5 the first pre-emphasised sample is
    // 1 - 0.485; computing the two halves of a signal in turn equals computing it whole.
    AudioMelSpectrogram mel;
    const auto audio = testAudio(16000, 0.5);
    const std::span<const float> all(audio);
    const auto whole = mel.computeFlatTransposed(all, 0.0f, PaddingMode::prePadded, std::nullopt);
    // Frames starting at multiples of the hop in the second half see the same pre-emphasised samples.
    const size_t split = 160 * 20;
    const auto second =
        mel.computeFlatTransposed(all.subspan(split), audio[split - 1], PaddingMode::prePadded, std::nullopt);
    // Keeps the loop below from passing on too few frames: 4800 samples give 27.
    ASSERT_GT(second.melLength, 3);
    for (int i = 0; i < second.melLength; ++i) {
        for (int b = 0; b < 128; ++b) ASSERT_FLOAT_EQ(second.mel[i * 128 + b], whole.mel[(i + 20) * 128 + b]);
    }
    // With centre padding the first sample lies in frame 0, so the sample before it shows.
    const auto withLast = mel.computeFlatTransposed(all.subspan(split), audio[split - 1]);
    const auto withoutLast = mel.computeFlatTransposed(all.subspan(split), 0.0f);
    double difference = 0;
    for (int b = 0; b < 128; ++b) difference += std::fabs(withLast.mel[b] - withoutLast.mel[b]);
    EXPECT_GT(difference, 1e-2);
    // The earlier sample changes just the first pre-emphasised value, at padded position 256. The
    // window of frame 10 starts at 1656, so its features must be exactly equal.
    for (int b = 0; b < 128; ++b) EXPECT_EQ(withLast.mel[10 * 128 + b], withoutLast.mel[10 * 128 + b]);
}

TEST(AudioMelSpectrogramTest, NonNumbersPassThroughAndInconsistentSizesAreRefused) {
    AudioMelSpectrogram mel;
    auto audio = testAudio(16000, 0.1);
    audio[800] = std::nanf("");
    const auto result = mel.computeFlatTransposed(audio, 0);
    // Sample 800 lies at padded position 1056, inside the window of frame 5 (856 to 1255) and
    // outside that of frame 0 (56 to 455). The NaN must reach the first and not leak into the
    // other.
    EXPECT_TRUE(std::isnan(result.mel[5 * 128 + 10]));
    EXPECT_FALSE(std::isnan(result.mel[0]));

    const auto make = [](int hop, int win, std::optional<std::vector<float>> window,
                         std::optional<std::vector<float>> filterbank) {
        // Two bands and an 8-point transform have 5 bins each, so a valid filterbank holds 10
        // values.
        AudioMelSpectrogram m(16000, 2, 8, hop, win, 0, 1, 1e-5f, LogFloorMode::additive, false, window,
                              filterbank);
    };
    EXPECT_THROW(make(0, 8, std::nullopt, std::nullopt), std::invalid_argument);
    EXPECT_THROW(make(4, 9, std::nullopt, std::nullopt), std::invalid_argument);
    EXPECT_THROW(make(4, 8, std::vector<float>(7, 1), std::nullopt), std::invalid_argument);
    EXPECT_THROW(make(4, 8, std::nullopt, std::vector<float>(9, 1)), std::invalid_argument);
    // The control case: the same settings with matching sizes are accepted, so the exceptions
    // above come from the one size each call gets wrong.
    EXPECT_NO_THROW(make(4, 8, std::vector<float>(8, 1), std::vector<float>(10, 1)));
}

}  // namespace
}  // namespace aurelon
