/*
 * Checks the parameter loading, the waveform, the spectrum and the reusable buffers of the
 * harmonic source. The tests write parameters built in code to a temporary folder, construct the
 * source from that file and compare its single-precision output with the same mathematics worked
 * out here in double precision. Refused input is checked by its exact message, so a change of
 * wording in the source shows up here.
 */
#include "aurelon/tts/kokoro/v3/KokoroAneV3NativeSource.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aurelon/tts/kokoro/v3/KokoroAneV3Error.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

using Source = KokoroAneV3NativeSource;
constexpr double kPi = std::numbers::pi;

// The divisor is 20, not 19, so the window is periodic: hann(0) is 0, hann(10) is 1, and the next
// period would start at n = 20.
double hann(std::size_t n) {
    return 0.5 - 0.5 * std::cos(2 * kPi * double(n) / 20);
}

// Weights 0.1 .. 0.9, bias -0.05, and the bases of a periodic-Hann-windowed DFT of length 20.
nlohmann::json parametersJson() {
    nlohmann::json json;
    std::vector<double> weights, real, imag;
    for (int h = 1; h <= 9; ++h) weights.push_back(0.1 * h);
    for (std::size_t b = 0; b < 11; ++b)
        for (std::size_t n = 0; n < 20; ++n) {
            // The window is multiplied into both bases, so a plain dot product with 20 samples is
            // a windowed transform. The minus on the sine matches exp(-i * angle), the convention
            // of the spectrum test.
            real.push_back(hann(n) * std::cos(2 * kPi * double(b * n) / 20));
            imag.push_back(-hann(n) * std::sin(2 * kPi * double(b * n) / 20));
        }
    json["linear_weights"] = weights;
    json["linear_bias"] = -0.05;
    json["real_basis"] = real;
    json["imag_basis"] = imag;
    json["ignored"] = "extra keys are ignored";
    return json;
}

class KokoroAneV3NativeSourceTest : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& text) {
        const auto path = folder.path() / "native-source.json";
        // The stream is a temporary, flushed and closed at the end of this statement, before a
        // caller opens the path. Each call overwrites the same file, so a source must be
        // constructed before the next write.
        std::ofstream(path, std::ios::trunc) << text;
        return path;
    }
    Source source() { return Source(write(parametersJson().dump())); }

    // Returns a text that no expectation uses when nothing was thrown, so a missing throw fails as
    // a string mismatch. An exception of another type is not caught here and fails the test.
    static std::string invalidMessage(const std::function<void()>& run) {
        try {
            run();
        } catch (const KokoroAneV3Error& error) {
            EXPECT_EQ(error.kind(), KokoroAneV3Error::Kind::invalidInput);
            return error.message();
        }
        return "no error";
    }

    ::testing::TemporaryDirectory folder{"voxtil-kokoro-native-source"};
};

TEST_F(KokoroAneV3NativeSourceTest, ParametersMustHoldTheirCountsOfFiniteValues) {
    const auto parameters = source().parameters();
    EXPECT_EQ(parameters.linearWeights.size(), 9u);
    EXPECT_FLOAT_EQ(parameters.linearBias, -0.05f);

    const auto resized = [](const char* key, std::size_t size) {
        auto json = parametersJson();
        json[key].get_ref<nlohmann::json::array_t&>().resize(size, 0.5);
        return json;
    };
    auto huge = parametersJson();
    huge["linear_bias"] = 1e39;  // beyond the float range
    for (const auto& json : {resized("linear_weights", 8), resized("linear_weights", 10),
                             resized("real_basis", 219), resized("imag_basis", 221), huge}) {
        const auto path = write(json.dump());
        EXPECT_EQ(invalidMessage([&] { Source{path}; }), "Invalid native source parameters");
    }
    // JSON has no NaN or infinity, so these go in through the Parameters constructor; 1e39 above
    // is still finite as a double and survives the file.
    auto withNan = parameters;
    withNan.linearBias = std::nanf("");
    EXPECT_EQ(invalidMessage([&] { Source{withNan}; }), "Invalid native source parameters");
    withNan = parameters;
    withNan.realBasis[7] = INFINITY;
    EXPECT_EQ(invalidMessage([&] { Source{withNan}; }), "Invalid native source parameters");

    // Read and decode errors as the reader and parser give them.
    EXPECT_THROW(Source{folder.path() / "missing.json"}, std::system_error);
    auto mistyped = parametersJson();
    mistyped["linear_bias"] = "small";
    EXPECT_THROW(Source{write(mistyped.dump())}, nlohmann::json::type_error);
    auto missing = parametersJson();
    missing.erase("imag_basis");
    EXPECT_THROW(Source{write(missing.dump())}, nlohmann::json::out_of_range);
    EXPECT_THROW(Source{write(std::string(100000, '[') + std::string(100000, ']'))},
                 nlohmann::json::parse_error);
    EXPECT_THROW(Source{write("[1, 2]")}, nlohmann::json::type_error);
}

