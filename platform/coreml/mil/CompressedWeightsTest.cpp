#include "platform/coreml/mil/CompressedWeights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/coreml/mil/FunctionPlan.h"
#include "platform/coreml/mil/PackedWeights.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::BundleWriter;

// Restores the threshold a test changed.
struct Threshold {
    explicit Threshold(std::uint64_t bytes) : previous(compressedWeightThreshold()) {
        setCompressedWeightThreshold(bytes);
    }
    ~Threshold() { setCompressedWeightThreshold(previous); }
    std::uint64_t previous;
};

std::vector<float> run(const FunctionPlan& plan, const std::shared_ptr<MLMultiArray>& x, int output = 0) {
    auto lease = plan.lease();
    plan.bindInput(lease->workspace(), 0, *x);
    plan.run(lease->workspace());
    const Tensor& out = plan.output(lease->workspace(), output);
    return std::vector<float>(out.f(), out.f() + out.count());
}

// The codes both product tables read (int8 codes both ways round as "q8"/"q8t", the same codes as
// uint8 "u8", 4-bit palette indices "idx") and the scales, offsets and palette they use; the random
// values come from seeds `seed` ... `seed + 5`.
void writeCodesAndScales(BundleWriter& bundle, const std::vector<std::int32_t>& q8,
                         const std::vector<std::int32_t>& idx, std::int64_t out, std::int64_t in,
                         unsigned seed) {
    bundle.weight("q8", q8, {out, in}, BundleWriter::WeightType::int8);
    bundle.weight("q8t", q8, {in, out}, BundleWriter::WeightType::int8);
    std::vector<std::int32_t> u8(q8.size());
    for (std::size_t e = 0; e < u8.size(); ++e) u8[e] = q8[e] + 128;
    bundle.weight("u8", u8, {out, in}, BundleWriter::WeightType::uint8);
    bundle.weight("idx", idx, {out, in}, BundleWriter::WeightType::uint4);
    bundle.weight("scale", ::testing::randomValues(static_cast<std::size_t>(out), seed, 0.001f, 0.02f),
                  {out});
    bundle.weight("scaleIn", ::testing::randomValues(static_cast<std::size_t>(in), seed + 1, 0.001f, 0.02f),
                  {in});
    bundle.weight("lut", ::testing::randomValues(4 * 16, seed + 2), {4, 1, 16, 1});
    bundle.weight("blockScale",
                  ::testing::randomValues(static_cast<std::size_t>(out * in / 16), seed + 3, 0.01f, 0.1f),
                  {out, in / 16});
    bundle.weight("columnScale", ::testing::randomValues(5 * 48, seed + 5, 0.01f, 0.1f), {5, 48});
    std::vector<std::int32_t> columnOffset(5 * 48);
    for (std::size_t e = 0; e < columnOffset.size(); ++e)
        columnOffset[e] = static_cast<std::int32_t>(e % 9) - 4;
    bundle.weight("columnOffset", columnOffset, {5, 48}, BundleWriter::WeightType::int8);
    std::vector<float> blockOffset(static_cast<std::size_t>(out * in / 16));
    for (std::size_t e = 0; e < blockOffset.size(); ++e)
        blockOffset[e] = 120.0f + 0.37f * static_cast<float>(e % 7);
    bundle.weight("blockOffset", blockOffset, {out, in / 16});
}

// The plans of a written bundle's parsed "main" with its weights kept compressed: exact (reduced precision
// not allowed), forced to 8-bit products, and choosing automatically; the mode found is restored.
struct ThreePlans {
    std::shared_ptr<const FunctionPlan> exact, forced, automatic;
};
ThreePlans exactForcedAndAutomatic(const Program& program, const BundleWriter& bundle) {
    Threshold small(0);
    const ReducedProducts previous = reducedProducts();
    auto build = [&](ReducedProducts mode, bool reduced) {
        setReducedProducts(mode);
        auto plan = FunctionPlan::build(*program.function("main"), bundle.path(), 0, 0, reduced);
        setReducedProducts(previous);
        return plan;
    };
    ThreePlans plans;
    plans.exact = build(ReducedProducts::int8, false);
    plans.forced = build(ReducedProducts::int8, true);
    plans.automatic = build(ReducedProducts::automatic, true);
    return plans;
}

