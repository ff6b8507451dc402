// Reduced-precision products: models whose compute units allow it run their large products in
// bfloat16 or 8-bit integers within the accuracy bound of single precision; cpuOnly models keep single precision to the
// bit; the compute plan tells which format each product runs in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/accelerate/Bfloat16.h"
#include "platform/accelerate/PackedGemm.h"
#include "platform/coreml/MLComputePlan.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/mil/CompressedWeights.h"
#include "platform/coreml/mil/PackedWeights.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ConformerBlock.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml {
namespace {

using accelerate::PackedMatrix;
using Precision = PackedMatrix::Precision;
using testing::makeArray;
using testing::ProgramRunner;

// Sets the process-wide choice for the plans a test builds, and puts the default back.
class ReducedProducts {
public:
    explicit ReducedProducts(mil::ReducedProducts mode) : previous_(mil::reducedProducts()) {
        mil::setReducedProducts(mode);
    }
    ~ReducedProducts() { mil::setReducedProducts(previous_); }

private:
    mil::ReducedProducts previous_;
};

std::vector<float> runBlock(const std::filesystem::path& bundle, MLComputeUnits units,
                            const testing::ConformerBlockShape& shape, const std::vector<float>& x,
                            const std::vector<float>& pos) {
    MLModelConfiguration configuration;
    configuration.computeUnits = units;
    auto model = MLModel::load(bundle, configuration);
    const std::int64_t T = shape.frames, D = shape.width;
    std::map<std::string, MLFeatureValue> inputs{{"x", MLFeatureValue(makeArray({1, T, D}, x))}};
    if (!shape.positionsInside) inputs.emplace("pos_emb", MLFeatureValue(makeArray({1, 2 * T - 1, D}, pos)));
    auto out = model->prediction(MLDictionaryFeatureProvider(inputs));
    return ProgramRunner::values(*out, "y");
}

// The formats the compute plan reports for the bundle's products.
std::vector<Precision> reportedFormats(const std::filesystem::path& bundle, MLComputeUnits units) {
    MLModelConfiguration configuration;
    configuration.computeUnits = units;
    const auto plan = MLComputePlan::load(bundle, configuration);
    std::vector<Precision> formats;
    for (const auto& op : plan->program()->functions.at("main").block.operations) {
        if (const auto format = plan->productPrecision(op)) formats.push_back(*format);
    }
    return formats;
}

// With the position table as an input and as a constant of the block (its projection then made at
// load, and the attention taking it as a constant operand).
TEST(ReducedPrecisionTest, AConformerBlockKeepsToTheBoundAndCpuOnlyToTheBit) {
    std::size_t productsWithPositionInput = 0;
    for (const bool inside : {false, true}) {
        SCOPED_TRACE(inside ? "positions inside" : "positions as input");
        testing::ConformerBlockShape shape{128, 4, 256, 9, 40, false};
        shape.positionsInside = inside;
        testing::TemporaryDirectory tmp;
        testing::BundleWriter bundle(tmp.path() / "Block.mlmodelc");
        testing::writeConformerBlock(bundle, shape, 5);
        bundle.write();
        const auto x = testing::randomValues(static_cast<std::size_t>(shape.frames * shape.width), 21);
        const auto pos =
            testing::randomValues(static_cast<std::size_t>((2 * shape.frames - 1) * shape.width), 22);

        std::vector<float> single;
        {
            ReducedProducts none(mil::ReducedProducts::none);
            single = runBlock(bundle.path(), MLComputeUnits::all, shape, x, pos);
            for (const auto format : reportedFormats(bundle.path(), MLComputeUnits::all))
                EXPECT_NE(format, Precision::bfloat16);
        }
        for (const auto mode : {mil::ReducedProducts::bfloat16, mil::ReducedProducts::int8}) {
            const bool bytes = mode == mil::ReducedProducts::int8;
            SCOPED_TRACE(bytes ? "int8" : "bfloat16");
            const Precision format = bytes ? Precision::int8 : Precision::bfloat16;
            const bool available = bytes ? PackedMatrix::int8Available() : PackedMatrix::bfloat16Available();
            ReducedProducts forced(mode);
            EXPECT_EQ(runBlock(bundle.path(), MLComputeUnits::cpuOnly, shape, x, pos), single);
            const auto cpuOnlyFormats = reportedFormats(bundle.path(), MLComputeUnits::cpuOnly);
            // Without packed kernels (plain code) no product has a packed weight to report.
            EXPECT_EQ(cpuOnlyFormats.empty(), !PackedMatrix::available());
            for (const auto f : cpuOnlyFormats)
                EXPECT_TRUE(f == Precision::float32 || f == Precision::float16);
            // A constant table's projection is no product left to run.
            if (!inside) {
                productsWithPositionInput = cpuOnlyFormats.size();
            } else if (PackedMatrix::available()) {
                EXPECT_EQ(cpuOnlyFormats.size() + 1, productsWithPositionInput);
            }

            for (const auto units :
                 {MLComputeUnits::all, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndNeuralEngine}) {
                SCOPED_TRACE(computeUnitsName(units));
                const auto formats = reportedFormats(bundle.path(), units);
                ASSERT_EQ(formats.size(), cpuOnlyFormats.size());
                const auto reduced = runBlock(bundle.path(), units, shape, x, pos);
                if (!available) {
                    // Without the processor's reduced products every product falls back to single precision.
                    EXPECT_EQ(formats, cpuOnlyFormats);
                    EXPECT_EQ(reduced, single);
                    continue;
                }
                for (const auto f : formats) EXPECT_EQ(f, format);
                EXPECT_NE(reduced, single);
                const auto agreement =
                    mil::agreement(reduced.data(), single.data(), static_cast<std::int64_t>(single.size()));
                EXPECT_GE(agreement.cosine, 0.9995);
                EXPECT_LE(agreement.relativeL2, 1e-2);
            }
        }
    }
}

// Products of two computed operands (attention scores and contexts) take bfloat16 where the model
// allows reduced precision and the processor has bfloat16 products: large ones when chosen
// automatically, all when forced; never for cpuOnly models or with reduced products off.
TEST(ReducedPrecisionTest, ProductsOfComputedOperandsTakeBfloat16OnlyWhereAllowed) {
    struct Case {
        const char* name;
        mil::ReducedProducts mode;
        MLComputeUnits units;
        std::int64_t size;  // rows, columns and inner size of each of the two batches
        bool bfloat16;
    };
    const Case cases[] = {
        {"automatic, large", mil::ReducedProducts::automatic, MLComputeUnits::all, 64, true},
        {"automatic, small", mil::ReducedProducts::automatic, MLComputeUnits::all, 12, false},
        {"forced, small", mil::ReducedProducts::bfloat16, MLComputeUnits::cpuAndGPU, 12, true},
        {"forced 8-bit, large", mil::ReducedProducts::int8, MLComputeUnits::all, 64, true},
        {"none, large", mil::ReducedProducts::none, MLComputeUnits::all, 64, false},
        {"cpuOnly, large", mil::ReducedProducts::automatic, MLComputeUnits::cpuOnly, 64, false},
    };
    testing::TemporaryDirectory tmp;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReducedProducts mode(c.mode);
        const std::int64_t s = c.size;
        const auto x = testing::randomValues(static_cast<std::size_t>(2 * s * s), 40);
        const auto y = testing::randomValues(static_cast<std::size_t>(2 * s * s), 41);
        const std::string type = "tensor<fp32, [2, " + std::to_string(s) + ", " + std::to_string(s) + "]>";
        testing::BundleWriter bundle(tmp.path() / ("Product" + std::to_string(index++) + ".mlmodelc"));
        bundle.program("program(1.3)\n{\n    func main<ios18>(" + type + " x, " + type + " y) {\n        " +
                       type +
                       " z = matmul(x = x, y = y, transpose_x = bool(false), transpose_y = "
                       "bool(true))[name = string(\"z\")];\n    } -> (z);\n}\n");
        bundle.write();
        MLModelConfiguration configuration;
        configuration.computeUnits = c.units;
        auto model = MLModel::load(bundle.path(), configuration);
        const auto z = ProgramRunner::values(
            *model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(makeArray({2, s, s}, x))},
                                                            {"y", MLFeatureValue(makeArray({2, s, s}, y))}})),
            "z");
        const bool bfloat16 = c.bfloat16 && PackedMatrix::bfloat16Available();
        auto rounded = [&](float v) {
            if (bfloat16) v = accelerate::bfloat16BitsToFloat(accelerate::floatToBfloat16Bits(v));
            return static_cast<double>(v);
        };
        ASSERT_EQ(z.size(), static_cast<std::size_t>(2 * s * s));
        double farthest = 0;  // from the product of the operands as given
        for (std::int64_t b = 0; b < 2; ++b) {
            for (std::int64_t i = 0; i < s; ++i) {
                for (std::int64_t j = 0; j < s; ++j) {
                    double want = 0, exact = 0;
                    for (std::int64_t kk = 0; kk < s; ++kk) {
                        const float u = x[static_cast<std::size_t>((b * s + i) * s + kk)];
                        const float v = y[static_cast<std::size_t>((b * s + j) * s + kk)];
                        want += rounded(u) * rounded(v);
                        exact += double{u} * v;
                    }
                    const float got = z[static_cast<std::size_t>((b * s + i) * s + j)];
                    ASSERT_NEAR(got, want, 2e-5 * std::sqrt(static_cast<double>(s)))
                        << b << ", " << i << ", " << j;
                    farthest = std::max(farthest, std::fabs(got - exact));
                }
            }
        }
        // Rounded operands move some results well past single-precision rounding.
        if (bfloat16) {
            EXPECT_GT(farthest, 1e-3);
        }
    }
}

