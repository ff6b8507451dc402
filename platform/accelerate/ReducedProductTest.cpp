#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/accelerate/Bfloat16.h"
#include "platform/accelerate/Float16.h"
#include "platform/accelerate/Isa.h"
#include "platform/accelerate/PackedGemm.h"
#include "platform/accelerate/ProductTestValues.h"
#include "platform/accelerate/VectorFunctions.h"

namespace platform::accelerate {
namespace {

using testvalues::activate;
using testvalues::randomValues;
using Activation = GemmEpilogue::Activation;
using Precision = PackedMatrix::Precision;

float roundBfloat(float v) {
    return bfloat16BitsToFloat(floatToBfloat16Bits(v));
}

struct Agreement {
    double cosine, relativeL2;
};

Agreement compare(const std::vector<double>& x, const std::vector<double>& reference) {
    double dot = 0, xx = 0, rr = 0, dd = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        dot += x[i] * reference[i];
        xx += x[i] * x[i];
        rr += reference[i] * reference[i];
        dd += (x[i] - reference[i]) * (x[i] - reference[i]);
    }
    return {dot / std::sqrt(xx * rr), std::sqrt(dd / rr)};
}

struct Case {
    std::int64_t m, n, k;
    bool transposeA, transposeC, sourceTransposed, epilogue;
};

// One row; partial row panels and panels; an odd inner size (the last pair half padding) and inner
// sizes past a vector of pairs; A and C transposed; the encoder's 188 rows split over threads.
const Case kCases[] = {
    {1, 40, 7, false, false, true, false},     {13, 33, 301, false, false, false, true},
    {30, 70, 64, true, true, true, true},      {37, 45, 33, false, true, false, true},
    {188, 1024, 512, false, false, true, true}, {260, 100, 290, true, false, false, true},
};

// A form of products to run: the kernels and format to pack for, and whether 8-bit products on the
// AVX2 panels take AVX-VNNI.
struct Form {
    PackedMatrix::Kernels kernels;
    Precision format;
    bool vex;
    const char* name;
};

// Every form of 8-bit products this processor runs: AVX512_VNNI on the AVX-512 panels, AVX-VNNI and
// AVX2's byte multiplies on the AVX2 ones.
std::vector<Form> byteForms() {
    std::vector<Form> forms;
    if (kernelsUse(KernelFamily::avx512) && processorHasByteProducts())
        forms.push_back({PackedMatrix::Kernels::avx512, Precision::int8, true, "avx512_vnni"});
    if (processorHasVexByteProducts())
        forms.push_back({PackedMatrix::Kernels::avx2, Precision::int8, true, "avx_vnni"});
    if (PackedMatrix::int8Available(PackedMatrix::Kernels::avx2))
        forms.push_back({PackedMatrix::Kernels::avx2, Precision::int8, false, "avx2"});
    return forms;
}

// Puts AVX-VNNI back (the default) for 8-bit products on the AVX2 panels when it goes.
struct VexProductsRestored {
    ~VexProductsRestored() { PackedMatrix::useVexByteProducts(true); }
};

TEST(ReducedProductTest, BfloatProductsSumTheRoundedOperandsInSinglePrecision) {
    if (!PackedMatrix::bfloat16Available()) GTEST_SKIP() << "no AVX512_BF16 products here";
    unsigned seed = 11;
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k) +
                     (c.transposeA ? " tA" : "") + (c.transposeC ? " tC" : ""));
        const auto a = randomValues(static_cast<std::size_t>(c.m * c.k), seed++);
        const auto w = randomValues(static_cast<std::size_t>(c.k * c.n), seed++);
        const auto bias = randomValues(static_cast<std::size_t>(c.n), seed++);
        const auto residual = randomValues(static_cast<std::size_t>(c.m * c.n), seed++);
        auto b = [&](std::int64_t kk, std::int64_t j) {
            return c.sourceTransposed ? w[static_cast<std::size_t>(j * c.k + kk)]
                                      : w[static_cast<std::size_t>(kk * c.n + j)];
        };
        auto x = [&](std::int64_t i, std::int64_t kk) {
            return c.transposeA ? a[static_cast<std::size_t>(kk * c.m + i)] : a[static_cast<std::size_t>(i * c.k + kk)];
        };
        auto packed = PackedMatrix::pack(w.data(), c.k, c.n, c.sourceTransposed ? c.k : c.n, c.sourceTransposed,
                                         Precision::bfloat16);
        ASSERT_TRUE(packed);
        ASSERT_EQ(packed->precision(), Precision::bfloat16);
        EXPECT_EQ(packed->at(c.k - 1, c.n - 1), roundBfloat(b(c.k - 1, c.n - 1)));
        GemmEpilogue e;
        if (c.epilogue) {
            e.alpha = 0.5f;
            e.columnBias = bias.data();
            e.activation = Activation::silu;
            e.residual = residual.data();
            e.residualStride = c.transposeC ? c.m : c.n;
        }
        const std::int64_t ldc = c.transposeC ? c.m + 3 : c.n + 5;
        std::vector<float> out(static_cast<std::size_t>((c.transposeC ? c.n : c.m) * ldc), -7.0f);
        packedGemm(c.m, a.data(), c.transposeA ? c.m : c.k, c.transposeA, *packed, out.data(), ldc, c.transposeC, e);
        std::vector<double> got, exact;
        for (std::int64_t i = 0; i < c.m; ++i) {
            for (std::int64_t j = 0; j < c.n; ++j) {
                double rounded = 0, full = 0;
                for (std::int64_t kk = 0; kk < c.k; ++kk) {
                    rounded += double{roundBfloat(x(i, kk))} * roundBfloat(b(kk, j));
                    full += double{x(i, kk)} * b(kk, j);
                }
                auto finish = [&](double sum) {
                    if (!c.epilogue) return sum;
                    const std::size_t r = static_cast<std::size_t>(c.transposeC ? j * c.m + i : i * c.n + j);
                    return residual[r] + activate(Activation::silu, 0.5 * sum + bias[static_cast<std::size_t>(j)]);
                };
                const float v = out[static_cast<std::size_t>(c.transposeC ? j * ldc + i : i * ldc + j)];
                // The rounded operands' products are exact in single precision: only the sums round.
                ASSERT_NEAR(v, finish(rounded), 2e-5 * std::sqrt(static_cast<double>(c.k))) << i << ", " << j;
                got.push_back(v);
                exact.push_back(finish(full));
            }
            if (!c.transposeC) {
                ASSERT_EQ(out[static_cast<std::size_t>(i * ldc + c.n)], -7.0f);
            }
        }
        const Agreement agreement = compare(got, exact);
        EXPECT_GE(agreement.cosine, 0.9995);
        EXPECT_LE(agreement.relativeL2, 1e-2);
    }
}