// Each compressed form read by each kind of product: kept compressed in a large bundle, expanded at
// load in a small one, with the same results to the bit and a fraction of the memory.
TEST(CompressedWeightsTest, CompressedProductsGiveTheExpandedResults) {
    if (!accelerate::PackedMatrix::available()) GTEST_SKIP() << "no packed kernels on this processor";
    const std::int64_t out = 96, in = 80;
    std::vector<std::int32_t> q8(static_cast<std::size_t>(out * in)), q4(q8.size()), idx(q8.size());
    for (std::size_t e = 0; e < q8.size(); ++e) {
        q8[e] = static_cast<std::int32_t>((e * 37 + 11) % 256) - 128;
        q4[e] = static_cast<std::int32_t>((e * 7 + 3) % 16) - 8;
        idx[e] = static_cast<std::int32_t>((e * 5 + e / 7) % 16);
    }
    struct Case {
        const char* label;
        std::string weights;  // statements producing `w`
        std::string product;  // statement producing `y` from x and w
        std::vector<std::int64_t> xShape;
    };
    const std::string linear = "tensor<fp32, [4, 96]> y = linear(x = x, weight = w)[name = string(\"y\")];";
    const Case cases[] = {
        {"int8 per output channel, linear",
         "{{q8}}\n{{scale}}\ntensor<fp16, [96, 80]> w = constexpr_affine_dequantize(quantized_data = q8, "
         "zero_point = int8(3), scale = scale, axis = int32(0))[name = string(\"w\")];",
         linear,
         {4, 80}},
        {"uint8 per tensor, fp32 result, matmul",
         "{{u8}}\ntensor<fp32, [96, 80]> w = constexpr_affine_dequantize(quantized_data = u8, zero_point = "
         "uint8(128), scale = fp32(0.01), axis = int32(0))[name = string(\"w\")];",
         "tensor<fp32, [4, 96]> y = matmul(x = x, y = w, transpose_x = false, transpose_y = true)[name = "
         "string(\"y\")];",
         {4, 80}},
        {"int8 per input channel, matmul untransposed",
         "{{q8t}}\n{{scaleIn}}\ntensor<fp16, [80, 96]> w = constexpr_affine_dequantize(quantized_data = q8t, "
         "zero_point = int8(0), scale = scaleIn, axis = int32(0))[name = string(\"w\")];",
         "tensor<fp32, [4, 96]> y = matmul(x = x, y = w)[name = string(\"y\")];",
         {4, 80}},
        {"palettes per group of outputs, linear",
         "{{idx}}\n{{lut}}\ntensor<fp16, [96, 80]> w = constexpr_lut_to_dense(indices = idx, lut = lut)[name "
         "= string(\"w\")];",
         linear,
         {4, 80}},
        {"int4 blocks of 16 inputs, linear",
         "{{q4}}\n{{blockScale}}\ntensor<fp16, [96, 80]> w = constexpr_blockwise_shift_scale(data = q4, "
         "scale = blockScale)[name = string(\"w\")];",
         linear,
         {4, 80}},
        {"int8 blocks of 16 inputs and 2 outputs with offsets, matmul untransposed",
         "{{q8t}}\n{{columnScale}}\n{{columnOffset}}\ntensor<fp16, [80, 96]> w = "
         "constexpr_blockwise_shift_scale(data = q8t, scale = columnScale, offset = columnOffset)[name = "
         "string(\"w\")];",
         "tensor<fp32, [4, 96]> y = matmul(x = x, y = w)[name = string(\"y\")];",
         {4, 80}},
        {"uint8 blocks of 16 inputs with fractional offsets, linear",
         "{{u8}}\n{{blockScale}}\n{{blockOffset}}\ntensor<fp16, [96, 80]> w = "
         "constexpr_blockwise_shift_scale(data = u8, scale = blockScale, offset = blockOffset)[name = "
         "string(\"w\")];",
         linear,
         {4, 80}},
        {"int8 blocks over outputs and inputs, convolution of kernel 2",
         "{{q8conv}}\n{{convScale}}\ntensor<fp16, [96, 40, 2]> w = constexpr_blockwise_shift_scale(data = "
         "q8conv, scale = convScale)[name = string(\"w\")];",
         "tensor<fp32, [1, 96, 6]> y = conv(x = x, weight = w, pad_type = string(\"valid\"))[name = "
         "string(\"y\")];",
         {1, 40, 7}},
        {"int8 per output channel, convolution of kernel 2",
         "{{q8conv}}\n{{scale}}\ntensor<fp16, [96, 40, 2]> w = constexpr_affine_dequantize(quantized_data = "
         "q8conv, zero_point = int8(-2), scale = scale, axis = int32(0))[name = string(\"w\")];",
         "tensor<fp32, [1, 96, 6]> y = conv(x = x, weight = w, pad_type = string(\"valid\"))[name = "
         "string(\"y\")];",
         {1, 40, 7}},
    };
    ::testing::TemporaryDirectory tmp;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BundleWriter bundle(tmp.path() / ("Compressed" + std::to_string(index++) + ".mlmodelc"));
        writeCodesAndScales(bundle, q8, idx, out, in, 31);
        bundle.weight("q8conv", q8, {out, in / 2, 2}, BundleWriter::WeightType::int8);
        bundle.weight("q4", q4, {out, in}, BundleWriter::WeightType::int4);
        bundle.weight("convScale", ::testing::randomValues(48 * 5 * 2, 37, 0.01f, 0.1f), {48, 5, 2});
        std::string signature = "tensor<fp32, " + ::testing::shapeText(c.xShape) + "> x";
        bundle.program("program(1.3)\n{\n    func main<ios18>(" + signature + ") {\n        " + c.weights +
                       "\n        " + c.product + "\n    } -> (y);\n}\n");
        bundle.write();
        const Program program = parseProgram(bundle.programText());
        std::shared_ptr<const FunctionPlan> expanded, compressed;
        {
            Threshold large(std::uint64_t{1} << 40);
            expanded = FunctionPlan::build(*program.function("main"), bundle.path());
        }
        {
            Threshold small(0);
            compressed = FunctionPlan::build(*program.function("main"), bundle.path());
        }
        std::int64_t count = 1;
        for (auto d : c.xShape) count *= d;
        auto x = ::testing::makeArray(c.xShape, ::testing::randomValues(static_cast<std::size_t>(count), 35));
        EXPECT_EQ(run(*compressed, x), run(*expanded, x));
        // One byte per weight value instead of two (packed half) or four.
        EXPECT_LT(compressed->constantBytes(), expanded->constantBytes() * 3 / 4);
        EXPECT_LT(compressed->constantBytes(), static_cast<std::size_t>(out * in) * 3 / 2);
    }
}

