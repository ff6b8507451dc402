#include "platform/accelerate/VectorFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/accelerate/Float16.h"

namespace platform::accelerate {
namespace {

std::vector<float> valuesFrom(float lo, float hi, std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = uniform(random);
    return v;
}

class VectorFunctionsTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!useNarrowVectorsForTesting(GetParam()) && GetParam()) GTEST_SKIP() << "no AVX2 here";
    }
    void TearDown() override { useNarrowVectorsForTesting(false); }
};

// Each function against the C library over a wide range, in lengths with and without a tail, and
// long enough to be split over threads.
TEST_P(VectorFunctionsTest, FunctionsFollowTheirDefinitions) {
    struct Case {
        const char* name;
        void (*vector)(const float*, float*, std::size_t);
        double (*reference)(double);
        float lo, hi;
    };
    const Case cases[] = {
        {"exp", vexpFast, [](double x) { return std::exp(x); }, -100, 90},
        {"sigmoid", vsigmoid, [](double x) { return 1 / (1 + std::exp(-x)); }, -100, 100},
        {"silu", vsilu, [](double x) { return x / (1 + std::exp(-x)); }, -100, 100},
        {"tanh", vtanh, [](double x) { return std::tanh(x); }, -20, 20},
    };
    for (const auto& c : cases) {
        for (std::size_t n : {std::size_t{1}, std::size_t{15}, std::size_t{37}, std::size_t{100003}}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(n));
            auto x = valuesFrom(c.lo, c.hi, n, static_cast<unsigned>(n));
            x[0] = 0.0f;
            std::vector<float> y(n);
            c.vector(x.data(), y.data(), n);
            for (std::size_t k = 0; k < n; ++k) {
                // As a float: beyond the float range, infinity.
                const double expected = static_cast<float>(c.reference(x[k]));
                if (std::isinf(expected)) {
                    ASSERT_EQ(y[k], expected) << x[k];
                    continue;
                }
                // Relative 1e-6, or absolute 1e-7 near zero (tanh of tiny values loses relative digits).
                ASSERT_NEAR(y[k], expected, std::max(1e-6 * std::fabs(expected), 1e-7)) << x[k];
            }
            // In place gives the same.
            std::vector<float> z = x;
            c.vector(z.data(), z.data(), n);
            ASSERT_EQ(z, y);
        }
    }
    // The gate of a gated linear unit.
    const auto a = valuesFrom(-3, 3, 41, 1), b = valuesFrom(-10, 10, 41, 2);
    std::vector<float> g(41);
    vgate(a.data(), b.data(), g.data(), g.size());
    for (std::size_t k = 0; k < g.size(); ++k)
        EXPECT_NEAR(g[k], a[k] / (1 + std::exp(-static_cast<double>(b[k]))), 1e-6);
}

// NaN gives NaN through every function (the exponential's clamps had made it a number: e^NaN 0,
// sigmoid 1, the gate its a), in a vector's every lane and in a tail; and the exponential keeps its
// relative accuracy down to the smallest normal results, where 2^-126 had come out as 0.
TEST_P(VectorFunctionsTest, NaNStaysNaNAndSmallExponentialsKeepTheirDigits) {
    using Fn = void (*)(const float*, float*, std::size_t);
    const Fn functions[] = {vexpFast, vsigmoid, vsilu, vtanh};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{16}, std::size_t{18}}) {
        SCOPED_TRACE("NaN at " + std::to_string(at));
        auto x = valuesFrom(-3, 3, 19, 3);
        x[at] = nan;
        for (Fn f : functions) {
            std::vector<float> y(x.size());
            f(x.data(), y.data(), x.size());
            for (std::size_t k = 0; k < x.size(); ++k) ASSERT_EQ(std::isnan(y[k]), k == at) << k;
        }
        const auto a = valuesFrom(-3, 3, 19, 4);
        std::vector<float> g(x.size());
        vgate(a.data(), x.data(), g.data(), g.size());
        for (std::size_t k = 0; k < g.size(); ++k) ASSERT_EQ(std::isnan(g[k]), k == at) << k;
    }
    std::vector<float> low;
    for (float v = -87.3f; v < -86.0f; v += 0.01f) low.push_back(v);
    std::vector<float> e(low.size());
    vexpFast(low.data(), e.data(), low.size());
    for (std::size_t k = 0; k < low.size(); ++k) {
        const double expected = std::exp(static_cast<double>(low[k]));
        ASSERT_NEAR(e[k], expected, 4e-6 * expected) << low[k];
    }
}

