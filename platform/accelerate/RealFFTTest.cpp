/*
 * Checks the Fourier transforms, element-wise vector routines and small matrix products against
 * references computed in the tests. Transforms are compared with a direct double-precision sum,
 * arc tangents, roots and sines with the C library, and the rest with values worked out by hand or
 * by a plain loop. Random inputs come from fixed seeds, so a failure repeats. Tolerances are used
 * where rounding may differ, and exact equality where the inputs are chosen so that the result is
 * representable or the definition fixes it. Signs of zero and NaN get checks of their own, because
 * ordinary comparison cannot tell them apart.
 */
#include "platform/accelerate/RealFFT.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accelerate/Blas.h"
#include "platform/accelerate/VectorOps.h"

namespace platform::accelerate {
namespace {

TEST(RealFFTTest, MatchesTheDefinitionForEvenAndOddLengths) {
    std::mt19937 random(4);
    std::uniform_real_distribution<float> uniform(-1, 1);
    // Length 1 has a single bin, 7 and 255 are odd, and 400 is even without being a power of two.
    for (std::size_t n : {1u, 2u, 7u, 16u, 255u, 400u, 512u}) {
        SCOPED_TRACE(n);
        auto fft = RealFFT::make(n);
        ASSERT_TRUE(fft);
        // Real input makes the upper bins conjugates of the lower ones, so n / 2 + 1 are enough: 4
        // bins for length 7, 9 for length 16.
        ASSERT_EQ(fft->binCount(), n / 2 + 1);
        std::vector<float> x(n);
        for (auto& v : x) v = uniform(random);
        std::vector<float> re(n / 2 + 1), im(n / 2 + 1), power(n / 2 + 1);
        fft->forward(x.data(), re.data(), im.data());
        fft->powerSpectrum(x.data(), power.data());
        for (std::size_t k = 0; k <= n / 2; ++k) {
            std::complex<double> sum = 0;
            // k * t is reduced modulo n in integers before it becomes an angle, which keeps the
            // angle within one turn and the reference accurate. With n 512, k 256 and t 511,
            // 130816 leaves 256, an angle of -pi.
            for (std::size_t t = 0; t < n; ++t)
                sum += double(x[t]) * std::polar(1.0, -2 * std::numbers::pi * double(k * t % n) / double(n));
            // The allowance grows with the square root of the length, as accumulated rounding
            // tends to: 2e-3 at length 400.
            const double scale = 1e-4 * std::sqrt(double(n));
            EXPECT_NEAR(re[k], sum.real(), scale);
            EXPECT_NEAR(im[k], sum.imag(), scale);
            // Power scales with the square of the amplitude, so the bound is relative; the added 1
            // keeps it from vanishing for bins near zero.
            EXPECT_NEAR(power[k], std::norm(sum), 1e-3 * (1 + std::norm(sum)));
        }
    }
    EXPECT_FALSE(RealFFT::make(0));
}

// Every lane of a group against a direct transform in double precision, and within a few times the
// error of the one-frame transform: small lengths (one radix-2 stage, one radix-4, both), the mel's
// 1,024 and a longer one; full and part groups, frames overlapping by a hop, with and without a window.
TEST(RealFFTTest, BatchedFramesMatchTheDefinitionInEveryLane) {
    // stride is the distance between the starts of consecutive frames, so frames overlap when it
    // is less than n. count must lie between 1 and the number of lanes.
    struct Case {
        std::size_t n, count, stride;
        bool window;
    };
    const Case cases[] = {{2, 8, 2, false},     {4, 3, 4, true},        {8, 8, 5, false},
                          {16, 1, 16, true},    {32, 8, 32, true},      {128, 7, 40, false},
                          {1024, 8, 256, true}, {1024, 5, 1024, false}, {4096, 2, 4096, true}};
    constexpr std::size_t L = BatchedRealFFT::lanes;
    std::mt19937 random(9);
    std::uniform_real_distribution<float> uniform(-1, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << ", " << c.count << " frames");
        const auto batch = BatchedRealFFT::make(c.n);
        const auto single = RealFFT::make(c.n);
        ASSERT_TRUE(batch && single);
        ASSERT_EQ(batch->binCount(), c.n / 2 + 1);
        // Just long enough for the last frame: 7 frames of 128 at stride 40 need 6 * 40 + 128 =
        // 368 samples.
        std::vector<float> input((c.count - 1) * c.stride + c.n), window(c.n);
        for (auto& v : input) v = uniform(random);
        // Without a window the batch gets a null pointer, while the reference multiplies by ones,
        // which leaves the samples unchanged.
        for (auto& v : window) v = c.window ? uniform(random) : 1.0f;
        const std::size_t bins = c.n / 2 + 1;
        // Stale values where the lanes past the frames must end up zero.
        std::vector<float> re(bins * L, 7.0f), im(bins * L, 7.0f);
        // The output is interleaved by lane: bin k of frame f is at k * L + f in both re and im.
        batch->forward(input.data(), c.stride, c.count, c.window ? window.data() : nullptr, re.data(),
                       im.data());
        // One turn of the cosine and the negated sine, indexed below by k * t % n, spares a
        // trigonometric call for every term of the direct sum.
        std::vector<double> cosine(c.n), sine(c.n);
        for (std::size_t t = 0; t < c.n; ++t) {
            cosine[t] = std::cos(2 * std::numbers::pi * double(t) / double(c.n));
            sine[t] = -std::sin(2 * std::numbers::pi * double(t) / double(c.n));
        }
        std::vector<float> frame(c.n), sre(bins), sim(bins);
        double batchError = 0, singleError = 0;
        for (std::size_t f = 0; f < c.count; ++f) {
            // The windowed sample is rounded to float here, and both the one-frame transform and
            // the direct sum start from that same value.
            for (std::size_t t = 0; t < c.n; ++t) frame[t] = input[f * c.stride + t] * window[t];
            single->forward(frame.data(), sre.data(), sim.data());
            for (std::size_t k = 0; k < bins; ++k) {
                double sr = 0, si = 0;
                for (std::size_t t = 0; t < c.n; ++t) {
                    sr += double(frame[t]) * cosine[k * t % c.n];
                    si += double(frame[t]) * sine[k * t % c.n];
                }
                const double error = std::hypot(re[k * L + f] - sr, im[k * L + f] - si);
                ASSERT_LT(error, 2e-6 * double(c.n)) << "frame " << f << ", bin " << k;
                batchError = std::max(batchError, error);
                singleError = std::max(singleError, std::hypot(sre[k] - sr, sim[k] - si));
            }
        }
        // The small constant leaves room when the one-frame transform happens to be exact, where a
        // pure multiple would demand zero error.
        EXPECT_LE(batchError, 3 * singleError + 1e-6);
        for (std::size_t k = 0; k < bins; ++k)
            for (std::size_t f = c.count; f < L; ++f) {
                ASSERT_EQ(re[k * L + f], 0.0f) << "lane " << f;
                ASSERT_EQ(im[k * L + f], 0.0f) << "lane " << f;
            }
    }
    // 6 and 1000 are even but not powers of two, so the batched form refuses lengths that RealFFT
    // may take, such as 400 above.
    for (std::size_t n : {0u, 1u, 6u, 1000u}) EXPECT_FALSE(BatchedRealFFT::make(n)) << n;
}

TEST(VectorOpsTest, ElementWiseRoutinesAndReductions) {
    const float a[] = {1, -2, 3, -4};
    const float b[] = {0.5f, 0.5f, 2, 1};
    float out[4];
    vmul(a, b, out, 4);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0.5f, -1, 6, -4}));
    // Each element is a * scalar + b: -2 * -0.5 + 0.5 = 1.5.
    vsma(a, -0.5f, b, out, 4);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0, 1.5f, 0.5f, 3}));
    vsadd(a, 0.5f, out, 4);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{1.5f, -1.5f, 3.5f, -3.5f}));
    const float exponents[] = {0, 1, -INFINITY};
    vexp(exponents, out, 3);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[1], 2.7182817f);
    EXPECT_EQ(out[2], 0.0f);
    const std::int16_t pcm[] = {-32768, 16384};
    // The factor maps the 16-bit range onto [-1, 1): -32768 becomes -1 and 16384 becomes 0.5, both
    // exactly.
    vflt16(pcm, 1.0f / 32768, out, 2);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 0.5f);

    const float ties[] = {1, 5, 5, -1, 5};
    EXPECT_EQ(maxvi(ties, 5), (std::pair<float, std::size_t>{5, 1}));
    // The index counts the elements visited, not array positions: the first 5 seen at stride 2
    // sits at position 2 but is reported as 1.
    EXPECT_EQ(maxvi(ties, 3, 2), (std::pair<float, std::size_t>{5, 1}));  // 1, 5, 5 at stride 2
    const float withNan[] = {std::nanf(""), 2, 3};
    EXPECT_EQ(maxvi(withNan, 3).second, 2u);
    EXPECT_EQ(maxmgv(a, 4), 4.0f);
    EXPECT_TRUE(allFinite(a, 4));
    EXPECT_FALSE(allFinite(withNan, 3));
    const float inf[] = {0, INFINITY};
    EXPECT_FALSE(allFinite(inf, 2));
}

