#include "platform/accelerate/CompressedProduct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/accelerate/Blas.h"
#include "platform/accelerate/Float16.h"
#include "platform/dispatch/ThreadPool.h"

namespace platform::accelerate {
namespace {

using Kind = CodeMatrix::Kind;

double roundHalf(double v) {
    return halfBitsToFloat(floatToHalfBits(static_cast<float>(v)));
}

struct Case {
    const char* label;
    std::int64_t m, k, n;
    Kind kind;
    bool isSigned = true;
    bool half = false;
    std::int64_t rowsPerGroup = 0;  // columnScaled: rows of B sharing scales (0: all)
    bool shift = false;
    int entries = 0;                     // palette size
    std::int64_t columnsPerPalette = 0;  // 0: one palette
    bool epilogue = false;               // bias, silu and residual, each stage rounded when half
};

// A matrix of codes with its scales and palettes, the values they stand for (as the op would hold
// them: single precision, rounded to half when `half`), and the kernels' view of it.
struct Codes {
    Codes(const Case& c, int panelWidth) : c(c), W(panelWidth) {
        std::mt19937 random(static_cast<unsigned>(c.k * 131 + c.n * 7 + c.m));
        const std::int64_t groups = c.kind == Kind::columnScaled && c.rowsPerGroup > 0
                                        ? (c.k + c.rowsPerGroup - 1) / c.rowsPerGroup
                                        : 1;
        const std::int64_t tiles = (c.n + 31) / 32;
        source.resize(static_cast<std::size_t>(c.k * c.n));
        for (auto& code : source) {
            const unsigned r = random();
            code =
                static_cast<std::uint8_t>(c.kind == Kind::palette ? r % static_cast<unsigned>(c.entries) : r);
        }
        std::uniform_real_distribution<float> scales(0.001f, 0.02f);
        std::uniform_int_distribution<int> shifts(-6, 6);
        std::uniform_real_distribution<float> entries(-1.0f, 1.0f);
        if (c.kind == Kind::columnScaled) {
            groupOf.resize(static_cast<std::size_t>(c.k));
            for (std::int64_t kk = 0; kk < c.k; ++kk)
                groupOf[static_cast<std::size_t>(kk)] =
                    static_cast<std::int32_t>(c.rowsPerGroup > 0 ? kk / c.rowsPerGroup : 0);
            // Tiles of 32 columns, group after group; padding columns hold a scale of 0.
            scale.assign(static_cast<std::size_t>(tiles * groups * 32), 0.0f);
            shift.assign(scale.size(), 0.0f);
            for (std::int64_t g = 0; g < groups; ++g) {
                for (std::int64_t j = 0; j < c.n; ++j) {
                    const auto at = static_cast<std::size_t>(((j / 32) * groups + g) * 32 + j % 32);
                    // Half scales (as a half-precision scale tensor holds them) for half results.
                    scale[at] = c.half ? static_cast<float>(roundHalf(scales(random))) : scales(random);
                    shift[at] = c.shift ? static_cast<float>(shifts(random)) : 0.0f;
                }
            }
        } else if (c.kind == Kind::rowScaled) {
            for (std::int64_t kk = 0; kk < c.k; ++kk) {
                scale.push_back(scales(random));
                shift.push_back(c.shift ? static_cast<float>(shifts(random)) : 0.0f);
            }
        } else {
            const std::int64_t palettes =
                c.columnsPerPalette > 0 ? (c.n + c.columnsPerPalette - 1) / c.columnsPerPalette : 1;
            for (std::int64_t e = 0; e < palettes * c.entries; ++e) table.push_back(entries(random));
            base.assign(static_cast<std::size_t>(tiles * 32), 0);
            for (std::int64_t j = 0; j < c.n; ++j)
                base[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(
                    c.columnsPerPalette > 0 ? j / c.columnsPerPalette * c.entries : 0);
        }
        // The codes in panels of W columns, padding columns 0.
        const std::int64_t panels = (c.n + W - 1) / W;
        packed.assign(static_cast<std::size_t>(panels * c.k * W), 0);
        for (std::int64_t kk = 0; kk < c.k; ++kk)
            for (std::int64_t j = 0; j < c.n; ++j)
                packed[static_cast<std::size_t>(((j / W) * c.k + kk) * W + j % W)] = code(kk, j);

        view.kind = c.kind;
        view.codes = packed.data();
        view.k = c.k;
        view.n = c.n;
        view.panelWidth = W;
        view.isSigned = c.isSigned && c.kind != Kind::palette;
        view.roundToHalf = c.half && c.kind != Kind::palette;
        view.halfScales = c.half && c.kind == Kind::columnScaled;
        view.rowGroup = c.kind == Kind::columnScaled && c.rowsPerGroup > 0 ? groupOf.data() : nullptr;
        view.scale = scale.empty() ? nullptr : scale.data();
        view.shift = c.shift ? shift.data() : nullptr;
        view.groups = groups;
        view.table = table.empty() ? nullptr : table.data();
        view.base = base.empty() ? nullptr : base.data();
    }

    std::uint8_t code(std::int64_t kk, std::int64_t j) const {
        return source[static_cast<std::size_t>(kk * c.n + j)];
    }

    // The value of (kk, j), from the definitions, in double precision.
    double value(std::int64_t kk, std::int64_t j) const {
        const std::uint8_t q = code(kk, j);
        if (c.kind == Kind::palette)
            return table[static_cast<std::size_t>(
                (c.columnsPerPalette > 0 ? j / c.columnsPerPalette * c.entries : 0) + q)];
        const double number = c.isSigned ? static_cast<std::int8_t>(q) : q;
        double s, z;
        if (c.kind == Kind::rowScaled) {
            s = scale[static_cast<std::size_t>(kk)];
            z = shift[static_cast<std::size_t>(kk)];
        } else {
            const std::int64_t groups = view.groups, g = groupOf[static_cast<std::size_t>(kk)];
            const auto at = static_cast<std::size_t>(((j / 32) * groups + g) * 32 + j % 32);
            s = scale[at];
            z = shift[at];
        }
        const double v = static_cast<float>((number - z) * s);
        return c.half ? roundHalf(v) : v;
    }

    const Case& c;
    int W;
    std::vector<std::uint8_t> source, packed;  // source: [k, n]
    std::vector<std::int32_t> groupOf, base;
    std::vector<float> scale, shift, table;
    CodeMatrix view;
};

std::vector<float> randomValues(std::size_t count, unsigned seed, bool half) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1, 1);
    std::vector<float> values(count);
    for (auto& v : values) v = half ? static_cast<float>(roundHalf(uniform(random))) : uniform(random);
    return values;
}

// Every kind of code against a naive double-precision product: one row (a decoder step) to a few
// more than a group of rows; columns ending inside, at and past each vector and panel; blocks of
// rows of several sizes; per-block and per-channel scales with and without shifts, signed and
// unsigned codes, palettes of a few to 256 entries per group of columns; half-precision activations
// and results; the epilogue.
const Case kCases[] = {
    {"int8 blocks of 32, one row", 1, 96, 40, Kind::columnScaled, true, true, 32},
    {"int8 blocks of 16 with shifts, 1 column", 2, 48, 1, Kind::columnScaled, true, false, 16, true},
    {"uint8 blocks of 8 with shifts, 7 columns", 3, 40, 7, Kind::columnScaled, false, true, 8, true},
    {"int8 blocks of 32, 8 columns", 4, 64, 8, Kind::columnScaled, true, true, 32},
    {"int8 per channel, 9 columns", 5, 33, 9, Kind::columnScaled, true, false, 0, true},
    {"int4 blocks of 16, 15 columns", 1, 32, 15, Kind::columnScaled, true, true, 16},
    {"int8 blocks of 5 rows, 16 columns", 6, 25, 16, Kind::columnScaled, true, false, 5},
    {"uint8 per channel, 17 columns", 7, 20, 17, Kind::columnScaled, false, false, 0, true},
    {"int8 blocks of 32, 31 columns", 8, 64, 31, Kind::columnScaled, true, true, 32},
    {"int8 blocks of 32, 33 columns", 9, 70, 33, Kind::columnScaled, true, true, 32},
    {"int8 one row of B, 63 columns", 2, 1, 63, Kind::columnScaled, true, false, 1, true},
    {"int8 per row of B, 100 columns", 1, 50, 100, Kind::rowScaled, true, true, 0, true},
    {"uint8 per row of B, 65 columns", 4, 19, 65, Kind::rowScaled, false, false, 0, true},
    {"palette of 16, one for all", 1, 40, 48, Kind::palette, false, false, 0, false, 16},
    {"palette of 4 per 8 columns", 3, 30, 41, Kind::palette, false, false, 0, false, 4, 8},
    {"palette of 256 per 48 columns", 5, 24, 96, Kind::palette, false, false, 0, false, 256, 48},
    {"epilogue, half", 2, 64, 37, Kind::columnScaled, true, true, 32, true, 0, 0, true},
    {"epilogue, single precision", 3, 40, 24, Kind::rowScaled, true, false, 0, false, 0, 0, true},
    {"epilogue, palette", 1, 16, 18, Kind::palette, false, false, 0, false, 8, 0, true},
};

void checkCase(const Case& c, int panelWidth) {
    SCOPED_TRACE(std::string(c.label) + ", panels of " + std::to_string(panelWidth));
    Codes b(c, panelWidth);
    const auto a = randomValues(static_cast<std::size_t>(c.m * c.k), 11, c.half);
    const auto bias = randomValues(static_cast<std::size_t>(c.n), 12, c.half);
    const auto residual = randomValues(static_cast<std::size_t>(c.m * c.n), 13, c.half);
    GemmEpilogue e;
    e.roundToHalf = c.half;
    if (c.epilogue) {
        e.columnBias = bias.data();
        e.activation = GemmEpilogue::Activation::silu;
        e.residual = residual.data();
        e.residualStride = c.n;
        e.residualScale = c.half ? 0.5f : 1.0f;
    }
    ASSERT_TRUE(compressedProductFits(b.view, e));
    const std::int64_t ldc = c.n + 3;  // rows of C apart from each other
    std::vector<float> out(static_cast<std::size_t>(c.m * ldc), -7.0f);
    compressedProduct(c.m, a.data(), c.k, b.view, out.data(), ldc, e);
    auto round = [&](double v) { return c.half ? roundHalf(v) : v; };
    for (std::int64_t i = 0; i < c.m; ++i) {
        for (std::int64_t j = 0; j < c.n; ++j) {
            double sum = 0, size = 0;
            for (std::int64_t kk = 0; kk < c.k; ++kk) {
                const double term =
                    static_cast<double>(a[static_cast<std::size_t>(i * c.k + kk)]) * b.value(kk, j);
                sum += term;
                size += std::abs(term);
            }
            double expected = sum;
            if (c.epilogue) {
                expected = round(expected + bias[static_cast<std::size_t>(j)]);
                expected = round(expected / (1 + std::exp(-expected)));
                expected = round(expected * e.residualScale);
                expected = round(residual[static_cast<std::size_t>(i * c.n + j)] + expected);
            } else {
                expected = round(expected);
            }
            // Single-precision sums; a half result may land one half step away.
            const double tolerance = 1e-5 * (size + 1) + (c.half ? 1e-3 * std::abs(expected) : 0);
            ASSERT_NEAR(out[static_cast<std::size_t>(i * ldc + j)], expected, tolerance)
                << "at " << i << ", " << j;
        }
        // Nothing is written past the row's n columns.
        for (std::int64_t j = c.n; j < ldc; ++j) ASSERT_EQ(out[static_cast<std::size_t>(i * ldc + j)], -7.0f);
    }
}

// Panels 32 wide are what the packed kernels use with AVX-512, 16 wide with AVX2 only.
std::vector<int> panelWidths() {
    std::vector<int> widths;
    for (int W : {32, 16}) {
        CodeMatrix probe;
        probe.codes = reinterpret_cast<const std::uint8_t*>("");
        probe.k = probe.n = 1;
        probe.panelWidth = W;
        float one = 1;
        probe.scale = &one;
        if (compressedProductFits(probe, {})) widths.push_back(W);
    }
    return widths;
}

TEST(CompressedProductTest, MatchesTheNaiveProductOfTheDecodedValues) {
    const auto widths = panelWidths();
    if (widths.empty()) GTEST_SKIP() << "no AVX2 or AVX-512 on this processor";
    for (int W : widths) {
        for (const Case& c : kCases) checkCase(c, W);
    }
}

// A product split into column bands over the pool gives the same bits as on one thread, and the
// kernels refuse what they cannot do exactly as the packed products would, or cannot do at all.
TEST(CompressedProductTest, BandsDoNotChangeTheResultAndUnfitProductsAreRefused) {
    const auto widths = panelWidths();
    if (widths.empty()) GTEST_SKIP() << "no AVX2 or AVX-512 on this processor";
    const Case c{"large", 3, 512, 1000, Kind::columnScaled, true, true, 32, true};
    Codes b(c, widths.front());
    const auto a = randomValues(static_cast<std::size_t>(c.m * c.k), 21, true);
    std::vector<float> one(static_cast<std::size_t>(c.m * c.n)), many(one.size());
    setBlasThreadCount(1);
    compressedProduct(c.m, a.data(), c.k, b.view, one.data(), c.n);
    setBlasThreadCount(0);
    auto& pool = dispatch::ThreadPool::shared();
    while (pool.idleThreadCount() < pool.threadCount()) std::this_thread::yield();
    compressedProduct(c.m, a.data(), c.k, b.view, many.data(), c.n);
    EXPECT_EQ(one, many);

    GemmEpilogue scaled;
    scaled.alpha = 2;
    EXPECT_FALSE(compressedProductFits(b.view, scaled));
    std::vector<float> residual(one.size());
    GemmEpilogue fusable;
    fusable.residual = residual.data();
    fusable.residualScale = 0.5f;
    EXPECT_FALSE(compressedProductFits(b.view, fusable));
    CodeMatrix odd = b.view;
    odd.panelWidth = 24;
    EXPECT_FALSE(compressedProductFits(odd, {}));
    // Work its kernels do not do: columns handed back as parts of their own, rows normalised first.
    GemmParts parts;
    parts.count = 1;
    parts.start[0] = c.n / 2;
    parts.width[0] = c.n - c.n / 2;
    parts.data[0] = residual.data();
    GemmEpilogue split;
    split.parts = &parts;
    EXPECT_FALSE(compressedProductFits(b.view, split));
    const RowNormalisation norm;
    GemmEpilogue normalised;
    normalised.normaliseRows = &norm;
    EXPECT_FALSE(compressedProductFits(b.view, normalised));
}

}  // namespace
}  // namespace platform::accelerate
