#include "platform/accelerate/ComplexFFT.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace platform::accelerate {
namespace {

using Complex = std::complex<double>;

std::vector<Complex> definition(const std::vector<float>& x, double sign) {
    const std::size_t n = x.size() / 2;
    std::vector<Complex> turn(n), out(n);
    for (std::size_t j = 0; j < n; ++j)
        turn[j] = std::polar(1.0, sign * 2 * std::numbers::pi * double(j) / double(n));
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t t = 0; t < n; ++t) out[k] += Complex(x[2 * t], x[2 * t + 1]) * turn[k * t % n];
    return out;
}

// Lengths KissFFT has butterflies for, and lengths with a prime factor it would work by the
// definition (alone, and times small factors): both ways against the definition in double precision,
// and a round trip.
TEST(ComplexFFTTest, MatchesTheDefinitionForLengthsWithSmallAndLargePrimeFactors) {
    std::mt19937 random(12);
    std::uniform_real_distribution<float> uniform(-1, 1);
    for (std::size_t n : {1u, 2u, 7u, 23u, 46u, 400u, 29u, 67u, 202u, 257u, 1031u, 201u, 4124u}) {
        SCOPED_TRACE(n);
        auto fft = ComplexFFT::make(n);
        ASSERT_TRUE(fft);
        std::vector<float> x(2 * n), forward(2 * n), inverse(2 * n), back(2 * n);
        for (auto& v : x) v = uniform(random);
        fft->forward(x.data(), forward.data());
        fft->inverse(x.data(), inverse.data());
        fft->inverse(forward.data(), back.data());
        const auto wantForward = definition(x, -1), wantInverse = definition(x, 1);
        const double tolerance = 1e-4 * std::sqrt(double(n));
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(forward[2 * k], wantForward[k].real(), tolerance) << k;
            EXPECT_NEAR(forward[2 * k + 1], wantForward[k].imag(), tolerance) << k;
            EXPECT_NEAR(inverse[2 * k], wantInverse[k].real(), tolerance) << k;
            EXPECT_NEAR(inverse[2 * k + 1], wantInverse[k].imag(), tolerance) << k;
            EXPECT_NEAR(back[2 * k] / double(n), x[2 * k], 1e-5) << k;
            EXPECT_NEAR(back[2 * k + 1] / double(n), x[2 * k + 1], 1e-5) << k;
        }
    }
    EXPECT_FALSE(ComplexFFT::make(0));
}

// A prime length of a million: worked by the definition that is 10^12 operations (hours); through
// the convolution it is a few transforms of about twice the length. Two impulses have a closed form.
TEST(ComplexFFTTest, APrimeLengthOfAMillionIsTransformedInFull) {
    constexpr std::size_t n = 1'000'003;
    auto fft = ComplexFFT::make(n);
    ASSERT_TRUE(fft);
    const Complex second(0.5, -0.25);
    std::vector<float> x(2 * n, 0.0f), y(2 * n);
    x[2 * 1] = 1.0f;
    x[2 * (n - 7)] = static_cast<float>(second.real());
    x[2 * (n - 7) + 1] = static_cast<float>(second.imag());
    for (const double sign : {-1.0, 1.0}) {
        SCOPED_TRACE(sign);
        if (sign < 0)
            fft->forward(x.data(), y.data());
        else
            fft->inverse(x.data(), y.data());
        double worst = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const Complex want =
                std::polar(1.0, sign * 2 * std::numbers::pi * double(k % n) / double(n)) +
                second * std::polar(1.0, sign * 2 * std::numbers::pi * double(k * (n - 7) % n) / double(n));
            worst = std::max(worst, std::abs(Complex(y[2 * k], y[2 * k + 1]) - want));
        }
        EXPECT_LT(worst, 1e-4);
    }
}

}  // namespace
}  // namespace platform::accelerate