// 8-bit products: the exact integer sums of the quantised operands, scaled back, within the bound of
// the single-precision product, with every shape class and epilogue of the bfloat16 cases, on the
// AVX-512 panels and the AVX2 ones.
TEST(ReducedProductTest, ByteProductsKeepToTheBoundOfSinglePrecision) {
    if (!PackedMatrix::int8Available(PackedMatrix::Kernels::avx512) &&
        !PackedMatrix::int8Available(PackedMatrix::Kernels::avx2))
        GTEST_SKIP() << "no 8-bit products here";
    unsigned seed = 31;
    for (const auto kernels : {PackedMatrix::Kernels::avx512, PackedMatrix::Kernels::avx2})
        for (const auto& c : kCases) {
            if (!PackedMatrix::int8Available(kernels)) continue;
            SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k) +
                         (c.transposeA ? " tA" : "") + (c.transposeC ? " tC" : "") +
                         (kernels == PackedMatrix::Kernels::avx2 ? " avx2" : ""));
            const auto a = randomValues(static_cast<std::size_t>(c.m * c.k), seed++);
            const auto w = randomValues(static_cast<std::size_t>(c.k * c.n), seed++);
            const auto bias = randomValues(static_cast<std::size_t>(c.n), seed++);
            auto b = [&](std::int64_t kk, std::int64_t j) {
                return c.sourceTransposed ? w[static_cast<std::size_t>(j * c.k + kk)]
                                          : w[static_cast<std::size_t>(kk * c.n + j)];
            };
            auto x = [&](std::int64_t i, std::int64_t kk) {
                return c.transposeA ? a[static_cast<std::size_t>(kk * c.m + i)]
                                    : a[static_cast<std::size_t>(i * c.k + kk)];
            };
            auto packed = PackedMatrix::pack(w.data(), c.k, c.n, c.sourceTransposed ? c.k : c.n,
                                             c.sourceTransposed, Precision::int8, kernels);
            ASSERT_TRUE(packed);
            ASSERT_EQ(packed->precision(), Precision::int8);
            // A stored value is its column's scale times a code within +-127.
            EXPECT_NEAR(packed->at(c.k - 1, c.n - 1), b(c.k - 1, c.n - 1), 1.0 / 254);
            GemmEpilogue e;
            if (c.epilogue) {
                e.columnBias = bias.data();
                e.activation = Activation::relu;
            }
            const std::int64_t ldc = c.transposeC ? c.m + 3 : c.n + 5;
            std::vector<float> out(static_cast<std::size_t>((c.transposeC ? c.n : c.m) * ldc), -7.0f);
            packedGemm(c.m, a.data(), c.transposeA ? c.m : c.k, c.transposeA, *packed, out.data(), ldc,
                       c.transposeC, e);
            std::vector<double> got, exact;
            for (std::int64_t i = 0; i < c.m; ++i) {
                for (std::int64_t j = 0; j < c.n; ++j) {
                    double full = 0;
                    for (std::int64_t kk = 0; kk < c.k; ++kk) full += double{x(i, kk)} * b(kk, j);
                    if (c.epilogue)
                        full = activate(Activation::relu, full + bias[static_cast<std::size_t>(j)]);
                    got.push_back(out[static_cast<std::size_t>(c.transposeC ? j * ldc + i : i * ldc + j)]);
                    exact.push_back(full);
                }
                if (!c.transposeC) {
                    ASSERT_EQ(out[static_cast<std::size_t>(i * ldc + c.n)], -7.0f);
                }
            }
            const Agreement agreement = compare(got, exact);
            EXPECT_GE(agreement.cosine, 0.9995);
            EXPECT_LE(agreement.relativeL2, 1e-2);
        }
}