// tanh within 2 ulp of the C library's where the exponential form would lose digits (near zero and
// around the switch to it at 0.625), through the middle, out to where it is ±1, on both signs; in
// both vector widths and the scalar tail. Zero keeps its sign and NaN stays NaN.
TEST_P(VectorFunctionsTest, TanhIsWithinTwoUnitsInTheLastPlace) {
    std::vector<float> x;
    for (float v = 1e-30f; v < 20; v *= 1.0007f) x.push_back(v);
    for (float v = 0.6f; v < 0.65f; v = std::nextafter(std::nextafter(v, 1.0f), 1.0f)) x.push_back(v);
    const std::size_t half = x.size();
    for (std::size_t k = 0; k < half; ++k) x.push_back(-x[k]);
    x.push_back(0.0f);
    x.push_back(-0.0f);
    std::vector<float> y(x.size());
    vtanh(x.data(), y.data(), x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
        const float expected = std::tanh(x[k]);
        std::int32_t a, b;
        std::memcpy(&a, &y[k], 4);
        std::memcpy(&b, &expected, 4);
        ASSERT_LE(std::abs(static_cast<std::int64_t>(a) - b), 2)
            << x[k] << ": " << y[k] << " vs " << expected;
    }
    EXPECT_TRUE(std::signbit(y.back()));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    float out = 0;
    vtanh(&nan, &out, 1);
    EXPECT_TRUE(std::isnan(out));
}

// Rounding to half precision agrees bit for bit with the scalar conversion, over ordinary values,
// both sides of the half range, subnormals, ties, infinities and NaN.
TEST_P(VectorFunctionsTest, RoundingToHalfMatchesTheScalarConversion) {
    std::vector<float> x = valuesFrom(-70000, 70000, 5001, 3);
    for (float v : {0.0f, -0.0f, 65504.0f, 65519.99f, 65520.0f, -65520.0f, 5.96e-8f, 2.98e-8f, 2.99e-8f,
                    1e-10f, 1.00048828125f /* a tie */, std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::denorm_min()})
        x.push_back(v);
    for (std::uint32_t bits = 0x33000000u; bits < 0x39000000u; bits += 0x1234u) {
        float v;
        std::memcpy(&v, &bits, 4);
        x.push_back(v);
    }
    std::vector<float> y = x;
    vroundToHalf(y.data(), y.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
        const float expected = halfBitsToFloat(floatToHalfBits(x[k]));
        ASSERT_EQ(std::memcmp(&y[k], &expected, 4), 0) << x[k];
    }
    float nan = std::numeric_limits<float>::quiet_NaN();
    vroundToHalf(&nan, 1);
    EXPECT_TRUE(std::isnan(nan));
}

// A softmax row holding a NaN is NaN throughout, wherever the NaN lies (alone, beside -infinity,
// in a vector or its tail, first in a vector of -infinity); a row of nothing but -infinity is zeros.
TEST_P(VectorFunctionsTest, SoftmaxRowsWithNaNAreNaNAndMaskedRowsZeros) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> row;
        bool nanRow;
    };
    std::vector<float> nanFirstOfMasked(8, -inf), nanInTail(11, 0.5f), nanInVector(17, 1.0f);
    nanFirstOfMasked[0] = nan;
    nanInTail[9] = nan;
    nanInVector[3] = nan;
    const Case cases[] = {{{nan}, true},
                          {{-inf, nan}, true},
                          {{nan, 1.0f}, true},
                          {nanFirstOfMasked, true},
                          {nanInTail, true},
                          {nanInVector, true},
                          {{-inf, -inf, -inf}, false},
                          {std::vector<float>(9, -inf), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.row.size()) + " values" + (c.nanRow ? " with a NaN" : ", all -inf"));
        std::vector<float> y(c.row.size(), 7.0f);
        softmaxRows(c.row.data(), y.data(), 1, c.row.size());
        for (std::size_t k = 0; k < y.size(); ++k) {
            if (c.nanRow)
                ASSERT_TRUE(std::isnan(y[k])) << k;
            else
                ASSERT_EQ(y[k], 0.0f) << k;
        }
    }
}