// Small products stay in single precision unless forced; large ones take bfloat16 when the weight
// passes the accuracy rule.
TEST(ReducedPrecisionTest, TheRuleTakesLargeProductsWhoseWeightsKeepTheirAccuracy) {
    if (!PackedMatrix::bfloat16Available()) GTEST_SKIP() << "no AVX512_BF16 products here";
    ReducedProducts automatic(mil::ReducedProducts::automatic);
    const std::int64_t k = 512, n = 512;
    ASSERT_GE(k * n, mil::kSmallestReducedWeight);
    mil::Tensor weight;
    weight.dtype = mil::DType::fp32;
    const std::vector<std::int64_t> dims = {n, k};
    weight.shape = mil::Shape::of(dims);
    std::vector<float> values = testing::randomValues(static_cast<std::size_t>(k * n), 3);
    weight.data = values.data();
    auto packed = mil::packedWeight("", weight, k, n, true, true);
    ASSERT_TRUE(packed);
    // The narrowest format that keeps the rule: bfloat16 at least (8-bit codes of values spread evenly
    // lose about 6e-3 of the probe's products, over the rule).
    EXPECT_TRUE(packed->precision() == Precision::bfloat16 || packed->precision() == Precision::int8);
    EXPECT_TRUE(mil::keepsAccuracy(*packed, weight, k, n, true));
    EXPECT_NE(mil::packedWeight("", weight, k, n, true, false)->precision(), Precision::bfloat16);

    // Columns of alternating +-(1 + a little): over activations with a common offset the large terms
    // cancel, and what is left lives in the bits bfloat16 drops.
    for (std::int64_t j = 0; j < n; ++j) {
        for (std::int64_t kk = 0; kk < k; ++kk) {
            const float little = static_cast<float>((j * 7 + kk * 13) % 64) / 4096.0f;
            values[static_cast<std::size_t>(j * k + kk)] = (kk % 2 == 0 ? 1.0f : -1.0f) * (1.0f + little);
        }
    }
    packed = mil::packedWeight("", weight, k, n, true, true);
    ASSERT_TRUE(packed);
    EXPECT_NE(packed->precision(), Precision::bfloat16);
    {
        ReducedProducts forced(mil::ReducedProducts::bfloat16);
        EXPECT_EQ(mil::packedWeight("", weight, k, n, true, true)->precision(), Precision::bfloat16);
    }
    if (PackedMatrix::int8Available()) {
        ReducedProducts forced(mil::ReducedProducts::int8);
        const auto bytes = mil::packedWeight("", weight, k, n, true, true);
        EXPECT_EQ(bytes->precision(), Precision::int8);
        EXPECT_FALSE(mil::keepsAccuracy(*bytes, weight, k, n, true));
    }

    // A small weight stays in single precision.
    const std::vector<std::int64_t> small = {64, 64};
    weight.shape = mil::Shape::of(small);
    EXPECT_NE(mil::packedWeight("", weight, 64, 64, true, true)->precision(), Precision::bfloat16);
}