// A read down its columns (a pointwise convolution's channels-first input) is rounded or quantised a
// row at a time like the same A stored in rows, in bands of rows over the threads: the two give the
// same bits, with rows and inner sizes off the 16 x 16 squares the columns are turned in.
TEST(ReducedProductTest, ColumnMajorInputGivesTheBitsOfTheSameRows) {
    struct Shape {
        std::int64_t m, k;
    };
    const Shape shapes[] = {{5, 7}, {37, 33}, {260, 290}};
    const std::int64_t n = 40;
    unsigned seed = 91;
    for (const auto kernels : {PackedMatrix::Kernels::avx512, PackedMatrix::Kernels::avx2})
        for (const auto format : {Precision::bfloat16, Precision::int8})
            for (const auto& shape : shapes) {
                const bool runs = format == Precision::int8 ? PackedMatrix::int8Available(kernels)
                                                            : PackedMatrix::bfloat16Available() &&
                                                                  kernels == PackedMatrix::Kernels::avx512;
                if (!runs) continue;
                SCOPED_TRACE(std::to_string(shape.m) + "x" + std::to_string(shape.k) +
                             (format == Precision::int8 ? " int8" : " bf16") +
                             (kernels == PackedMatrix::Kernels::avx2 ? " avx2" : ""));
                const auto rows = randomValues(static_cast<std::size_t>(shape.m * shape.k), seed++);
                std::vector<float> columns(rows.size());
                for (std::int64_t i = 0; i < shape.m; ++i)
                    for (std::int64_t kk = 0; kk < shape.k; ++kk)
                        columns[static_cast<std::size_t>(kk * shape.m + i)] =
                            rows[static_cast<std::size_t>(i * shape.k + kk)];
                const auto w = randomValues(static_cast<std::size_t>(shape.k * n), seed++);
                auto packed = PackedMatrix::pack(w.data(), shape.k, n, n, false, format, kernels);
                ASSERT_TRUE(packed);
                ASSERT_EQ(packed->precision(), format);
                std::vector<float> x(static_cast<std::size_t>(shape.m * n), -7.0f), y(x.size(), -9.0f);
                packedGemm(shape.m, rows.data(), shape.k, false, *packed, x.data(), n, false);
                packedGemm(shape.m, columns.data(), shape.m, true, *packed, y.data(), n, false);
                EXPECT_EQ(x, y);
            }
}