TEST_P(VectorFunctionsTest, SoftmaxAndLayerNormRows) {
    const std::size_t rows = 3, length = 37;
    auto x = valuesFrom(-8, 8, rows * length, 4);
    for (std::size_t k = 0; k < length; ++k) x[2 * length + k] = -std::numeric_limits<float>::infinity();
    std::vector<float> y(x.size());
    softmaxRows(x.data(), y.data(), rows, length);
    for (std::size_t r = 0; r < 2; ++r) {
        double top = -1e300, total = 0;
        for (std::size_t k = 0; k < length; ++k) top = std::max(top, static_cast<double>(x[r * length + k]));
        for (std::size_t k = 0; k < length; ++k) total += std::exp(x[r * length + k] - top);
        for (std::size_t k = 0; k < length; ++k)
            ASSERT_NEAR(y[r * length + k], std::exp(x[r * length + k] - top) / total, 1e-6);
    }
    for (std::size_t k = 0; k < length; ++k) EXPECT_EQ(y[2 * length + k], 0.0f);  // a masked row: no NaN

    const auto gamma = valuesFrom(0.5f, 2, length, 5), beta = valuesFrom(-1, 1, length, 6);
    layerNormRows(x.data(), y.data(), 2, length, gamma.data(), beta.data(), 1e-5f);
    for (std::size_t r = 0; r < 2; ++r) {
        double mean = 0, var = 0;
        for (std::size_t k = 0; k < length; ++k) mean += x[r * length + k];
        mean /= length;
        for (std::size_t k = 0; k < length; ++k)
            var += (x[r * length + k] - mean) * (x[r * length + k] - mean);
        var /= length;
        for (std::size_t k = 0; k < length; ++k)
            ASSERT_NEAR(y[r * length + k],
                        (x[r * length + k] - mean) / std::sqrt(var + 1e-5) * gamma[k] + beta[k], 1e-5);
    }

    // Rounding to half as the rows are written gives exactly the rounded results.
    std::vector<float> rounded(x.size());
    for (bool norm : {false, true}) {
        SCOPED_TRACE(norm ? "layer norm" : "softmax");
        if (norm) {
            layerNormRows(x.data(), y.data(), 2, length, gamma.data(), beta.data(), 1e-5f);
            layerNormRows(x.data(), rounded.data(), 2, length, gamma.data(), beta.data(), 1e-5f, true);
        } else {
            softmaxRows(x.data(), y.data(), rows, length);
            softmaxRows(x.data(), rounded.data(), rows, length, true);
        }
        const std::size_t n = (norm ? 2 : rows) * length;
        vroundToHalf(y.data(), n);
        ASSERT_EQ(std::memcmp(y.data(), rounded.data(), n * sizeof(float)), 0);
    }
}