// The waveform of a short curve against the steps taken in double precision: nine harmonics of the
// interpolated phase, the voiced ones with their sine, all with their floor, through tanh.
TEST_F(KokoroAneV3NativeSourceTest, WaveformSumsTheHarmonicsOfTheInterpolatedPhase) {
    const Source s = source();
    // Forty values: unvoiced ones (0 and exactly 10 Hz) among rising and falling voiced ones.
    std::vector<float> f0;
    // Indices 3, 10, 17 and so on hold exactly 10 Hz, the edge that still counts as unvoiced; 0,
    // 11, 22 and 33 hold 0.
    for (int j = 0; j < 40; ++j)
        f0.push_back(j % 7 == 3 ? 10.0f : j % 11 == 0 ? 0.0f : 90.0f + 4.5f * float(j % 23));
    const auto wave = s.waveform(f0);
    ASSERT_EQ(wave.size(), 12000u);
    const double lastValue = double(f0.size() - 1);
    const auto& p = s.parameters();
    // The phase of each value and harmonic as the runtime defines it: 300 steps summed in single
    // precision, accumulated in double.
    std::vector<std::vector<double>> phase(10);
    for (std::size_t h = 1; h <= 9; ++h) {
        double cycles = 0;
        for (const float v : f0) {
            // A step is the fraction of a cycle per sample: 120 Hz at h = 1 gives 0.005, so one
            // value advances the phase by 1.5 cycles. Double steps would not reproduce the
            // single-precision rounding.
            const float step = v * float(h) / 24000.0f;
            float sumOfSteps = 0;
            for (int n = 0; n < 300; ++n) sumOfSteps += step;
            cycles += double(sumOfSteps / 300.0f);
            phase[h].push_back(double(float(cycles)) * 2 * kPi * 300);
        }
    }
    for (std::size_t k = 0; k < wave.size(); ++k) {
        // Voicing switches hard at a multiple of 300 samples, while the phase is interpolated
        // between value centres. Sample 0 maps to -0.498 and is clamped to 0; sample 450 maps to
        // about 1.002, just past value 1.
        const bool voiced = f0[k / 300] > 10;
        const double x = std::clamp((double(k) + 0.5) / 300 - 0.5, 0.0, lastValue);
        const auto i = static_cast<std::size_t>(x);
        const double r = x - double(i);
        double sum = p.linearBias;
        for (std::size_t h = 1; h <= 9; ++h) {
            const double at = (1 - r) * phase[h][i] + r * phase[h][std::min(f0.size() - 1, i + 1)];
            sum += p.linearWeights[h - 1] *
                   ((voiced ? 0.003 : 0.033333335) * 0.01 + (voiced ? 0.1 * std::sin(at) : 0));
        }
        // Phases of a few thousand radians in single precision are good to a few 1e-4 radians.
        ASSERT_NEAR(wave[k], std::tanh(sum), 2e-4) << k;
    }
    EXPECT_EQ(s.waveform(f0), wave);  // no randomness

    // One value: 300 samples, all at the phase of that value.
    const auto single = s.waveform(std::vector<float>{150});
    ASSERT_EQ(single.size(), 300u);
    for (const float v : single) EXPECT_EQ(v, single[0]);
}

TEST_F(KokoroAneV3NativeSourceTest, UnvoicedValuesGiveTheFloorOnly) {
    const Source s = source();
    float weights = 0;
    for (const float w : s.parameters().linearWeights) weights += w;
    // The weights sum to 4.5, so the floor adds 0.0015 to the bias of -0.05 and the result is
    // tanh(-0.0485).
    const float expected = std::tanh(s.parameters().linearBias + 0.00033333335f * weights);
    for (const float f : {0.0f, 10.0f, 3.5f}) {
        SCOPED_TRACE(f);
        for (const float v : s.waveform(std::vector<float>(7, f))) ASSERT_NEAR(v, expected, 1e-6);
    }
    // Just above the edge the sine comes in. Near value 1, where sample 450 lies, harmonic h has
    // advanced 0.25 * h cycles: the odd harmonics add 0.1 * (0.1 - 0.3 + 0.5 - 0.7 + 0.9) = 0.05
    // and the even ones almost nothing.
    const auto voiced = s.waveform(std::vector<float>(7, 10.0001f));
    EXPECT_GT(std::fabs(voiced[450] - expected), 1e-3);
}

TEST_F(KokoroAneV3NativeSourceTest, CurveLengthsFromOneToFourThousand) {
    const Source s = source();
    const std::string message = "Expected 1...4000 finite F0 frames";
    EXPECT_EQ(invalidMessage([&] { s.waveform({}); }), message);
    EXPECT_EQ(invalidMessage([&] { s.waveform(std::vector<float>(4001, 100)); }), message);
    EXPECT_EQ(invalidMessage([&] { s.waveform(std::vector<float>{100, std::nanf("")}); }), message);
    EXPECT_EQ(invalidMessage([&] { s.waveform(std::vector<float>{INFINITY}); }), message);
    EXPECT_EQ(s.waveform(std::vector<float>(4000, 180)).size(), 1200000u);
}