// A NaN or an infinity in a row of A, or in a column of the weight, leaves that row's or column's
// results non-finite in every format, as single precision does: quantised to codes instead, they
// came out as finite numbers of no meaning. The bad values sit in each part of a row the
// quantisers go through (the first vector, one after a NaN-free run, the last whole vector, the
// tail past the vectors), and every result that meets none of them keeps its bits.
TEST(ReducedProductTest, NonFiniteValuesGiveNonFiniteResultsInEveryFormat) {
    if (!PackedMatrix::available()) GTEST_SKIP() << "no AVX2 or AVX-512 on this processor";
    std::vector<Form> forms = {{PackedMatrix::Kernels::widest, Precision::float32, true, "float32"}};
    if (PackedMatrix::bfloat16Available())
        forms.push_back({PackedMatrix::Kernels::avx512, Precision::bfloat16, true, "bfloat16"});
    for (const Form& form : byteForms()) forms.push_back(form);
    const VexProductsRestored restore;

    const std::int64_t m = 9, n = 40, k = 37;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Bad {
        std::int64_t index, at;  // a row of A and its value, or a column of B and its value
        float value;
    };
    const Bad badRows[] = {{1, 0, nan}, {3, 20, inf}, {4, 36, -inf}, {6, 8, nan}, {7, 31, nan}};
    const Bad badColumns[] = {{5, 3, nan}, {33, 36, -inf}};
    const auto clean = randomValues(static_cast<std::size_t>(m * k), 5);
    const auto w = randomValues(static_cast<std::size_t>(k * n), 6);
    auto a = clean;
    for (const Bad& b : badRows) a[static_cast<std::size_t>(b.index * k + b.at)] = b.value;
    auto badW = w;
    for (const Bad& b : badColumns) badW[static_cast<std::size_t>(b.at * n + b.index)] = b.value;
    auto rowIsBad = [&](std::int64_t i) {
        return std::any_of(std::begin(badRows), std::end(badRows),
                           [&](const Bad& b) { return b.index == i; });
    };
    auto columnIsBad = [&](std::int64_t j) {
        return std::any_of(std::begin(badColumns), std::end(badColumns),
                           [&](const Bad& b) { return b.index == j; });
    };
    auto downColumns = [&](const std::vector<float>& rows) {
        std::vector<float> columns(rows.size());
        for (std::int64_t i = 0; i < m; ++i)
            for (std::int64_t kk = 0; kk < k; ++kk)
                columns[static_cast<std::size_t>(kk * m + i)] = rows[static_cast<std::size_t>(i * k + kk)];
        return columns;
    };
    const auto cleanColumns = downColumns(clean), columns = downColumns(a);

    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        PackedMatrix::useVexByteProducts(form.vex);
        auto goodPacked = PackedMatrix::pack(w.data(), k, n, n, false, form.format, form.kernels);
        auto badPacked = PackedMatrix::pack(badW.data(), k, n, n, false, form.format, form.kernels);
        ASSERT_TRUE(goodPacked && badPacked);
        ASSERT_EQ(badPacked->precision(), form.format);
        for (const bool transposeA : {false, true}) {
            SCOPED_TRACE(transposeA ? "A down its columns" : "A in rows");
            std::vector<float> want(static_cast<std::size_t>(m * n)), got(want.size(), -7.0f);
            packedGemm(m, transposeA ? cleanColumns.data() : clean.data(), transposeA ? m : k, transposeA,
                       *goodPacked, want.data(), n, false);
            packedGemm(m, transposeA ? columns.data() : a.data(), transposeA ? m : k, transposeA, *badPacked,
                       got.data(), n, false);
            std::int64_t wrong = 0;
            for (std::int64_t i = 0; i < m; ++i)
                for (std::int64_t j = 0; j < n; ++j) {
                    const float v = got[static_cast<std::size_t>(i * n + j)];
                    const bool bad = rowIsBad(i) || columnIsBad(j);
                    const bool right =
                        bad ? !std::isfinite(v) : v == want[static_cast<std::size_t>(i * n + j)];
                    if (!right && wrong++ < 3)
                        ADD_FAILURE() << "row " << i << " column " << j << ": " << v
                                      << (bad ? ", where non-finite was due" : "");
                }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// An 8-bit product's 32-bit sums hold every inner dimension it takes: rows and columns all at their
// extreme codes reach 127 * 127 * k, which at the longest k allowed still fits; a longer weight packs
// in single precision, where it wrapped round before.
TEST(ReducedProductTest, ByteProductsTakeOnlyInnerSizesTheirSumsHold) {
    if (!PackedMatrix::int8Available(PackedMatrix::Kernels::avx2)) GTEST_SKIP() << "no AVX2 here";
    const VexProductsRestored restore;
    const std::int64_t n = 3, m = 2;
    for (const std::int64_t k : {PackedMatrix::kLongestByteInner, std::int64_t{140000}}) {
        // Row 0 all +1, row 1 all -1; column 0 all +1, column 1 all -1, column 2 alternating.
        std::vector<float> a(static_cast<std::size_t>(m * k)), w(static_cast<std::size_t>(k * n));
        for (std::int64_t kk = 0; kk < k; ++kk) {
            a[static_cast<std::size_t>(kk)] = 1.0f;
            a[static_cast<std::size_t>(k + kk)] = -1.0f;
            w[static_cast<std::size_t>(kk * n)] = 1.0f;
            w[static_cast<std::size_t>(kk * n + 1)] = -1.0f;
            w[static_cast<std::size_t>(kk * n + 2)] = kk % 2 ? -1.0f : 1.0f;
        }
        const float kf = static_cast<float>(k);
        const float want[] = {kf, -kf, 0.0f, -kf, kf, 0.0f};
        for (const Form& form : byteForms()) {
            SCOPED_TRACE(std::to_string(k) + " " + form.name);
            PackedMatrix::useVexByteProducts(form.vex);
            auto packed = PackedMatrix::pack(w.data(), k, n, n, false, Precision::int8, form.kernels);
            ASSERT_TRUE(packed);
            const bool bytes = k <= PackedMatrix::kLongestByteInner;
            EXPECT_EQ(packed->precision(), bytes ? Precision::int8 : Precision::float32);
            const std::vector<std::int8_t> codes(static_cast<std::size_t>(k * n), 127);
            const std::vector<float> scales(static_cast<std::size_t>(n), 1.0f);
            EXPECT_EQ(
                PackedMatrix::packBytes(codes.data(), scales.data(), k, n, n, false, form.kernels) != nullptr,
                bytes);
            std::vector<float> got(static_cast<std::size_t>(m * n));
            packedGemm(m, a.data(), k, false, *packed, got.data(), n, false);
            for (std::size_t e = 0; e < got.size(); ++e)
                EXPECT_NEAR(got[e], want[e], 1e-5 * kf) << "result " << e;
        }
    }
}

// Where bfloat16 or 8-bit products do not run (bfloat16 with the AVX2 kernels or without
// AVX512_BF16, 8-bit products without AVX2), asking for them packs single precision, whose products are
// those of a single-precision packing to the bit.
TEST(ReducedProductTest, EveryKernelFamilyHereRunsReducedFormatsOrFallsBackToSinglePrecision) {
    if (!PackedMatrix::available()) GTEST_SKIP() << "no AVX2 or AVX-512 on this processor";
    const std::int64_t m = 29, n = 70, k = 130;
    const auto a = randomValues(static_cast<std::size_t>(m * k), 3);
    const auto w = randomValues(static_cast<std::size_t>(k * n), 4);
    for (const auto kernels : {PackedMatrix::Kernels::widest, PackedMatrix::Kernels::avx512, PackedMatrix::Kernels::avx2})
    for (const auto format : {Precision::bfloat16, Precision::int8}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(kernels)) + (format == Precision::int8 ? " int8" : " bf16"));
        auto reduced = PackedMatrix::pack(w.data(), k, n, n, false, format, kernels);
        auto single = PackedMatrix::pack(w.data(), k, n, n, false, Precision::float32, kernels);
        ASSERT_TRUE(reduced && single);
        const bool runs = format == Precision::int8
                              ? PackedMatrix::int8Available(kernels)
                              : PackedMatrix::bfloat16Available() && kernels != PackedMatrix::Kernels::avx2;
        EXPECT_EQ(reduced->precision(), runs ? format : Precision::float32);
        if (!runs) {
            EXPECT_EQ(reduced->bytes(), single->bytes());
        }
        std::vector<float> x(static_cast<std::size_t>(m * n)), y(x.size());
        packedGemm(m, a.data(), k, false, *reduced, x.data(), n, false);
        packedGemm(m, a.data(), k, false, *single, y.data(), n, false);
        if (!runs) {
            EXPECT_EQ(x, y);
            continue;
        }
        EXPECT_NE(x, y);
        const Agreement agreement = compare(std::vector<double>(x.begin(), x.end()), std::vector<double>(y.begin(), y.end()));
        EXPECT_GE(agreement.cosine, 0.9995);
        EXPECT_LE(agreement.relativeL2, 1e-2);
    }
}