// Rows long enough for the vector statistics (several sixteens and a tail), with a large common
// offset that loses precision if the mean or the deviations are summed in single precision.
TEST_P(VectorFunctionsTest, LayerNormOfLongRowsKeepsDoublePrecisionStatistics) {
    for (std::size_t length : {16u, 1024u, 1031u, 1048u}) {
        SCOPED_TRACE(length);
        auto x = valuesFrom(-1, 1, 3 * length, 7);
        for (auto& v : x) v += 3000.0f;
        std::vector<float> y(x.size());
        layerNormRows(x.data(), y.data(), 3, length, nullptr, nullptr, 1e-5f);
        for (std::size_t r = 0; r < 3; ++r) {
            double mean = 0, var = 0;
            for (std::size_t k = 0; k < length; ++k) mean += x[r * length + k];
            mean /= static_cast<double>(length);
            for (std::size_t k = 0; k < length; ++k)
                var += (x[r * length + k] - mean) * (x[r * length + k] - mean);
            var /= static_cast<double>(length);
            for (std::size_t k = 0; k < length; ++k)
                ASSERT_NEAR(y[r * length + k], (x[r * length + k] - mean) / std::sqrt(var + 1e-5), 2e-3);
        }
    }
}

// Rows split over threads go through each band's caches and are streamed out: in place or not, from
// a start off the vectors' alignment, rounded to half or not, rows longer than the bands' local row,
// they are the bits the rows give one at a time, and nothing around them is touched.
TEST_P(VectorFunctionsTest, LayerNormRowsSplitOverThreadsGiveTheBitsOfEachRow) {
    const std::size_t rows = 189;
    for (std::size_t length : {100u, 1024u, 4100u}) {
        const auto x = valuesFrom(-4, 4, rows * length + 2, static_cast<unsigned>(length));
        const auto gamma = valuesFrom(0.5f, 2, length, 11), beta = valuesFrom(-1, 1, length, 12);
        for (const bool half : {false, true}) {
            for (const bool inPlace : {false, true}) {
                SCOPED_TRACE(std::to_string(length) + (half ? " half" : "") + (inPlace ? " in place" : ""));
                std::vector<float> expected(rows * length);
                for (std::size_t r = 0; r < rows; ++r)
                    layerNormRowHere(x.data() + 1 + r * length, expected.data() + r * length, length,
                                     gamma.data(), beta.data(), 1e-5f, half);
                std::vector<float> y = inPlace ? x : std::vector<float>(x.size(), -7.0f);
                layerNormRows((inPlace ? y.data() : x.data()) + 1, y.data() + 1, rows, length, gamma.data(),
                              beta.data(), 1e-5f, half);
                ASSERT_EQ(std::memcmp(y.data() + 1, expected.data(), expected.size() * sizeof(float)), 0);
                EXPECT_EQ(y.front(), inPlace ? x.front() : -7.0f);
                EXPECT_EQ(y.back(), inPlace ? x.back() : -7.0f);
            }
        }
    }
}

// Streamed copies give the values whatever the alignment of their end, and touch nothing past them.
TEST_P(VectorFunctionsTest, StreamingCopiesGiveTheValuesAtEveryAlignment) {
    const auto x = valuesFrom(-1, 1, 200, 3);
    for (const std::size_t shift : {0u, 1u, 5u, 15u}) {
        for (const std::size_t n : {0u, 1u, 7u, 16u, 17u, 33u, 100u, 150u}) {
            SCOPED_TRACE(std::to_string(shift) + " " + std::to_string(n));
            alignas(64) float out[192];
            std::fill(std::begin(out), std::end(out), -9.0f);
            copyStreamingHere(x.data() + 3, out + shift, n);
            streamingFence();
            for (std::size_t k = 0; k < 192; ++k) {
                const bool inside = k >= shift && k < shift + n;
                ASSERT_EQ(out[k], inside ? x[3 + k - shift] : -9.0f) << k;
            }
        }
    }
}