// Distance in units in the last place between two finite floats of any signs.
std::int64_t ulpDistance(float a, float b) {
    // Float bits are sign and magnitude, so negating the magnitude of negative values gives
    // integers in numeric order. The smallest subnormals of either sign map to 1 and -1, two
    // apart. Both zeros map to 0, so callers must compare signs separately. The 64-bit result
    // keeps the difference of two large values from overflowing.
    const auto ordered = [](float f) {
        std::int32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        return bits < 0 ? -static_cast<std::int64_t>(bits & 0x7fffffff) : static_cast<std::int64_t>(bits);
    };
    return std::abs(ordered(a) - ordered(b));
}

// Roots and arc tangents over every octant, magnitudes from subnormal to huge, the signed zeros and
// infinities, against the C library: within 2 ulp, and exactly where the C library is exact. Lengths
// with and without a tail of the vector form.
TEST(VectorOpsTest, RootsAndArcTangentsFollowTheCLibrary) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(-1, 1);
    std::uniform_int_distribution<int> exponent(-140, 120);
    std::vector<float> y, x;
    for (int k = 0; k < 20000; ++k) {
        // The different periods of k % 2 and k % 3 give all four mixes: both operands scaled,
        // either one alone, or neither. Exponents near -140 reach the subnormals, and 120 stays
        // short of overflow.
        y.push_back(std::ldexp(unit(random), k % 2 ? exponent(random) : 0));
        x.push_back(std::ldexp(unit(random), k % 3 ? exponent(random) : 0));
    }
    const float inf = std::numeric_limits<float>::infinity();
    const float special[] = {0.0f, -0.0f, inf, -inf, 1.0f, -1.0f, 1e-45f, 3e38f};
    for (const float a : special)
        for (const float b : special) y.push_back(a), x.push_back(b);
    // The full set holds 20,000 random and 64 special pairs, 20,064 in all, which is a multiple of
    // 32; 13 leaves a remainder for vectors of 4 or 8.
    for (const std::size_t n : {y.size(), std::size_t{13}}) {
        std::vector<float> angles(n), roots(n), magnitudes(n);
        vatan2(y.data(), x.data(), angles.data(), n);
        for (std::size_t k = 0; k < n; ++k) magnitudes[k] = std::fabs(y[k]);
        vsqrt(magnitudes.data(), roots.data(), n);
        for (std::size_t k = 0; k < n; ++k) {
            const float expected = std::atan2(y[k], x[k]);
            ASSERT_LE(ulpDistance(angles[k], expected), 2) << y[k] << ", " << x[k];
            ASSERT_EQ(std::signbit(angles[k]), std::signbit(expected)) << y[k] << ", " << x[k];
            // IEEE square root is correctly rounded, so there is one right answer and no tolerance
            // is needed.
            ASSERT_EQ(roots[k], std::sqrt(magnitudes[k])) << magnitudes[k];
        }
    }
    // Exact where the answer is: the axes, the diagonals of infinities, NaN in, NaN out.
    const float ys[] = {0.0f, -0.0f, -0.0f, 1, -1, inf, 3, std::nanf(""), 1};
    const float xs[] = {-0.0f, 0.0f, -1, 0, 0, -inf, -inf, 1, std::nanf("")};
    float angles[9];
    vatan2(ys, xs, angles, 9);
    const float pi = static_cast<float>(std::numbers::pi);
    const float expected[] = {pi, -0.0f, -pi, pi / 2, -pi / 2, static_cast<float>(3 * std::numbers::pi / 4),
                              pi};
    // The last two pairs contain NaN, which equals nothing, so they are tested apart from the
    // table.
    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ(angles[k], expected[k]) << k;
        EXPECT_EQ(std::signbit(angles[k]), std::signbit(expected[k])) << k;
    }
    EXPECT_TRUE(std::isnan(angles[7]));
    EXPECT_TRUE(std::isnan(angles[8]));
    const float negative[] = {-4, 0, 4};
    float roots[3];
    vsqrt(negative, roots, 3);
    EXPECT_TRUE(std::isnan(roots[0]));
    EXPECT_EQ(roots[1], 0.0f);
    EXPECT_EQ(roots[2], 2.0f);
    // In place.
    std::vector<float> yy(ys, ys + 7), xx(xs, xs + 7);
    // The output overwrites the y operand, so each input must be read before its place is written.
    vatan2(yy.data(), xx.data(), yy.data(), 7);
    EXPECT_EQ(std::vector<float>(angles, angles + 7), yy);
}