// A's rows normalised on their way in (a layer norm merged into the product) give the norm's rows
// multiplied, to the bit: bfloat16 and 8-bit products normalise each band as they prepare it (rows
// spread over bands and threads, rows lda apart; a transposed A's rows gathered first), other
// formats normalise A whole first; with and without rounding to half precision, under an epilogue.
TEST(ReducedProductTest, NormalisedRowsGiveTheNormThenTheProductToTheBit) {
    if (!PackedMatrix::available()) GTEST_SKIP() << "no AVX2 or AVX-512 on this processor";
    struct Shape {
        std::int64_t m, k, n, lda;
        bool transposeA, roundToHalf;
    };
    const Shape shapes[] = {
        {1, 7, 40, 7, false, false},
        {37, 301, 33, 310, false, true},
        {188, 512, 96, 512, false, false},
        {30, 64, 70, 30, true, true},
    };
    unsigned seed = 151;
    for (const auto format : {Precision::int8, Precision::bfloat16, Precision::float32, Precision::float16})
        for (const auto& s : shapes) {
            SCOPED_TRACE(std::to_string(static_cast<int>(format)) + " " + std::to_string(s.m) + "x" +
                         std::to_string(s.k) + "x" + std::to_string(s.n) + (s.transposeA ? " tA" : "") +
                         (s.roundToHalf ? " half" : ""));
            const auto a = randomValues(static_cast<std::size_t>((s.transposeA ? s.k : s.m) * s.lda), seed++);
            const auto w = randomValues(static_cast<std::size_t>(s.k * s.n), seed++);
            const auto bias = randomValues(static_cast<std::size_t>(s.n), seed++);
            auto packed = PackedMatrix::pack(w.data(), s.k, s.n, s.n, false, format);
            ASSERT_TRUE(packed);
            RowNormalisation norm;
            norm.epsilon = 1e-3f;
            norm.roundToHalf = s.roundToHalf;
            std::vector<float> rows(static_cast<std::size_t>(s.m * s.k)), normalised(rows.size());
            for (std::int64_t i = 0; i < s.m; ++i)
                for (std::int64_t kk = 0; kk < s.k; ++kk)
                    rows[static_cast<std::size_t>(i * s.k + kk)] =
                        a[static_cast<std::size_t>(s.transposeA ? kk * s.lda + i : i * s.lda + kk)];
            layerNormRows(rows.data(), normalised.data(), static_cast<std::size_t>(s.m),
                          static_cast<std::size_t>(s.k), nullptr, nullptr, norm.epsilon, norm.roundToHalf);
            GemmEpilogue e;
            e.columnBias = bias.data();
            e.activation = Activation::relu;
            std::vector<float> expected(static_cast<std::size_t>(s.m * s.n), -7.0f),
                got(expected.size(), -9.0f);
            packedGemm(s.m, normalised.data(), s.k, false, *packed, expected.data(), s.n, false, e);
            e.normaliseRows = &norm;
            packedGemm(s.m, a.data(), s.lda, s.transposeA, *packed, got.data(), s.n, false, e);
            EXPECT_EQ(got, expected);
        }
}