// Against a double-precision DFT of the padded windows: magnitudes and phases within 1e-5; bins 0
// and 10 carry phase 0 where the real part is positive and pi where it is negative.
TEST_F(KokoroAneV3NativeSourceTest, SpectrumIsTheWindowedTransformOfEachHop) {
    const Source s = source();
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-1, 1);
    // Lengths 1 and 7 are shorter than the padding of 10, and only 1200 is a multiple of the hop:
    // 613 samples give 613 / 5 + 1 = 123 steps.
    for (const std::size_t samples :
         {std::size_t{1}, std::size_t{7}, std::size_t{1200}, std::size_t{613}, std::size_t{12003}}) {
        SCOPED_TRACE(samples);
        std::vector<float> wave(samples);
        for (auto& v : wave) v = uniform(random);
        const auto spectrum = s.spectrum(wave);
        const std::size_t steps = samples / 5 + 1;
        ASSERT_EQ(Source::stepCount(samples), steps);
        ASSERT_EQ(spectrum.size(), 22 * steps);
        // Ten copies of the edge sample stand on either side, so window 0 covers samples -10 to 9
        // and window t starts 5 * t samples later.
        const auto padded = [&](std::size_t i) {
            return double(i < 10 ? wave.front() : i >= samples + 10 ? wave.back() : wave[i - 10]);
        };
        for (std::size_t t = 0; t < steps; ++t)
            for (std::size_t b = 0; b < 11; ++b) {
                std::complex<double> sum = 0;
                for (std::size_t n = 0; n < 20; ++n)
                    sum += hann(n) * padded(n + 5 * t) * std::polar(1.0, -2 * kPi * double(b * n) / 20);
                // In bins 0 and 10 the sine factor is 0 at every n, so an imaginary part is only
                // rounding and would spoil the exact phases of 0 and pi.
                if (b == 0 || b == 10) sum = sum.real();
                const float magnitude = spectrum[b * steps + t], phase = spectrum[(11 + b) * steps + t];
                ASSERT_NEAR(magnitude, std::abs(sum), 1e-5) << b << " @ " << t;
                if (b == 0 || b == 10) {
                    // Where the real part is all but zero its sign is rounding's; the phase is still 0 or pi.
                    if (std::fabs(sum.real()) > 1e-4)
                        ASSERT_EQ(phase, sum.real() < 0 ? static_cast<float>(kPi) : 0.0f) << b << " @ " << t;
                    else
                        ASSERT_TRUE(phase == 0.0f || phase == static_cast<float>(kPi)) << b << " @ " << t;
                } else if (std::abs(sum) > 0.05) {
                    // The remainder folds whole turns away, so phases just either side of pi and
                    // -pi compare as close. Sums of 0.05 or less are left out, as rounding shifts
                    // the angle of a small sum more.
                    ASSERT_NEAR(std::remainder(phase - std::arg(sum), 2 * kPi), 0, 1e-5) << b << " @ " << t;
                }
            }
    }
    EXPECT_EQ(s.spectrum(std::vector<float>(1200, 0.25f)).size(), 22u * 241);
    const std::string message = "Expected finite nonempty waveform";
    EXPECT_EQ(invalidMessage([&] { s.spectrum({}); }), message);
    EXPECT_EQ(invalidMessage([&] { s.spectrum(std::vector<float>{0.5f, NAN}); }), message);
}

// Passes that reuse one set of buffers, a long pass before shorter ones, give what fresh calls give.
TEST_F(KokoroAneV3NativeSourceTest, ReusedBuffersGiveTheSameSpectrum) {
    const Source s = source();
    Source::Buffers buffers;
    // The long pass leaves the buffers larger than the next ones need. The vectors are compared
    // whole, so stale values or a size that was not cut back would show.
    for (const std::size_t values : {std::size_t{480}, std::size_t{3}, std::size_t{1}, std::size_t{200}}) {
        SCOPED_TRACE(values);
        std::vector<float> f0(values);
        for (std::size_t k = 0; k < values; ++k) f0[k] = k % 7 == 0 ? 0.0f : 90.0f + 3.0f * float(k % 50);
        s.harmonics(f0, buffers);
        EXPECT_EQ(buffers.waveform, s.waveform(f0));
        EXPECT_EQ(buffers.spectrum, s.spectrum(s.waveform(f0)));
    }
    EXPECT_THROW(s.harmonics(std::vector<float>{}, buffers), KokoroAneV3Error);
}

}  // namespace
}  // namespace aurelon