// Products of a few rows (a decoder step) read kept-compressed weights straight from their codes and
// give the expanded results to the bit, as do products of more rows through the packed path; half
// activations and results, bias and every form whose values the kernels can form exactly. Fractional
// offsets are decoded for the packed path only.
TEST(CompressedWeightsTest, FewRowProductsReadTheCodesAndGiveTheExpandedResults) {
    if (!accelerate::PackedMatrix::available()) GTEST_SKIP() << "no packed kernels on this processor";
    const std::int64_t out = 96, in = 80;
    std::vector<std::int32_t> q8(static_cast<std::size_t>(out * in)), idx(q8.size());
    for (std::size_t e = 0; e < q8.size(); ++e) {
        q8[e] = static_cast<std::int32_t>((e * 53 + 7) % 256) - 128;
        idx[e] = static_cast<std::int32_t>((e * 3 + e / 11) % 16);
    }
    struct Case {
        const char* label;
        std::string weights;  // statements producing `w`
        bool linear;          // linear(x, w, bias), else matmul(x, w)
        bool direct;          // few-row products read the codes
    };
    const Case cases[] = {
        {"int8 blocks of 16 inputs, half",
         "{{q8}}\n{{blockScale}}\ntensor<fp16, [96, 80]> w = constexpr_blockwise_shift_scale(data = q8, "
         "scale = blockScale)[name = string(\"w\")];",
         true, true},
        {"int8 blocks of 16 inputs and 2 outputs with offsets, matmul",
         "{{q8t}}\n{{columnScale}}\n{{columnOffset}}\ntensor<fp16, [80, 96]> w = "
         "constexpr_blockwise_shift_scale(data = q8t, scale = columnScale, offset = columnOffset)[name = "
         "string(\"w\")];",
         false, true},
        {"int8 per output channel with a zero point",
         "{{q8}}\n{{scale}}\ntensor<fp16, [96, 80]> w = constexpr_affine_dequantize(quantized_data = q8, "
         "zero_point = int8(3), scale = scale, axis = int32(0))[name = string(\"w\")];",
         true, true},
        {"int8 per input channel, matmul",
         "{{q8t}}\n{{scaleIn}}\ntensor<fp16, [80, 96]> w = constexpr_affine_dequantize(quantized_data = q8t, "
         "zero_point = int8(-1), scale = scaleIn, axis = int32(0))[name = string(\"w\")];",
         false, true},
        {"palettes per group of outputs",
         "{{idx}}\n{{lut}}\ntensor<fp16, [96, 80]> w = constexpr_lut_to_dense(indices = idx, lut = lut)[name "
         "= string(\"w\")];",
         true, true},
        {"uint8 blocks with fractional offsets",
         "{{u8}}\n{{blockScale}}\n{{blockOffset}}\ntensor<fp16, [96, 80]> w = "
         "constexpr_blockwise_shift_scale(data = u8, scale = blockScale, offset = blockOffset)[name = "
         "string(\"w\")];",
         true, false},
    };
    ::testing::TemporaryDirectory tmp;
    int index = 0;
    for (const auto& c : cases) {
        for (const std::int64_t rows :
             {std::int64_t{1}, std::int64_t{3}, kFewRows, kFewRows + 1, std::int64_t{20}}) {
            SCOPED_TRACE(std::string(c.label) + ", rows " + std::to_string(rows));
            BundleWriter bundle(tmp.path() / ("FewRows" + std::to_string(index++) + ".mlmodelc"));
            writeCodesAndScales(bundle, q8, idx, out, in, 41);
            bundle.weight("bias", ::testing::randomValues(static_cast<std::size_t>(out), 45), {out});
            const std::string R = std::to_string(rows);
            const std::string product =
                c.linear ? "tensor<fp16, [" + R +
                               ", 96]> y = linear(x = x, weight = w, bias = bias)[name = "
                               "string(\"y\")];"
                         : "tensor<fp16, [" + R + ", 96]> y = matmul(x = x, y = w)[name = string(\"y\")];";
            bundle.program("program(1.3)\n{\n    func main<ios18>(tensor<fp16, [" + R +
                           ", 80]> x) {\n        {{bias}}\n        " + c.weights + "\n        " + product +
                           "\n    } -> (y);\n}\n");
            bundle.write();
            const Program program = parseProgram(bundle.programText());
            std::shared_ptr<const FunctionPlan> expanded, compressed;
            {
                Threshold large(std::uint64_t{1} << 40);
                expanded = FunctionPlan::build(*program.function("main"), bundle.path());
            }
            {
                Threshold small(0);
                compressed = FunctionPlan::build(*program.function("main"), bundle.path());
            }
            const auto* weight = static_cast<const accelerate::PackedMatrix*>(compressed->constantData("w"));
            ASSERT_NE(weight, nullptr);
            ASSERT_EQ(weight->precision(), accelerate::PackedMatrix::Precision::codes);
            EXPECT_EQ(readsCodesDirectly(*weight), c.direct);
            auto x = ::testing::makeArray({rows, in},
                                          ::testing::randomValues(static_cast<std::size_t>(rows * in), 47),
                                          MLMultiArrayDataType::float16);
            const auto want = run(*expanded, x);
            EXPECT_EQ(run(*compressed, x), want);
            // The results are the product's, not zeros or the bias alone.
            EXPECT_GT(std::count_if(want.begin(), want.end(), [](float v) { return std::abs(v) > 0.05f; }),
                      static_cast<std::ptrdiff_t>(want.size() / 2));
        }
    }
}