// The 8-bit format's result, computed plainly: A's rows and B's columns quantised as the packing and
// the products quantise them (a row scaled by the reciprocal of its scale, a column divided by its
// own), the exact integer sums scaled by the column's scale, then the row's, in single precision, and
// the epilogue's bias and ReLU added in single precision.
std::vector<float> byteProductOf(const Case& c, const std::vector<float>& a, const std::vector<float>& w,
                                 const std::vector<float>& bias) {
    auto scaleOf = [](float largest) {
        return largest > 1e-30f && std::isfinite(largest) ? largest / 127.0f : 1.0f;
    };
    std::vector<int> rowCodes(static_cast<std::size_t>(c.m * c.k)),
        columnCodes(static_cast<std::size_t>(c.k * c.n));
    std::vector<float> rowScale(static_cast<std::size_t>(c.m)), columnScale(static_cast<std::size_t>(c.n));
    for (std::int64_t i = 0; i < c.m; ++i) {
        auto x = [&](std::int64_t kk) {
            return c.transposeA ? a[static_cast<std::size_t>(kk * c.m + i)]
                                : a[static_cast<std::size_t>(i * c.k + kk)];
        };
        float largest = 0.0f;
        for (std::int64_t kk = 0; kk < c.k; ++kk) largest = std::max(largest, std::fabs(x(kk)));
        rowScale[static_cast<std::size_t>(i)] = scaleOf(largest);
        const float inverse = 1.0f / scaleOf(largest);
        for (std::int64_t kk = 0; kk < c.k; ++kk)
            rowCodes[static_cast<std::size_t>(i * c.k + kk)] =
                static_cast<int>(std::clamp(std::nearbyint(x(kk) * inverse), -127.0f, 127.0f));
    }
    for (std::int64_t j = 0; j < c.n; ++j) {
        auto b = [&](std::int64_t kk) {
            return c.sourceTransposed ? w[static_cast<std::size_t>(j * c.k + kk)]
                                      : w[static_cast<std::size_t>(kk * c.n + j)];
        };
        float largest = 0.0f;
        for (std::int64_t kk = 0; kk < c.k; ++kk) largest = std::max(largest, std::fabs(b(kk)));
        const float scale = scaleOf(largest);
        columnScale[static_cast<std::size_t>(j)] = scale;
        for (std::int64_t kk = 0; kk < c.k; ++kk)
            columnCodes[static_cast<std::size_t>(kk * c.n + j)] =
                static_cast<int>(std::clamp(std::nearbyint(b(kk) / scale), -127.0f, 127.0f));
    }
    std::vector<float> out(static_cast<std::size_t>(c.m * c.n));
    for (std::int64_t i = 0; i < c.m; ++i)
        for (std::int64_t j = 0; j < c.n; ++j) {
            std::int32_t sum = 0;
            for (std::int64_t kk = 0; kk < c.k; ++kk)
                sum += rowCodes[static_cast<std::size_t>(i * c.k + kk)] *
                       columnCodes[static_cast<std::size_t>(kk * c.n + j)];
            float v = static_cast<float>(sum) * columnScale[static_cast<std::size_t>(j)];
            v = v * rowScale[static_cast<std::size_t>(i)];
            if (c.epilogue) v = std::max(v + bias[static_cast<std::size_t>(j)], 0.0f);
            out[static_cast<std::size_t>(i * c.n + j)] = v;
        }
    return out;
}