// Each value is (x - mean) * scale, times gamma, plus beta, rounded after every step on every
// instruction set (a fused multiply-add would round once and differ in the last place).
TEST(LayerNormRowsTest, EveryInstructionSetGivesTheSameValues) {
    for (std::size_t length : {37u, 1048u}) {
        SCOPED_TRACE(length);
        const auto x = valuesFrom(-3, 3, 2 * length, 8);
        const auto gamma = valuesFrom(0.5f, 2, length, 9), beta = valuesFrom(-1, 1, length, 10);
        for (const float* b : {beta.data(), static_cast<const float*>(nullptr)}) {
            std::vector<float> widest(x.size()), narrow(x.size()), plain(x.size());
            layerNormRows(x.data(), widest.data(), 2, length, gamma.data(), b, 1e-5f);
            // The values plain code gives: moments in double precision in order, then a multiply and
            // an add apiece in single precision.
            for (std::size_t r = 0; r < 2; ++r) {
                const float* row = x.data() + r * length;
                double sum = 0, squares = 0;
                for (std::size_t k = 0; k < length; ++k) sum += row[k];
                const double mean = sum / static_cast<double>(length);
                for (std::size_t k = 0; k < length; ++k) squares += (row[k] - mean) * (row[k] - mean);
                const float scale =
                    static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(length) + 1e-5f));
                const float m = static_cast<float>(mean);
                for (std::size_t k = 0; k < length; ++k) {
                    const float v = (row[k] - m) * scale;
                    const float g = v * gamma[k];
                    plain[r * length + k] = b ? g + b[k] : g;
                }
            }
            ASSERT_EQ(std::memcmp(widest.data(), plain.data(), x.size() * sizeof(float)), 0);
            const bool narrowed = useNarrowVectorsForTesting(true);
            layerNormRows(x.data(), narrow.data(), 2, length, gamma.data(), b, 1e-5f);
            useNarrowVectorsForTesting(false);
            if (!narrowed) GTEST_SKIP() << "no vector kernels here";
            ASSERT_EQ(std::memcmp(widest.data(), narrow.data(), x.size() * sizeof(float)), 0);
        }
    }
}

// The sum and the scaling before a softmax: each stage rounded to half where asked, as separate ops
// would; either stage may be missing; in place too.
TEST_P(VectorFunctionsTest, SumsAndScalesRoundEachStage) {
    const std::size_t n = 37;
    const auto x = valuesFrom(-40, 40, n, 11), addend = valuesFrom(-3, 3, n, 12);
    auto half = [](float v) { return halfBitsToFloat(floatToHalfBits(v)); };
    for (bool round : {false, true}) {
        for (bool add : {false, true}) {
            for (bool scaled : {false, true}) {
                SCOPED_TRACE(std::string(round ? "half" : "single") + (add ? " add" : "") +
                             (scaled ? " scale" : ""));
                std::vector<float> out(n + 1, -7.0f), inPlace = x;
                sumAndScaleHere(x.data(), add ? addend.data() : nullptr, scaled, 0.125f, round, out.data(),
                                n);
                sumAndScaleHere(inPlace.data(), add ? addend.data() : nullptr, scaled, 0.125f, round,
                                inPlace.data(), n);
                for (std::size_t k = 0; k < n; ++k) {
                    float v = x[k];
                    if (add) {
                        v = v + addend[k];
                        if (round) v = half(v);
                    }
                    if (scaled) {
                        v = v * 0.125f;
                        if (round) v = half(v);
                    }
                    ASSERT_EQ(out[k], v) << k;
                    ASSERT_EQ(inPlace[k], v) << k;
                }
                EXPECT_EQ(out[n], -7.0f);
            }
        }
    }
}

struct DepthwiseCase {
    std::int64_t inLength, taps, dilation, padBegin, outLength;
};

// Same-length padding over more than one block of outputs, dilation with outputs reaching past the
// input, a kernel wider than its input, one tap.
const DepthwiseCase kDepthwiseCases[] = {
    {188, 9, 1, 4, 188}, {300, 3, 2, 0, 296}, {140, 5, 3, 7, 150}, {5, 9, 1, 4, 5}, {17, 1, 1, 0, 17},
};