// Weights already 8-bit, quantised per output channel (or per tensor) with whole zero points, go into
// 8-bit products as they are where the plan allows reduced precision: forced, every such product takes
// them (within the accuracy bound of the expanded weights' product); automatically, only large ones
// that keep the rule; codes per input channel, codes past +-127 from their zero point, and plans that
// keep single precision stay with the exact decoded products. Plans of either choice never share them.
TEST(CompressedWeightsTest, EightBitCodesGoStraightIntoIntegerProductsWhereReducedPrecisionIsAllowed) {
    if (!accelerate::PackedMatrix::int8Available()) GTEST_SKIP() << "no 8-bit products on this processor";
    const std::int64_t out = 96, in = 80;
    std::vector<std::int32_t> q8(static_cast<std::size_t>(out * in)), idx(q8.size());
    for (std::size_t e = 0; e < q8.size(); ++e) q8[e] = static_cast<std::int32_t>((e * 37 + 11) % 255) - 127;
    struct Case {
        const char* label;
        std::string weights;
        bool direct;  // forced 8-bit products read the codes as they are
    };
    const Case cases[] = {
        {"int8 per output channel",
         "{{q8}}\n{{scale}}\ntensor<fp16, [96, 80]> w = constexpr_affine_dequantize(quantized_data = q8, "
         "zero_point = int8(0), scale = scale, axis = int32(0))[name = string(\"w\")];",
         true},
        {"uint8 per tensor",
         "{{u8}}\ntensor<fp32, [96, 80]> w = constexpr_affine_dequantize(quantized_data = u8, zero_point = "
         "uint8(128), scale = fp32(0.01), axis = int32(0))[name = string(\"w\")];",
         true},
        {"int8 per output channel, codes past 127 from the zero point",
         "{{q8}}\n{{scale}}\ntensor<fp16, [96, 80]> w = constexpr_affine_dequantize(quantized_data = q8, "
         "zero_point = int8(3), scale = scale, axis = int32(0))[name = string(\"w\")];",
         false},
        {"int8 per input channel",
         "{{q8t}}\n{{scaleIn}}\ntensor<fp16, [80, 96]> w = constexpr_affine_dequantize(quantized_data = q8t, "
         "zero_point = int8(0), scale = scaleIn, axis = int32(0))[name = string(\"w\")];",
         false},
    };
    ::testing::TemporaryDirectory tmp;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BundleWriter bundle(tmp.path() / ("Bytes" + std::to_string(index++) + ".mlmodelc"));
        writeCodesAndScales(bundle, q8, idx, out, in, 41);
        const bool transposed = std::string(c.weights).find("q8t") != std::string::npos;
        const std::string product =
            transposed ? "tensor<fp32, [4, 96]> y = matmul(x = x, y = w)[name = string(\"y\")];"
                       : "tensor<fp32, [4, 96]> y = linear(x = x, weight = w)[name = string(\"y\")];";
        bundle.program("program(1.3)\n{\n    func main<ios18>(tensor<fp32, [4, 80]> x) {\n        " +
                       c.weights + "\n        " + product + "\n    } -> (y);\n}\n");
        bundle.write();
        const Program program = parseProgram(bundle.programText());
        const auto [exact, forced, automatic] = exactForcedAndAutomatic(program, bundle);
        using Precision = accelerate::PackedMatrix::Precision;
        ASSERT_EQ(exact->productPrecisions().size(), 1u);
        EXPECT_EQ(exact->productPrecisions().begin()->second, Precision::codes);
        EXPECT_EQ(forced->productPrecisions().begin()->second, c.direct ? Precision::int8 : Precision::codes);
        // Below the size of products worth reducing, automatic selection keeps the codes.
        EXPECT_EQ(automatic->productPrecisions().begin()->second, Precision::codes);
        auto x = ::testing::makeArray({4, 80}, ::testing::randomValues(4 * 80, 43));
        const auto want = run(*exact, x), got = run(*forced, x);
        EXPECT_EQ(run(*automatic, x), want);
        if (!c.direct) {
            EXPECT_EQ(got, want);
            continue;
        }
        EXPECT_NE(got, want);
        const Agreement agreement =
            mil::agreement(got.data(), want.data(), static_cast<std::int64_t>(want.size()));
        EXPECT_GE(agreement.cosine, 0.9995);
        EXPECT_LE(agreement.relativeL2, 1e-2);
        // The exact plan built again still gets the codes (no sharing with the forced one).
        EXPECT_EQ(exactForcedAndAutomatic(program, bundle).exact->productPrecisions().begin()->second,
                  Precision::codes);
    }
}