// Every form of 8-bit products here (AVX512_VNNI on the AVX-512 panels; AVX-VNNI and AVX2's byte
// multiplies on the AVX2 ones) gives the format's result to the bit, whatever the split of rows into
// panels (twelve rows and 32 columns against six and 16), the inner size's padding to whole quads, or
// the transpositions: the forms sum the same integers and scale them alike. Codes at +-127 in both
// operands are where AVX2's 16-bit pair sums would overflow if formed from the offset row codes.
TEST(ReducedProductTest, EveryFormOfByteProductsGivesTheFormatsResultToTheBit) {
    if (!PackedMatrix::int8Available(PackedMatrix::Kernels::avx2)) GTEST_SKIP() << "no AVX2 here";
    const std::vector<Form> forms = byteForms();
    const VexProductsRestored restore;

    std::vector<Case> cases(std::begin(kCases), std::end(kCases));
    cases.push_back({7, 19, 64, false, false, false, true});  // the extremes, below
    unsigned seed = 71;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k) +
                     (c.transposeA ? " tA" : "") + (c.transposeC ? " tC" : ""));
        auto a = randomValues(static_cast<std::size_t>(c.m * c.k), seed++);
        auto w = randomValues(static_cast<std::size_t>(c.k * c.n), seed++);
        const auto bias = randomValues(static_cast<std::size_t>(c.n), seed++);
        if (c.k == 64) {
            // Every row and column at its extreme codes of one sign or the other, so that pairs of
            // products reach 2 * 127 * 127 (and, from offset row codes, 2 * 255 * 127).
            for (std::int64_t i = 0; i < c.m; ++i)
                for (std::int64_t kk = 0; kk < c.k; ++kk)
                    a[static_cast<std::size_t>(i * c.k + kk)] = (i + kk / 2) % 2 ? -1.0f : 1.0f;
            for (std::int64_t kk = 0; kk < c.k; ++kk)
                for (std::int64_t j = 0; j < c.n; ++j)
                    w[static_cast<std::size_t>(kk * c.n + j)] = (j + kk / 2) % 3 ? -2.5f : 2.5f;
        }
        const auto expected = byteProductOf(c, a, w, bias);
        const std::int64_t ld = c.sourceTransposed ? c.k : c.n;
        for (const Form& form : forms) {
            SCOPED_TRACE(form.name);
            PackedMatrix::useVexByteProducts(form.vex);
            auto packed =
                PackedMatrix::pack(w.data(), c.k, c.n, ld, c.sourceTransposed, Precision::int8, form.kernels);
            ASSERT_TRUE(packed);
            ASSERT_EQ(packed->precision(), Precision::int8);
            ASSERT_EQ(packed->panelWidth(), form.kernels == PackedMatrix::Kernels::avx512 ? 32 : 16);
            GemmEpilogue e;
            if (c.epilogue) {
                e.columnBias = bias.data();
                e.activation = Activation::relu;
            }
            const std::int64_t ldc = c.transposeC ? c.m : c.n;
            std::vector<float> out(static_cast<std::size_t>(c.m * c.n), -7.0f);
            packedGemm(c.m, a.data(), c.transposeA ? c.m : c.k, c.transposeA, *packed, out.data(), ldc,
                       c.transposeC, e);
            std::int64_t wrong = 0;
            for (std::int64_t i = 0; i < c.m; ++i)
                for (std::int64_t j = 0; j < c.n; ++j) {
                    const float got = out[static_cast<std::size_t>(c.transposeC ? j * ldc + i : i * ldc + j)];
                    if (got != expected[static_cast<std::size_t>(i * c.n + j)] && wrong++ < 3)
                        ADD_FAILURE() << "row " << i << " column " << j << ": " << got << " against "
                                      << expected[static_cast<std::size_t>(i * c.n + j)];
                }
            EXPECT_EQ(wrong, 0);
        }
    }
}

}  // namespace
}  // namespace platform::accelerate
