/*
 * Checks the single-precision filters against double-precision references on seeded noise, and
 * against each other. Tolerances are used where float results meet double ones. Exact equality is
 * used where both sides run the same float code, or where the samples must stay untouched. The
 * references keep their state differently from the shelf under test, so a slip in its state
 * updates would show up as a mismatch.
 */
#include "aurelon/tts/shared/AudioPostProcessor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace aurelon {
namespace {

constexpr double kRate = 24000;

// A fixed seed makes the signal repeatable, so a failure can be reproduced; values lie between -1
// and 1.
std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> value(-1, 1);
    std::vector<float> out(count);
    for (float& v : out) v = value(engine);
    return out;
}

// The filters in double precision, from their textbook definitions.
std::vector<double> referenceHighPass(const std::vector<float>& x, double rate, double cutoff) {
    const double rc = 1 / (2 * std::numbers::pi * cutoff), dt = 1 / rate, a = rc / (rc + dt);
    // Copying x sets y[0] to the kept first sample. The recursion still starts from a previous
    // output of 0, not from y[0].
    std::vector<double> y(x.begin(), x.end());
    double previousOutput = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        y[i] = a * (previousOutput + x[i] - x[i - 1]);
        previousOutput = y[i];
    }
    return y;
}

std::vector<double> referenceLowPass(const std::vector<float>& x, double rate, double cutoff) {
    const double rc = 1 / (2 * std::numbers::pi * cutoff), dt = 1 / rate, alpha = dt / (dt + rc);
    std::vector<double> y(x.begin(), x.end());
    // Unlike the high-pass, this recursion does start from the kept first sample, through y[i -
    // 1].
    for (std::size_t i = 1; i < x.size(); ++i) y[i] = (1 - alpha) * y[i - 1] + alpha * x[i];
    return y;
}

struct Biquad {
    double b0, b1, b2, a1, a2;
};

// The high shelf of slope 1 with the filter's divisor of 1.414.
Biquad referenceShelf(double rate, double frequency, double gainDb) {
    const double A = std::pow(10.0, gainDb / 40), w0 = 2 * std::numbers::pi * frequency / rate;
    const double cosW = std::cos(w0), alpha = std::sin(w0) / 1.414, k = 2 * std::sqrt(A) * alpha;
    const double a0 = (A + 1) - (A - 1) * cosW + k;
    return {A * ((A + 1) + (A - 1) * cosW + k) / a0, -2 * A * ((A - 1) + (A + 1) * cosW) / a0,
            A * ((A + 1) + (A - 1) * cosW - k) / a0, 2 * ((A - 1) - (A + 1) * cosW) / a0,
            ((A + 1) - (A - 1) * cosW - k) / a0};
}

// Direct form I: it remembers two past inputs and two past outputs, all starting at 0. In exact
// arithmetic it gives the same output as the transposed form with the same coefficients, without
// sharing its z1 and z2 updates.
std::vector<double> run(const Biquad& f, const std::vector<double>& x) {
    std::vector<double> y(x.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        y[i] = f.b0 * x[i] + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
        // The older values must be shifted first, or x2 and y2 would receive the current sample.
        x2 = x1, x1 = x[i], y2 = y1, y1 = y[i];
    }
    return y;
}

