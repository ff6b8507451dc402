#include "aurelon/shared/PolyphaseResampler.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/shared/AudioConverter.h"

namespace aurelon {
namespace {

struct Tone {
    double hertz, amplitude, phase;
};

// The tones sampled at `rate`, summed in double precision.
std::vector<double> sampled(const std::vector<Tone>& tones, double rate, std::size_t count) {
    std::vector<double> out(count, 0.0);
    for (std::size_t i = 0; i < count; ++i)
        for (const Tone& tone : tones)
            out[i] += tone.amplitude *
                      std::sin(2.0 * M_PI * tone.hertz * static_cast<double>(i) / rate + tone.phase);
    return out;
}

std::vector<float> narrowed(const std::vector<double>& values) {
    return {values.begin(), values.end()};
}

// The RMS of a − b over [from, to).
double rmsDifference(const std::vector<float>& a, const std::vector<double>& b, std::size_t from,
                     std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum / static_cast<double>(to - from));
}

double rms(const std::vector<float>& a, std::size_t from, std::size_t to) {
    return rmsDifference(a, std::vector<double>(a.size(), 0.0), from, to);
}

// `count` values spread evenly over ±10,000 × `step`, from a seeded linear congruential generator.
std::vector<float> noise(std::size_t count, std::uint64_t seed, float step) {
    std::vector<float> values(count);
    for (float& v : values) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        v = static_cast<float>(static_cast<std::int64_t>(seed >> 33) % 20001 - 10000) * step;
    }
    return values;
}

// Against the tones sampled directly at the target rate (in double precision), away from the ends
// where the signal starts and stops: in-band tones come through as the current converter passes
// them, and tones past the lower Nyquist frequency are suppressed at least as well.
TEST(PolyphaseResamplerTest, MatchesTheConvertersQualityAgainstAnExactReference) {
    struct Case {
        double source, target;
    };
    for (const Case c : {Case{48000, 24000}, Case{44100, 24000}, Case{24000, 48000}, Case{16000, 24000}}) {
        SCOPED_TRACE(std::to_string(c.source) + " -> " + std::to_string(c.target));
        const auto resampler = PolyphaseResampler::between(c.source, c.target);
        ASSERT_NE(resampler, nullptr);
        const double nyquist = std::min(c.source, c.target) / 2;
        const std::vector<Tone> inBand{
            {0.03 * nyquist, 0.3, 0.1}, {0.41 * nyquist, 0.2, 1.3}, {0.88 * nyquist, 0.2, 2.0}};
        const std::size_t n = static_cast<std::size_t>(c.source) / 2;  // half a second
        const std::vector<float> input = narrowed(sampled(inBand, c.source, n));
        const std::vector<float> fast = resampler->resample(input);
        AudioConverter converter(c.target);
        const std::vector<float> current = converter.resample(input, c.source);
        ASSERT_EQ(fast.size(), current.size());
        ASSERT_EQ(fast.size(), resampler->outputCount(n));
        const std::vector<double> exact = sampled(inBand, c.target, fast.size());
        const std::size_t margin = fast.size() / 10;
        const double fastError = rmsDifference(fast, exact, margin, fast.size() - margin);
        const double currentError = rmsDifference(current, exact, margin, fast.size() - margin);
        EXPECT_LT(fastError, 1.25 * currentError);

        if (c.source > c.target) {
            const std::vector<Tone> outOfBand{{1.02 * nyquist, 0.5, 0.0}, {1.6 * nyquist, 0.5, 0.7}};
            const std::vector<float> high = narrowed(sampled(outOfBand, c.source, n));
            const std::vector<float> fastHigh = resampler->resample(high);
            const std::vector<float> currentHigh = converter.resample(high, c.source);
            const double fastLeak = rms(fastHigh, margin, fastHigh.size() - margin);
            const double currentLeak = rms(currentHigh, margin, currentHigh.size() - margin);
            EXPECT_LT(fastLeak, 1.25 * currentLeak);
        }
    }
}