// Palettised weights go into 8-bit products where the plan allows reduced precision. Palettes on a
// grid (whole steps from a whole zero point, or half steps) give each index its grid code and each
// output its palette's step: forced, the product is to the bit that of the same codes stored 8-bit
// (the twin `v`). Palettes near a grid or of any values are quantised, within the bound of the exact
// product. Exact plans, and automatic ones below the size worth reducing, keep the palettes.
TEST(CompressedWeightsTest, PalettesGoIntoIntegerProductsWhereReducedPrecisionIsAllowed) {
    if (!accelerate::PackedMatrix::int8Available()) GTEST_SKIP() << "no 8-bit products on this processor";
    const std::int64_t out = 96, in = 80;
    std::vector<std::int32_t> idx(static_cast<std::size_t>(out * in)), twin(idx.size()), halfTwin(idx.size());
    for (std::size_t e = 0; e < idx.size(); ++e) {
        idx[e] = static_cast<std::int32_t>((e * 5 + e / 7) % 16);
        twin[e] = idx[e] - 8;
        halfTwin[e] = 2 * idx[e] - 15;
    }
    // Four palettes of steps 2^-5 ... 2^-8, one per 24 outputs; one of step 2^-6 with the zero point
    // half a step off; one of a step no power of two reaches, as half precision rounds it.
    std::vector<float> grids(4 * 16), stepOfOutput(static_cast<std::size_t>(out)), halfGrid(16), nearGrid(16);
    for (int g = 0; g < 4; ++g) {
        for (int i = 0; i < 16; ++i)
            grids[static_cast<std::size_t>(g * 16 + i)] = std::ldexp(static_cast<float>(i - 8), -5 - g);
    }
    for (std::int64_t j = 0; j < out; ++j)
        stepOfOutput[static_cast<std::size_t>(j)] = std::ldexp(1.0f, -5 - static_cast<int>(j / 24));
    for (int i = 0; i < 16; ++i) {
        halfGrid[static_cast<std::size_t>(i)] = std::ldexp(static_cast<float>(i) - 7.5f, -6);
        nearGrid[static_cast<std::size_t>(i)] = static_cast<float>(i - 8) * 0.0123f;
    }
    struct Case {
        const char* label;
        std::string weights;  // statements producing `w`
        std::string twin;     // statements producing `v`, the same weights stored 8-bit; empty if none
        bool transposed;      // w is [in, out], read by an untransposed matmul
        bool finite = true;   // the palettes hold only finite values (else they keep the codes)
    };
    const Case cases[] = {
        {"palettes per group on grids",
         "{{idx}}\n{{grids}}\ntensor<fp16, [96, 80]> w = constexpr_lut_to_dense(indices = idx, lut = "
         "grids)[name "
         "= string(\"w\")];",
         "{{twin}}\n{{stepOfOutput}}\ntensor<fp16, [96, 80]> v = constexpr_affine_dequantize(quantized_data "
         "= "
         "twin, zero_point = int8(0), scale = stepOfOutput, axis = int32(0))[name = string(\"v\")];",
         false},
        {"one palette on a grid with its zero point half a step off",
         "{{idx}}\n{{halfGrid}}\ntensor<fp32, [96, 80]> w = constexpr_lut_to_dense(indices = idx, lut = "
         "halfGrid)[name = string(\"w\")];",
         "{{halfTwin}}\ntensor<fp32, [96, 80]> v = constexpr_affine_dequantize(quantized_data = halfTwin, "
         "zero_point = int8(0), scale = fp32(0.0078125), axis = int32(0))[name = string(\"v\")];",
         false},
        {"one palette on a grid, untransposed matmul",
         "{{idxT}}\n{{grid}}\ntensor<fp16, [80, 96]> w = constexpr_lut_to_dense(indices = idxT, lut = "
         "grid)[name "
         "= string(\"w\")];",
         "{{twinT}}\ntensor<fp16, [80, 96]> v = constexpr_affine_dequantize(quantized_data = twinT, "
         "zero_point = "
         "int8(0), scale = fp32(0.015625), axis = int32(0))[name = string(\"v\")];",
         true},
        {"one palette near a grid",
         "{{idx}}\n{{nearGrid}}\ntensor<fp16, [96, 80]> w = constexpr_lut_to_dense(indices = idx, lut = "
         "nearGrid)[name = string(\"w\")];",
         "", false},
        {"palettes per group of any values",
         "{{idx}}\n{{lut}}\ntensor<fp16, [96, 80]> w = constexpr_lut_to_dense(indices = idx, lut = lut)[name "
         "= string(\"w\")];",
         "", false},
        {"one palette holding an infinity",
         "{{idx}}\n{{infinite}}\ntensor<fp32, [96, 80]> w = constexpr_lut_to_dense(indices = idx, lut = "
         "infinite)[name = string(\"w\")];",
         "", false, false},
    };
    ::testing::TemporaryDirectory tmp;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BundleWriter bundle(tmp.path() / ("Palettes" + std::to_string(index++) + ".mlmodelc"));
        writeCodesAndScales(bundle, twin, idx, out, in, 51);
        bundle.weight("idxT", idx, {in, out}, BundleWriter::WeightType::uint4);
        bundle.weight("twin", twin, {out, in}, BundleWriter::WeightType::int8);
        bundle.weight("twinT", twin, {in, out}, BundleWriter::WeightType::int8);
        bundle.weight("halfTwin", halfTwin, {out, in}, BundleWriter::WeightType::int8);
        bundle.weight("grids", grids, {4, 1, 16, 1});
        bundle.weight("grid", std::vector<float>(grids.begin() + 16, grids.begin() + 32), {1, 1, 16, 1});
        bundle.weight("halfGrid", halfGrid, {1, 1, 16, 1});
        bundle.weight("nearGrid", nearGrid, {1, 1, 16, 1});
        std::vector<float> infinite = nearGrid;
        infinite[3] = std::numeric_limits<float>::infinity();
        bundle.weight("infinite", infinite, {1, 1, 16, 1}, BundleWriter::WeightType::float32);
        bundle.weight("stepOfOutput", stepOfOutput, {out}, BundleWriter::WeightType::float32);
        auto product = [&](const char* result, const char* weight) {
            return std::string("tensor<fp32, [4, 96]> ") + result +
                   (c.transposed ? " = matmul(x = x, y = " : " = linear(x = x, weight = ") + weight +
                   ")[name = string(\"" + result + "\")];";
        };
        const bool twinned = !c.twin.empty();
        bundle.program("program(1.3)\n{\n    func main<ios18>(tensor<fp32, [4, 80]> x) {\n        " +
                       c.weights + "\n        " + product("y", "w") + "\n        " +
                       (twinned ? c.twin + "\n        " + product("z", "v") : std::string()) +
                       "\n    } -> (" + (twinned ? "y, z" : "y") + ");\n}\n");
        bundle.write();
        const Program program = parseProgram(bundle.programText());
        const auto [exact, forced, automatic] = exactForcedAndAutomatic(program, bundle);
        using Precision = accelerate::PackedMatrix::Precision;
        EXPECT_EQ(exact->productPrecisions().at("y"), Precision::codes);
        EXPECT_EQ(forced->productPrecisions().at("y"), c.finite ? Precision::int8 : Precision::codes);
        EXPECT_EQ(automatic->productPrecisions().at("y"), Precision::codes);
        if (!c.finite) continue;
        auto x = ::testing::makeArray({4, 80}, ::testing::randomValues(4 * 80, 53));
        const auto want = run(*exact, x), got = run(*forced, x);
        EXPECT_EQ(run(*automatic, x), want);
        EXPECT_NE(got, want);
        const Agreement agreement =
            mil::agreement(got.data(), want.data(), static_cast<std::int64_t>(want.size()));
        EXPECT_GE(agreement.cosine, 0.9995);
        EXPECT_LE(agreement.relativeL2, 1e-2);
        if (twinned) {
            ASSERT_EQ(forced->productPrecisions().at("z"), Precision::int8);
            EXPECT_EQ(got, run(*forced, x, 1));
            // The twin's exact product is the palette's too: the grid holds the palette's values.
            EXPECT_EQ(run(*exact, x, 1), want);
        }
    }
}

TEST(CompressedWeightsTest, OnlyLargeBundlesKeepWeightsCompressed) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Sized.mlmodelc");
    bundle.weight("a", std::vector<float>(1000, 0.5f), {1000});
    bundle.weight("b", std::vector<float>(3000, 0.5f), {3000}, BundleWriter::WeightType::float32);
    bundle.program("program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n    } -> (x);\n}\n");
    bundle.write();
    const auto bytes = bundleWeightBytes(bundle.path());
    EXPECT_EQ(bytes, std::filesystem::file_size(bundle.path() / "weights" / "weight.bin"));
    EXPECT_GT(bytes, 2000u + 12000u);
    EXPECT_EQ(compressedWeightThreshold(), std::uint64_t{64} << 20);
}

}  // namespace
}  // namespace platform::coreml::mil