// A failed ASSERT leaves only this helper, so the calling test goes on to its next check.
void expectNear(const std::vector<float>& actual, const std::vector<double>& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

TEST(AudioPostProcessorTest, FirstOrderFiltersUseTheirCoefficientsAt24kHz) {
    // The first 1 is kept, then a · (0 + 1 - 1) is exactly 0, so no tolerance is needed.
    std::vector<float> ones{1, 1, 1};
    AudioPostProcessor::removeRumble(ones, 24000, 80);
    EXPECT_EQ(ones, (std::vector<float>{1, 0, 0}));

    // A step from 0 to 1 makes the second output the coefficient itself: a · (0 + 1 - 0) here, and
    // alpha · 1 for the low-pass below.
    std::vector<float> step{0, 1};
    AudioPostProcessor::removeRumble(step, 24000, 80);
    EXPECT_NEAR(step[1], 0.9794857, 1e-7);

    step = {0, 1};
    AudioPostProcessor::smoothHighFrequencies(step, 24000, 10000);
    EXPECT_NEAR(step[1], 0.7236037, 1e-7);

    const auto x = noise(4000, 1);
    auto highPassed = x, lowPassed = x;
    AudioPostProcessor::removeRumble(highPassed, 24000, 80);
    AudioPostProcessor::smoothHighFrequencies(lowPassed, 24000, 10000);
    // The high-pass gets the wider tolerance because it feeds back about 0.98 of its last output,
    // so rounding errors fade slowly; the low-pass feeds back only about 0.28.
    expectNear(highPassed, referenceHighPass(x, kRate, 80), 2e-5);
    expectNear(lowPassed, referenceLowPass(x, kRate, 10000), 2e-6);
}

TEST(AudioPostProcessorTest, TheDeEssShelfHasTheReferenceResponse) {
    // 6000 Hz is a quarter of the rate, so cosW is practically 0 and b0 reduces to A = 10^(-3/40),
    // about 0.8414.
    const Biquad shelf = referenceShelf(kRate, 6000, -3);
    EXPECT_NEAR(shelf.b0, 0.8413951, 1e-6);
    EXPECT_NEAR(shelf.b1, 0.0850316, 1e-6);
    EXPECT_NEAR(shelf.b2, 0.1458188, 1e-6);
    EXPECT_NEAR(shelf.a1, -0.1010604, 1e-6);
    EXPECT_NEAR(shelf.a2, 0.1733059, 1e-6);

    // The response to a single 1 depends on all five coefficients, so 64 samples of it check both
    // the feed-forward and the feedback side.
    std::vector<float> impulse(64, 0.0f);
    impulse[0] = 1;
    std::vector<double> reference(impulse.begin(), impulse.end());
    AudioPostProcessor::deEss(impulse, 24000, 6000, -3);
    expectNear(impulse, run(shelf, reference), 1e-6);

    std::vector<float> dc(2000, 0.5f);
    AudioPostProcessor::deEss(dc, 24000, 6000, -3);
    EXPECT_NEAR(dc.back(), 0.5, 1e-5);  // unity at 0 Hz once the transient has decayed

    // Alternating signs give the highest frequency the rate can hold, 12000 Hz, where the shelf
    // reaches its full gain. The last sample is negative, hence the abs before the logarithm.
    std::vector<float> nyquist(2000);
    for (std::size_t i = 0; i < nyquist.size(); ++i) nyquist[i] = i % 2 ? -1.0f : 1.0f;
    AudioPostProcessor::deEss(nyquist, 24000, 6000, -3);
    EXPECT_NEAR(20 * std::log10(std::abs(nyquist.back())), -3.0, 0.05);
}

TEST(AudioPostProcessorTest, TheChainEqualsItsFiltersRunOneAfterAnother) {
    const auto x = noise(3000, 2);
    struct Case {
        float deEssAmount;
        bool smoothing;
    };
    // Together the cases reach all four combinations of shelf and smoothing. The +2 dB case shows
    // that a positive amount leaves the shelf out of the chain.
    for (const Case c : {Case{0, false}, Case{0, true}, Case{-3, false}, Case{-6, true}, Case{2, true}}) {
        SCOPED_TRACE(::testing::Message() << c.deEssAmount << " dB, smoothing " << c.smoothing);
        auto chained = x, separate = x;
        AudioPostProcessor::applyTtsPostProcessing(chained, 24000, c.deEssAmount, c.smoothing);
        AudioPostProcessor::removeRumble(separate, 24000, 80);
        if (c.deEssAmount < 0) AudioPostProcessor::deEss(separate, 24000, 6000, c.deEssAmount);
        if (c.smoothing) AudioPostProcessor::smoothHighFrequencies(separate, 24000, 10000);
        // Exact equality holds only while the chain and the separate filters do the same float
        // operations in the same order.
        EXPECT_EQ(chained, separate);
    }

    // With -3 dB at 24 kHz the shelf after the high-pass is the reference one.
    auto chained = x;
    AudioPostProcessor::applyTtsPostProcessing(chained, 24000, -3, false);
    expectNear(chained, run(referenceShelf(kRate, 6000, -3), referenceHighPass(x, kRate, 80)), 1e-4);
}

TEST(AudioPostProcessorTest, InputsTooShortForAFilterAreUnchanged) {
    using Filter = std::function<void(std::vector<float>&)>;
    struct Case {
        const char* name;
        Filter filter;
        std::size_t shortest;  // the fewest samples the filter changes
    };
    const Case cases[] = {
        {"rumble", [](auto& s) { AudioPostProcessor::removeRumble(s, 24000, 80); }, 2},
        {"de-ess", [](auto& s) { AudioPostProcessor::deEss(s, 24000, 6000, -3); }, 3},
        {"smoothing", [](auto& s) { AudioPostProcessor::smoothHighFrequencies(s, 24000, 10000); }, 2},
        {"chain", [](auto& s) { AudioPostProcessor::applyTtsPostProcessing(s, 24000, -3, true); }, 2},
    };
    for (const auto& c : cases) {
        // Sizes 0 to 3 cover both sides of each limit. At two samples the chain skips its shelf,
        // yet the high-pass still changes the second one: a · (0 - 0.25 - 0.5) is about -0.735.
        for (std::size_t size = 0; size <= 3; ++size) {
            SCOPED_TRACE(::testing::Message() << c.name << " of " << size);
            const std::vector<float> original{0.5f, -0.25f, 0.75f};
            std::vector<float> samples(original.begin(),
                                       original.begin() + static_cast<std::ptrdiff_t>(size));
            const auto before = samples;
            c.filter(samples);
            if (size < c.shortest)
                EXPECT_EQ(samples, before);
            else
                EXPECT_NE(samples, before);
        }
    }
}

TEST(AudioPostProcessorTest, AnUnusableRateOrCornerLeavesTheSamplesUnchanged) {
    const auto x = noise(64, 3);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Each bad value is tried as the rate and, where the call takes one, as the corner. All calls
    // share one buffer, so a change made by any of them reaches the final comparison.
    for (float bad : {0.0f, -24000.0f, nan, inf}) {
        SCOPED_TRACE(bad);
        auto samples = x;
        AudioPostProcessor::removeRumble(samples, bad, 80);
        AudioPostProcessor::removeRumble(samples, 24000, bad);
        AudioPostProcessor::deEss(samples, bad, 6000, -3);
        AudioPostProcessor::deEss(samples, 24000, bad, -3);
        AudioPostProcessor::smoothHighFrequencies(samples, bad, 10000);
        AudioPostProcessor::smoothHighFrequencies(samples, 24000, bad);
        AudioPostProcessor::applyTtsPostProcessing(samples, bad, -3, true);
        EXPECT_EQ(samples, x);
    }
}

// The chain's shelf at 24 kHz and -3 dB, in single precision, is within one unit in the last place of
// the fixed coefficients synthesis de-esses with; applied alone it is the chain's shelf stage.
TEST(AudioPostProcessorTest, TheShelfCoefficientsCanBeTakenAndAppliedAlone) {
    // For floats of the same sign, neighbouring values have neighbouring bit patterns, so the
    // integer difference counts the representable steps between them. Widening to 64 bits first
    // keeps the subtraction from overflowing.
    const auto ulps = [](float a, std::uint32_t bits) {
        const auto b = std::bit_cast<std::int32_t>(bits);
        return std::abs(static_cast<std::int64_t>(std::bit_cast<std::int32_t>(a)) - b);
    };
    const AudioPostProcessor::ShelfCoefficients c = AudioPostProcessor::deEssShelf(24000, -3);
    EXPECT_LE(ulps(c.b0, 0x3F5765AC), 1);
    EXPECT_LE(ulps(c.b1, 0x3DAE250D), 1);
    EXPECT_LE(ulps(c.b2, 0x3E155183), 1);
    EXPECT_LE(ulps(c.a1, 0xBDCEF8C5), 1);
    EXPECT_LE(ulps(c.a2, 0x3E31771C), 1);

    std::vector<float> alone = noise(500, 7);
    std::vector<float> chained = alone;
    AudioPostProcessor::applyShelf(alone, c);
    // Equality here also shows that deEss, given 6000 Hz, arrives at the same coefficients as
    // deEssShelf with its built-in corner.
    AudioPostProcessor::deEss(chained, 24000, 6000, -3);
    EXPECT_EQ(alone, chained);
    // Transposed direct form II from rest: the first output is b0 x, the second b0 x1 + b1 x0 - a1 y0.
    std::vector<float> impulse{1, 0, 0, 0};
    AudioPostProcessor::applyShelf(impulse, c);
    EXPECT_EQ(impulse[0], c.b0);
    // The second input is 0, so b0 x1 drops out and z1 alone remains.
    EXPECT_EQ(impulse[1], c.b1 - c.a1 * c.b0);
    // Two samples are one short of the shelf's minimum, so they must come back as they were.
    std::vector<float> two{1, 0.5f};
    AudioPostProcessor::applyShelf(two, c);
    EXPECT_EQ(two, (std::vector<float>{1, 0.5f}));
}

}  // namespace
}  // namespace aurelon