TEST_P(VectorFunctionsTest, DepthwiseRowsSumTheirTapsInOrder) {
    unsigned seed = 20;
    for (const auto& c : kDepthwiseCases) {
        SCOPED_TRACE(std::to_string(c.inLength) + " taps " + std::to_string(c.taps));
        const auto x = valuesFrom(-2, 2, static_cast<std::size_t>(c.inLength), seed++);
        const auto kernel = valuesFrom(-1, 1, static_cast<std::size_t>(c.taps), seed++);
        std::vector<float> out(static_cast<std::size_t>(c.outLength) + 1, -7.0f);
        depthwise1dHere(x.data(), c.inLength, kernel.data(), c.taps, c.dilation, c.padBegin, out.data(),
                        c.outLength);
        for (std::int64_t o = 0; o < c.outLength; ++o) {
            // The plain loop's own order and roundings.
            float sum = 0;
            for (std::int64_t t = 0; t < c.taps; ++t) {
                const std::int64_t i = o + t * c.dilation - c.padBegin;
                if (i < 0 || i >= c.inLength) continue;
                const float product = kernel[static_cast<std::size_t>(t)] * x[static_cast<std::size_t>(i)];
                sum += product;
            }
            ASSERT_EQ(out[static_cast<std::size_t>(o)], sum) << o;
        }
        EXPECT_EQ(out.back(), -7.0f);
    }
}

// Strides of one, two (the even values picked out of pairs of vectors) and three (the plain loop),
// rows shorter than a vector, of whole vectors and with a partial last one. The input ends at the last
// value used, so a read past it shows under the address sanitizer.
TEST_P(VectorFunctionsTest, StridedTapsAddTheirProductsAsThePlainLoop) {
    struct Case {
        std::int64_t stride, count;
    };
    const Case cases[] = {{1, 5}, {1, 33}, {2, 1}, {2, 8}, {2, 16}, {2, 17}, {2, 40}, {3, 21}};
    unsigned seed = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE("stride " + std::to_string(c.stride) + ", " + std::to_string(c.count));
        const auto in = valuesFrom(-2, 2, static_cast<std::size_t>((c.count - 1) * c.stride + 1), seed++);
        const auto start = valuesFrom(-1, 1, static_cast<std::size_t>(c.count), seed++);
        std::vector<float> out = start;
        out.push_back(-7.0f);
        stridedMultiplyAddHere(in.data(), c.stride, 0.3f, out.data(), c.count);
        for (std::int64_t o = 0; o < c.count; ++o) {
            const float product = 0.3f * in[static_cast<std::size_t>(o * c.stride)];
            ASSERT_EQ(out[static_cast<std::size_t>(o)], start[static_cast<std::size_t>(o)] + product) << o;
        }
        EXPECT_EQ(out.back(), -7.0f);
    }
}

struct PlaneRowCase {
    std::int64_t inWidth, kernelRows, kernelColumns, stride, dilation, padBegin, outWidth;
    int missingRow;  // a kernel row outside the input (-1: none)
};

// A front end's strided 3 x 3 rows, 64 and 32 wide (the last vector's last tap reads up to the row's
// last value, and the plane ends there), with the first input row above the input; same-length rows
// of a wider kernel over more than one block of vectors, dilation, rows narrower than a vector, one
// tap, a stride the vectors do not take.
const PlaneRowCase kPlaneRowCases[] = {
    // Padding and dilation beyond what 32 bits count: every tap outside the row, or all but the first.
    {10, 1, 1, 1, 1, -(std::int64_t{1} << 32), 10, -1},
    {10, 1, 2, 1, std::int64_t{1} << 32, 0, 10, -1},
    {64, 3, 3, 2, 1, 1, 32, 0},
    {64, 3, 3, 2, 1, 1, 32, -1},
    {32, 3, 3, 2, 1, 1, 16, -1},
    {75, 3, 5, 1, 1, 2, 75, 2},
    {40, 2, 3, 2, 2, 0, 18, -1},
    {7, 3, 3, 1, 1, 1, 7, 1},
    {100, 1, 1, 2, 1, 0, 50, -1},
    {31, 3, 3, 3, 1, 1, 11, -1},
};