// Sines of phases up to millions of radians (a pitch curve summed over a minute), of tiny and huge
// values, within 1 ulp of the C library; infinities and NaN give NaN.
TEST(VectorOpsTest, SinesFollowTheCLibrary) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> phase(-2e6f, 2e6f), small(-4, 4);
    std::vector<float> x;
    for (int k = 0; k < 30000; ++k) x.push_back(k % 2 ? phase(random) : small(random));
    // 3.1415927f lies slightly above pi, so its sine is about -8.7e-8; staying within 1 ulp there
    // needs a precise reduction by pi.
    for (const float v : {0.0f, -0.0f, 1e-30f, 1e-45f, 1.5707964f, 3.1415927f, 3e9f, -1e20f, 3.4e38f})
        x.push_back(v);
    for (const std::size_t n : {x.size(), std::size_t{5}}) {
        std::vector<float> sines(n);
        vsin(x.data(), sines.data(), n);
        for (std::size_t k = 0; k < n; ++k) {
            ASSERT_LE(ulpDistance(sines[k], std::sin(x[k])), 1) << x[k];
            ASSERT_EQ(std::signbit(sines[k]), std::signbit(std::sin(x[k]))) << x[k];
        }
    }
    // The non-finite values share the array with ordinary ones, and their results are the ones
    // checked.
    const float special[] = {INFINITY, -INFINITY, NAN, 1, 2, 3, 4, 5, 6};
    float out[9];
    vsin(special, out, 9);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(out[k])) << k;
    std::vector<float> inPlace(x.begin(), x.begin() + 100), separate(100);
    vsin(inPlace.data(), separate.data(), 100);
    vsin(inPlace.data(), inPlace.data(), 100);
    EXPECT_EQ(inPlace, separate);
}