// Any split of the outputs into runs gives the bits of the whole conversion, so bands on the pool
// change nothing; the filter of a rate pair is made once.
TEST(PolyphaseResamplerTest, RunsOfOutputsHaveTheBitsOfTheWholeConversion) {
    const std::vector<float> input = noise(20011, 12345, 5e-5f);
    struct Case {
        double source, target;
        std::size_t up, down;
    };
    // Many phases, and a whole-number ratio, whose outputs are computed sixteen to a vector.
    for (const Case c : {Case{44100, 24000, 80, 147}, Case{48000, 24000, 1, 2}}) {
        const auto resampler = PolyphaseResampler::between(c.source, c.target);
        ASSERT_EQ(resampler, PolyphaseResampler::between(c.source, c.target));
        EXPECT_EQ(resampler->upFactor(), c.up);
        EXPECT_EQ(resampler->downFactor(), c.down);
        const std::vector<float> whole = resampler->resample(input);
        for (const std::size_t run : {1u, 3u, 17u, 1000u, 5003u}) {
            std::vector<float> pieces(whole.size());
            for (std::size_t first = 0; first < whole.size(); first += run)
                resampler->resampleRange(
                    input, first, std::span(pieces).subspan(first, std::min(run, whole.size() - first)));
            EXPECT_EQ(0, std::memcmp(pieces.data(), whole.data(), whole.size() * sizeof(float)))
                << c.source << " -> " << c.target << " in runs of " << run;
        }
        // Work the caller does while the pool starts changes nothing, and its failure passes on.
        int calls = 0;
        const std::vector<float> behind = resampler->resample(input, SIZE_MAX, [&] { ++calls; });
        EXPECT_EQ(calls, 1);
        ASSERT_EQ(behind.size(), whole.size());
        EXPECT_EQ(0, std::memcmp(behind.data(), whole.data(), whole.size() * sizeof(float)));
        EXPECT_THROW(resampler->resample(input, SIZE_MAX, [] { throw std::runtime_error("joined badly"); }),
                     std::runtime_error);
        // The first samples alone are the start of the whole.
        const std::vector<float> start = resampler->resample(input, 777);
        EXPECT_EQ(0, std::memcmp(start.data(), whole.data(), start.size() * sizeof(float)));
        EXPECT_EQ(start.size(), 777u);
    }
}

// A whole-number ratio is time-invariant to the bit: the input delayed by `down` samples gives the
// output delayed by one, whatever vector, block or band of the products each output falls in and at
// both ends. Lengths leave part-filled vectors and blocks at the end.
TEST(PolyphaseResamplerTest, AWholeNumberRatioDelaysTheOutputWithTheInput) {
    for (const double source : {48000.0, 72000.0}) {
        const auto resampler = PolyphaseResampler::between(source, 24000);
        ASSERT_NE(resampler, nullptr);
        ASSERT_EQ(resampler->upFactor(), 1u);
        const std::size_t down = resampler->downFactor();
        for (const std::size_t n : {std::size_t{1}, std::size_t{150}, std::size_t{40'037}}) {
            SCOPED_TRACE(std::to_string(down) + " " + std::to_string(n));
            const std::vector<float> input = noise(n, 99 + n, 7e-5f);
            std::vector<float> delayed(down, 0.0f);
            delayed.insert(delayed.end(), input.begin(), input.end());
            const std::vector<float> out = resampler->resample(input);
            const std::vector<float> later = resampler->resample(delayed);
            ASSERT_EQ(later.size(), out.size() + 1);
            EXPECT_EQ(0, std::memcmp(later.data() + 1, out.data(), out.size() * sizeof(float)));
        }
    }
}

TEST(PolyphaseResamplerTest, RatesItCannotServeAreRefused) {
    for (const auto& [source, target] : std::vector<std::pair<double, double>>{
             {44100.5, 24000}, {0, 24000}, {48000, -1}, {44101, 24000}, {NAN, 16000}, {48000, 100}})
        EXPECT_EQ(PolyphaseResampler::between(source, target), nullptr) << source << " -> " << target;
    EXPECT_EQ(PolyphaseResampler::between(48000, 24000)->outputCount(5), 3u);
    EXPECT_TRUE(PolyphaseResampler::between(48000, 24000)->resample({}).empty());
}

}  // namespace
}  // namespace aurelon