// An infinite first tap too: the outputs whose first tap lies outside the row stay finite (the tap is
// left out, not added as infinity times zero).
TEST_P(VectorFunctionsTest, DepthwisePlaneRowsSumTheirTapsInOrder) {
    for (const auto& c : kPlaneRowCases) {
        for (bool infinite : {false, true}) {
            SCOPED_TRACE(std::to_string(c.inWidth) + " wide, kernel " + std::to_string(c.kernelRows) + " x " +
                         std::to_string(c.kernelColumns) + ", stride " + std::to_string(c.stride) +
                         (infinite ? ", an infinite tap" : ""));
            const auto plane = valuesFrom(-2, 2, static_cast<std::size_t>(c.kernelRows * c.inWidth), 40);
            auto kernel = valuesFrom(-1, 1, static_cast<std::size_t>(c.kernelRows * c.kernelColumns), 41);
            if (infinite) kernel[0] = std::numeric_limits<float>::infinity();
            std::vector<const float*> rows;
            for (std::int64_t r = 0; r < c.kernelRows; ++r)
                rows.push_back(r == c.missingRow ? nullptr : plane.data() + r * c.inWidth);
            std::vector<float> out(static_cast<std::size_t>(c.outWidth) + 1, -7.0f);
            depthwiseRowHere(rows.data(), c.kernelRows, kernel.data(), c.kernelColumns, c.inWidth, c.stride,
                             c.dilation, c.padBegin, out.data(), c.outWidth);
            // Tap by tap from zero, as a row filled with zeros and each tap added in turn.
            std::vector<float> expected(static_cast<std::size_t>(c.outWidth), 0.0f);
            for (std::int64_t r = 0; r < c.kernelRows; ++r) {
                if (rows[static_cast<std::size_t>(r)] == nullptr) continue;
                for (std::int64_t t = 0; t < c.kernelColumns; ++t) {
                    for (std::int64_t o = 0; o < c.outWidth; ++o) {
                        const std::int64_t column = o * c.stride + t * c.dilation - c.padBegin;
                        if (column < 0 || column >= c.inWidth) continue;
                        const float product = kernel[static_cast<std::size_t>(r * c.kernelColumns + t)] *
                                              rows[static_cast<std::size_t>(r)][column];
                        expected[static_cast<std::size_t>(o)] += product;
                    }
                }
            }
            for (std::int64_t o = 0; o < c.outWidth; ++o)
                ASSERT_EQ(out[static_cast<std::size_t>(o)], expected[static_cast<std::size_t>(o)]) << o;
            EXPECT_EQ(out.back(), -7.0f);
        }
    }
}