TEST(VectorOpsTest, LargestValueAndItsFirstIndexInLongArrays) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    // The ramp cycles through -3 to 3, so a larger planted value is the unique maximum unless it
    // is planted twice.
    const auto ramp = [](std::size_t n) {
        std::vector<float> values(n);
        for (std::size_t k = 0; k < n; ++k) values[k] = static_cast<float>(k % 7) - 3.0f;
        return values;
    };
    struct Case {
        const char* name;
        std::vector<float> values;
        std::size_t index;
    };
    std::vector<Case> cases;
    auto ties = ramp(37);
    ties[20] = ties[30] = 100.0f;
    // A near miss ahead of the tie: stopping at the first large value would report 9 instead of
    // 20.
    ties[9] = 99.5f;
    cases.push_back({"tie across lanes: the first", ties, 20});
    auto tail = ramp(37);
    // Index 35 of 37 lies beyond the last whole group of 8 or 16, which ends at 32.
    tail[35] = 50.0f;
    cases.push_back({"in the tail", tail, 35});
    auto nans = ramp(40);
    nans[0] = nans[8] = nans[17] = nan;
    nans[33] = 9.0f;
    nans[34] = nan;
    cases.push_back({"NaNs never win", nans, 33});
    cases.push_back({"all NaN: the first", std::vector<float>(19, nan), 0});
    // A search that starts from -inf and accepts strictly greater values would never pick an
    // element here; the first non-NaN one, at index 1, is due.
    std::vector<float> lowest(21, -inf);
    lowest[0] = nan;
    lowest[5] = nan;
    cases.push_back({"NaN first, then -inf", lowest, 1});
    cases.push_back({"one value", {-7.0f}, 0});
    auto negative = ramp(64);
    // The values fall to between -1003 and -997, so a running maximum started at zero would beat
    // them all, and the planted -2 too.
    for (auto& v : negative) v -= 1000.0f;
    negative[63] = -2.0f;
    cases.push_back({"negative values, last", negative, 63});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [value, index] = maxvi(c.values.data(), c.values.size());
        EXPECT_EQ(index, c.index);
        if (std::isnan(c.values[c.index])) {
            EXPECT_TRUE(std::isnan(value));
        } else {
            EXPECT_EQ(value, c.values[c.index]);
        }
    }
}