// The estimate that lets automatic selection skip 8-bit packings only skips what the probe would
// refuse: weights spread evenly or with a bell's tails are refused by both (in either layout), while
// one of values of a single magnitude, whose quantisation adds the least, is left to the probe.
TEST(ReducedPrecisionTest, EightBitPackingsAreSkippedOnlyWhereTheProbeWouldRefuseThem) {
    const std::int64_t k = 512, n = 512;
    struct Case {
        const char* name;
        bool expected;
    };
    const Case cases[] = {{"even", false}, {"bell", false}, {"one magnitude", true}};
    for (const auto& c : cases) {
        for (const bool rows : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (rows ? " [n, k]" : " [k, n]"));
            std::vector<float> values = testing::randomValues(static_cast<std::size_t>(k * n), 7);
            if (std::string(c.name) == "bell") {
                const auto more = testing::randomValues(values.size(), 8);
                const auto still = testing::randomValues(values.size(), 9);
                for (std::size_t i = 0; i < values.size(); ++i) values[i] += more[i] + still[i];
            } else if (std::string(c.name) == "one magnitude") {
                for (auto& v : values) v = v < 0 ? -0.25f : 0.25f;
            }
            mil::Tensor weight;
            weight.dtype = mil::DType::fp32;
            const std::vector<std::int64_t> dims =
                rows ? std::vector<std::int64_t>{n, k} : std::vector<std::int64_t>{k, n};
            weight.shape = mil::Shape::of(dims);
            weight.data = values.data();
            const bool may = mil::byteProductsMayKeepAccuracy(weight, k, n, rows);
            EXPECT_EQ(may, c.expected);
            if (!may && PackedMatrix::int8Available()) {
                const auto bytes =
                    PackedMatrix::pack(values.data(), k, n, rows ? k : n, rows, Precision::int8);
                ASSERT_EQ(bytes->precision(), Precision::int8);
                EXPECT_FALSE(mil::keepsAccuracy(*bytes, weight, k, n, rows));
            }
        }
    }
}