// Rows in pairs and alone, positions in blocks of 32, single vectors and a few left over, one tap
// and a front end's nine, columns and rows further apart than their width, with and without a bias
// and the relu after it; every value against its terms added in turn from zero, to the bit, nothing
// written past a row's positions. An infinite weight in the second row must leave every other row
// finite (no row takes another's weights); a NaN column gives NaN, or zero through the relu.
TEST_P(VectorFunctionsTest, TapRowsSumTheirTermsInOrder) {
    struct Case {
        std::int64_t taps, rows, positions, ldCols, ldOut;
        bool bias, relu;
    };
    const Case cases[] = {{9, 5, 75, 80, 77, true, true},
                          {9, 4, 64, 64, 64, false, false},
                          {1, 3, 41, 41, 45, true, false},
                          {16, 2, 7, 9, 7, false, true},
                          {3, 1, 33, 40, 33, true, true}};
    auto bits = [](float v) {
        std::uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    for (const auto& c : cases) {
        for (bool infinite : {false, true}) {
            SCOPED_TRACE(std::to_string(c.taps) + " taps, " + std::to_string(c.rows) + " rows of " +
                         std::to_string(c.positions) + (c.bias ? ", bias" : "") + (c.relu ? ", relu" : "") +
                         (infinite ? ", an infinite weight" : ""));
            auto cols = valuesFrom(-2, 2, static_cast<std::size_t>(c.taps * c.ldCols), 50);
            cols[static_cast<std::size_t>(c.positions / 2)] = std::numeric_limits<float>::quiet_NaN();
            auto w = valuesFrom(-1, 1, static_cast<std::size_t>(c.rows * c.taps), 51);
            if (infinite && c.rows > 1)
                w[static_cast<std::size_t>(c.taps)] = std::numeric_limits<float>::infinity();
            const auto bias = valuesFrom(-1, 1, static_cast<std::size_t>(c.rows), 52);
            std::vector<float> out(static_cast<std::size_t>(c.rows * c.ldOut), -7.0f);
            tapRowsHere(w.data(), c.taps, cols.data(), c.ldCols, c.rows, c.positions, out.data(), c.ldOut,
                        c.bias ? bias.data() : nullptr, c.relu);
            for (std::int64_t r = 0; r < c.rows; ++r) {
                for (std::int64_t p = 0; p < c.ldOut; ++p) {
                    float expected = -7.0f;
                    if (p < c.positions) {
                        expected = 0.0f;
                        for (std::int64_t t = 0; t < c.taps; ++t) {
                            const float product = w[static_cast<std::size_t>(r * c.taps + t)] *
                                                  cols[static_cast<std::size_t>(t * c.ldCols + p)];
                            expected += product;
                        }
                        if (c.bias) expected += bias[static_cast<std::size_t>(r)];
                        if (c.relu) expected = expected > 0.0f ? expected : 0.0f;
                    }
                    const float got = out[static_cast<std::size_t>(r * c.ldOut + p)];
                    ASSERT_EQ(bits(got), bits(expected))
                        << r << ", " << p << ": " << got << " for " << expected;
                    if (infinite && r != 1 && p < c.positions && p != c.positions / 2) {
                        ASSERT_TRUE(std::isfinite(got)) << r << ", " << p;
                    }
                }
            }
        }
    }
}

TEST_P(VectorFunctionsTest, GathersTakeTheirFillWhereTheTableIsNegative) {
    const auto in = valuesFrom(-1, 1, 50, 30);
    std::vector<std::int32_t> table(37);
    for (std::size_t k = 0; k < table.size(); ++k)
        table[k] = k % 5 == 3 ? -1 : static_cast<std::int32_t>(49 - k);
    std::vector<float> out(table.size() + 1, -7.0f);
    gatherHere(table.data(), in.data(), 0.5f, out.data(), table.size());
    for (std::size_t k = 0; k < table.size(); ++k)
        ASSERT_EQ(out[k], table[k] < 0 ? 0.5f : in[static_cast<std::size_t>(table[k])]) << k;
    EXPECT_EQ(out.back(), -7.0f);
}

// Runs of consecutive positions (as a shift's table has them) taken whole, next to runs that break
// inside a vector, at its first or last lane, or with a fill in them; read where the table says or
// an offset from there (values kept at another place), before or after it.
TEST_P(VectorFunctionsTest, GathersOfConsecutivePositionsMatchTheTable) {
    const auto in = valuesFrom(-1, 1, 560, 31);
    std::vector<std::int32_t> table(150);
    for (std::size_t k = 0; k < table.size(); ++k)
        table[k] = static_cast<std::int32_t>(120 + k / 37 * 60 + k % 37);
    table[40] += 100;  // a lane inside a vector
    table[64] = -1;    // the first lane of one
    table[95] += 1;    // the last lane of one
    table[120] = -1;   // a fill inside a run
    for (const std::int32_t offset : {0, -120, 25}) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        std::vector<float> out(table.size() + 1, -7.0f);
        gatherHere(table.data(), in.data(), 0.5f, out.data(), table.size(), offset);
        for (std::size_t k = 0; k < table.size(); ++k)
            ASSERT_EQ(out[k], table[k] < 0 ? 0.5f : in[static_cast<std::size_t>(table[k] + offset)]) << k;
        EXPECT_EQ(out.back(), -7.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, VectorFunctionsTest, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? std::string("Avx2") : std::string("Widest");
});

}  // namespace
}  // namespace platform::accelerate