TEST(VectorOpsTest, DotProductAndSumOfSquaresCoverEveryElement) {
    // Small integers sum exactly in any order, so every lane and every tail length must give the
    // plain sum; a skipped or doubled element shows.
    for (std::size_t n = 0; n <= 19; ++n) {
        SCOPED_TRACE(n);
        std::vector<float> a(n), b(n);
        double dot = 0, squares = 0, sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = static_cast<float>(i % 5) - 2.0f + static_cast<float>(i);
            b[i] = static_cast<float>(3 - static_cast<int>(i % 7));
            sum += a[i];
            dot += double(a[i]) * b[i];
            squares += double(a[i]) * a[i];
        }
        EXPECT_EQ(dotpr(a.data(), b.data(), n), static_cast<float>(dot));
        EXPECT_EQ(svesq(a.data(), n), static_cast<float>(squares));
        // The starting -1 shows that the sum is written even at length 0, where it must become 0.
        float squaresOfB = -1;
        // The operands are swapped: the squares summed are those of the second argument, here a,
        // while the dot product is unaffected.
        EXPECT_EQ(dotprSvesq(b.data(), a.data(), n, &squaresOfB), static_cast<float>(dot));
        EXPECT_EQ(squaresOfB, static_cast<float>(squares));
        EXPECT_EQ(sve(a.data(), n), static_cast<float>(sum));
    }
    // With fractions the order of additions shows in the last bits: the one-pass form must add in
    // the same order as the separate ones.
    std::mt19937 random(3);
    std::normal_distribution<float> value;
    // 256 divides evenly into vector groups, and 259 leaves three elements over.
    for (const std::size_t n : {256u, 259u}) {
        std::vector<float> a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = value(random);
            b[i] = value(random);
        }
        float squaresOfB = 0;
        EXPECT_EQ(dotprSvesq(a.data(), b.data(), n, &squaresOfB), dotpr(a.data(), b.data(), n));
        EXPECT_EQ(squaresOfB, svesq(b.data(), n));
    }
    // A NaN in the middle must reach the sum, so callers can detect it from the result.
    const float withNan[] = {1, std::nanf(""), 1};
    EXPECT_TRUE(std::isnan(svesq(withNan, 3)));
}

TEST(BlasTest, RowMajorProducts) {
    // [1 2 3; 4 5 6] x [1 0; 0 1; 1 1] = [4 5; 10 11]
    const float a[] = {1, 2, 3, 4, 5, 6};
    const float b[] = {1, 0, 0, 1, 1, 1};
    float c[4] = {};
    // The sizes are rows, columns and inner size, and each matrix is followed by its row length,
    // as in CBLAS.
    sgemm(false, false, 2, 2, 3, 1.0f, a, 3, b, 2, 0.0f, c, 2);
    EXPECT_EQ(std::vector<float>(c, c + 4), (std::vector<float>{4, 5, 10, 11}));
    // A x B^T with B stored as rows.
    const float bt[] = {1, 0, 1, 0, 1, 1};
    // c still holds the previous product; the zero factor before it discards that, where a factor
    // of 1 would give 8, 10, 20, 22.
    sgemm(false, true, 2, 2, 3, 1.0f, a, 3, bt, 3, 0.0f, c, 2);
    EXPECT_EQ(std::vector<float>(c, c + 4), (std::vector<float>{4, 5, 10, 11}));
    const float x[] = {1, 1, 1};
    float y[2] = {};
    sgemv(2, 3, 1.0f, a, 3, x, 0.0f, y);
    EXPECT_EQ(y[0], 6.0f);
    EXPECT_EQ(y[1], 15.0f);
}

}  // namespace
}  // namespace platform::accelerate