// A model whose large weights are stored compressed (8-bit codes, palettes) and kept so. cpuOnly
// multiplies the codes exactly. Forced, every product runs in 8-bit integers, within the bound of the
// exact path. Automatically, a product runs in 8-bit integers only where its probe keeps the rule
// against the codes' exact product, and then gives the forced results to the bit; otherwise it keeps
// the codes and the exact results to the bit. Weights whose 8-bit products lose far more than the
// rule allows (terms that cancel over activations with a common offset, palettes of any values
// quantised again) are refused.
//
// Activations quantised per row to 8 bits alone lose about 1 / (2 * 127) of a product over evenly
// spread values (the probe's centred rows), close to the rule, so whether weights stored exactly in
// 8 bits pass depends on the weight's width and values: the test takes either answer for those.
TEST(ReducedPrecisionTest, CompressedWeightsGoIntoEightBitProductsWhereTheirRuleHolds) {
    if (!PackedMatrix::int8Available()) GTEST_SKIP() << "no 8-bit products on this processor";
    struct Threshold {
        Threshold() : previous(mil::compressedWeightThreshold()) { mil::setCompressedWeightThreshold(0); }
        ~Threshold() { mil::setCompressedWeightThreshold(previous); }
        std::uint64_t previous;
    } keepCompressed;
    const std::int64_t out = 512, in = 512, rows = 8;
    ASSERT_GE(out * in, mil::kSmallestReducedWeight);
    const auto count = static_cast<std::size_t>(out * in);
    // Codes and indices of no pattern the products could line up with.
    auto mix = [](std::uint32_t v) {
        v ^= v >> 16;
        v *= 0x7feb352du;
        v ^= v >> 15;
        v *= 0x846ca68bu;
        return v ^ (v >> 16);
    };
    std::vector<std::int32_t> codes(count), cancelling(count), idx(count);
    for (std::size_t e = 0; e < count; ++e) {
        const std::size_t j = e / static_cast<std::size_t>(in), kk = e % static_cast<std::size_t>(in);
        codes[e] = static_cast<std::int32_t>(mix(static_cast<std::uint32_t>(e)) % 255) - 127;
        // Alternating signs: over activations with a common offset the terms cancel, and what is left
        // is not much more than what quantising the activations loses.
        cancelling[e] = (kk % 2 == 0 ? 1 : -1) * static_cast<std::int32_t>(100 + (j * 7 + kk * 13) % 20);
        idx[e] = static_cast<std::int32_t>(mix(static_cast<std::uint32_t>(e) + 0x9E3779B9u) % 16);
    }
    // Eight palettes each: on grids of power-of-two steps, near grids (steps half precision rounds),
    // and of any values.
    std::vector<float> grids(8 * 16), nearGrids(grids.size());
    for (int g = 0; g < 8; ++g) {
        for (int i = 0; i < 16; ++i) {
            grids[static_cast<std::size_t>(g * 16 + i)] = std::ldexp(static_cast<float>(i - 8), -4 - g % 4);
            nearGrids[static_cast<std::size_t>(g * 16 + i)] =
                static_cast<float>(i - 8) * 0.0123f * (1.0f + static_cast<float>(g) / 8.0f);
        }
    }
    testing::TemporaryDirectory tmp;
    testing::BundleWriter bundle(tmp.path() / "Compressed.mlmodelc");
    bundle.weight("codes", codes, {out, in}, testing::BundleWriter::WeightType::int8);
    bundle.weight("cancelling", cancelling, {out, in}, testing::BundleWriter::WeightType::int8);
    bundle.weight("idx", idx, {out, in}, testing::BundleWriter::WeightType::uint4);
    bundle.weight("scale", testing::randomValues(static_cast<std::size_t>(out), 61, 0.001f, 0.02f), {out});
    bundle.weight("grids", grids, {8, 1, 16, 1});
    bundle.weight("nearGrids", nearGrids, {8, 1, 16, 1});
    bundle.weight("anyValues", testing::randomValues(grids.size(), 62), {8, 1, 16, 1});
    struct Case {
        const char* output;
        std::string weight;  // the statement producing the output's weight `w_<output>`
        bool refused;        // automatic selection keeps the codes
    };
    const std::string shape = "tensor<fp16, [512, 512]> ";
    const Case cases[] = {
        {"codes",
         shape +
             "w_codes = constexpr_affine_dequantize(quantized_data = codes, zero_point = int8(0), scale = "
             "scale, axis = int32(0))[name = string(\"w_codes\")];",
         false},
        {"grids",
         shape + "w_grids = constexpr_lut_to_dense(indices = idx, lut = grids)[name = string(\"w_grids\")];",
         false},
        {"nearGrids",
         shape + "w_nearGrids = constexpr_lut_to_dense(indices = idx, lut = nearGrids)[name = "
                 "string(\"w_nearGrids\")];",
         false},
        {"cancelling",
         shape +
             "w_cancelling = constexpr_affine_dequantize(quantized_data = cancelling, zero_point = int8(0), "
             "scale = fp32(0.01), axis = int32(0))[name = string(\"w_cancelling\")];",
         true},
        {"anyValues",
         shape + "w_anyValues = constexpr_lut_to_dense(indices = idx, lut = anyValues)[name = "
                 "string(\"w_anyValues\")];",
         true},
    };
    std::string body =
        "{{codes}}\n{{cancelling}}\n{{idx}}\n{{scale}}\n{{grids}}\n{{nearGrids}}\n{{anyValues}}\n";
    std::string outputs;
    for (const auto& c : cases) {
        const std::string name = c.output;
        body += c.weight + "\ntensor<fp32, [8, 512]> y_" + name + " = linear(x = x, weight = w_" + name +
                ")[name = string(\"y_" + name + "\")];\n";
        outputs += (outputs.empty() ? "y_" : ", y_") + name;
    }
    bundle.program("program(1.3)\n{\n    func main<ios18>(tensor<fp32, [8, 512]> x) {\n" + body +
                   "    } -> (" + outputs + ");\n}\n");
    bundle.write();

    const auto x = testing::randomValues(static_cast<std::size_t>(rows * in), 63);
    auto results = [&](MLComputeUnits units, mil::ReducedProducts mode) {
        ReducedProducts chosen(mode);
        MLModelConfiguration configuration;
        configuration.computeUnits = units;
        auto model = MLModel::load(bundle.path(), configuration);
        auto got =
            model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(makeArray({rows, in}, x))}}));
        const auto plan = MLComputePlan::load(bundle.path(), configuration);
        std::map<std::string, std::pair<std::vector<float>, std::optional<Precision>>> byOutput;
        for (const auto& op : plan->program()->functions.at("main").block.operations) {
            if (op.operatorName == "linear")
                byOutput[op.outputs.front()] = {ProgramRunner::values(*got, op.outputs.front()),
                                                plan->productPrecision(op)};
        }
        return byOutput;
    };
    const auto exact = results(MLComputeUnits::cpuOnly, mil::ReducedProducts::automatic);
    const auto forced = results(MLComputeUnits::all, mil::ReducedProducts::int8);
    const auto automatic = results(MLComputeUnits::all, mil::ReducedProducts::automatic);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const std::string y = "y_" + std::string(c.output);
        const auto& [want, exactFormat] = exact.at(y);
        EXPECT_EQ(exactFormat, Precision::codes);
        const auto& [bytes, forcedFormat] = forced.at(y);
        EXPECT_EQ(forcedFormat, Precision::int8);
        EXPECT_NE(bytes, want);
        const auto agreement =
            mil::agreement(bytes.data(), want.data(), static_cast<std::int64_t>(want.size()));
        EXPECT_GE(agreement.cosine, 0.9995);
        EXPECT_LE(agreement.relativeL2, 1e-2);
        const auto& [got, format] = automatic.at(y);
        ASSERT_TRUE(format == Precision::codes || format == Precision::int8);
        if (c.refused) {
            EXPECT_EQ(format, Precision::codes);
        }
        EXPECT_EQ(got, format == Precision::int8 ? bytes : want);
    }
}

}  // namespace
}  // namespace platform::coreml
