// Products rewritten at load: layer norms folded into the weights of the linear layers they feed, and
// linear layers of one input run as one product. The rewritten plan must give what the separate ops
// give (to the bit where nothing is folded), and leave the program as it is where the pattern does
// not hold. (The suite shares its name with the plan's other fusions, so it runs per kernel family.)
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/accelerate/PackedGemm.h"
#include "platform/coreml/mil/FunctionPlan.h"
#include "platform/coreml/mil/PackedWeights.h"
#include "platform/coreml/mil/ProductFusion.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ConformerBlock.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::BundleWriter;
using Precision = accelerate::PackedMatrix::Precision;

// Puts back the modes a test changes.
struct SavedModes {
    ReducedProducts reduced = reducedProducts();
    bool fusions = productFusions();
    ~SavedModes() {
        setReducedProducts(reduced);
        setProductFusions(fusions);
    }
};

std::string dims(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

struct Built {
    std::shared_ptr<const FunctionPlan> plan;
    std::vector<std::vector<float>> outputs;
};

// Builds the bundle's program with fusions on or off and runs it on seeded inputs of `shapes`.
Built run(const BundleWriter& bundle, bool fusions, bool reducedAllowed,
          const std::vector<std::vector<std::int64_t>>& shapes, bool half) {
    setProductFusions(fusions);
    const Program parsed = parseProgram(bundle.programText());
    Built built;
    built.plan = FunctionPlan::build(*parsed.function("main"), bundle.path(), 0, 0, reducedAllowed);
    auto lease = built.plan->lease();
    std::vector<::testing::ArrayPtr> arrays;
    for (std::size_t k = 0; k < shapes.size(); ++k) {
        std::size_t count = 1;
        for (auto d : shapes[k]) count *= static_cast<std::size_t>(d);
        arrays.push_back(::testing::makeArray(
            shapes[k], ::testing::randomValues(count, 71 + static_cast<unsigned>(k), -2.0f, 3.0f),
            half ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32));
        built.plan->bindInput(lease->workspace(), k, *arrays.back());
    }
    built.plan->run(lease->workspace());
    for (std::size_t k = 0; k < built.plan->outputs().size(); ++k) {
        const Tensor& out = built.plan->output(lease->workspace(), k);
        built.outputs.emplace_back(out.f(), out.f() + out.count());
    }
    return built;
}

std::size_t opsOfType(const FunctionPlan& plan, const std::string& type) {
    const auto& ops = plan.function().operations;
    return static_cast<std::size_t>(
        std::count_if(ops.begin(), ops.end(), [&](const Operation& op) { return op.opType == type; }));
}

// Linear layers reading one (optionally layer-normalised) input, each returned: fused and unfused
// plans in each number format. Without a norm to fold the results are the same to the bit (every
// element sums its products in the same order, and 8-bit products quantise the same rows and
// columns); with one they agree to rounding in single precision and within the accuracy rule in the
// reduced formats, and every product keeps the format it had alone.
TEST(FunctionPlanFusionTest, ProductsSideBySideGiveTheSeparateProducts) {
    if (!accelerate::PackedMatrix::available()) GTEST_SKIP() << "no packed kernels on this processor";
    SavedModes saved;
    struct Case {
        std::vector<std::int64_t> xShape;  // the last dimension is the layers' input
        std::vector<std::int64_t> columns;
        bool bias, gamma, beta, half;
        ReducedProducts mode;
        bool reducedAllowed;
    };
    const auto none = ReducedProducts::none, bf16 = ReducedProducts::bfloat16, int8 = ReducedProducts::int8;
    const Case cases[] = {
        // q, k and v of one width; nothing folded.
        {{1, 7, 64}, {64, 64, 64}, true, false, false, false, none, false},
        {{1, 7, 64}, {64, 64, 64}, true, false, false, false, bf16, true},
        {{1, 7, 64}, {64, 64, 64}, true, false, false, false, int8, true},
        // Widths that do not fall on panel boundaries, no biases, rows of rank 2, half precision.
        {{37, 128}, {48, 80, 40}, false, false, false, false, none, false},
        {{37, 128}, {48, 80, 40}, false, false, false, true, none, false},
        {{37, 128}, {48, 80, 40}, false, false, false, false, int8, true},
        {{5, 96}, {96, 64}, true, false, false, false, bf16, true},
        // Layer norms folded in: gamma and beta, either alone, with and without biases.
        {{1, 19, 64}, {64, 64, 64}, true, true, true, false, none, false},
        {{1, 19, 64}, {64, 64, 64}, false, true, true, true, none, false},
        {{1, 19, 64}, {64, 64, 64}, true, true, false, false, bf16, true},
        {{1, 19, 64}, {64, 64, 64}, false, false, true, false, int8, true},
        {{1, 19, 64}, {128}, true, true, true, false, int8, true},
        // Automatic choice per product, the products large enough for reduced formats.
        {{1, 9, 512}, {512, 512, 512}, true, true, true, false, ReducedProducts::automatic, true},
        {{1, 9, 512}, {512, 512, 512}, true, false, false, false, ReducedProducts::automatic, true},
    };
    ::testing::TemporaryDirectory tmp;
    int index = 0;
    for (const Case& c : cases) {
        const bool folds = c.gamma || c.beta;
        SCOPED_TRACE("case " + std::to_string(index) + " columns " + dims(c.columns) +
                     (folds ? " folded" : "") + (c.half ? " fp16" : ""));
        if ((c.mode == bf16 && !accelerate::PackedMatrix::bfloat16Available()) ||
            (c.mode == int8 && !accelerate::PackedMatrix::int8Available())) {
            ++index;
            continue;
        }
        setReducedProducts(c.mode);
        const std::string t = c.half ? "fp16" : "fp32";
        const std::int64_t k = c.xShape.back();
        BundleWriter bundle(tmp.path() / ("Side" + std::to_string(index++) + ".mlmodelc"));
        std::string body, outputs;
        std::string in = "x";
        auto shapeWith = [&](std::int64_t last) {
            auto shape = c.xShape;
            shape.back() = last;
            return "tensor<" + t + ", " + dims(shape) + ">";
        };
        const auto weightType =
            c.half ? BundleWriter::WeightType::float16 : BundleWriter::WeightType::float32;
        if (folds) {
            bundle.weight("gamma", ::testing::randomValues(static_cast<std::size_t>(k), 5, 0.5f, 1.5f), {k},
                          weightType);
            bundle.weight("beta", ::testing::randomValues(static_cast<std::size_t>(k), 6, -0.5f, 0.5f), {k},
                          weightType);
            body += std::string(c.gamma ? "{{gamma}}\n" : "") + (c.beta ? "{{beta}}\n" : "");
            body += shapeWith(k) + " n = layer_norm(x = x, axes = [-1]" + (c.gamma ? ", gamma = gamma" : "") +
                    (c.beta ? ", beta = beta" : "") + ", epsilon = " + t +
                    "(0.00001))[name = string(\"n\")];\n";
            in = "n";
        }
        for (std::size_t l = 0; l < c.columns.size(); ++l) {
            const std::string w = "w" + std::to_string(l), b = "b" + std::to_string(l),
                              y = "y" + std::to_string(l);
            const std::int64_t n = c.columns[l];
            bundle.weight(w,
                          ::testing::randomValues(static_cast<std::size_t>(n * k),
                                                  10 + static_cast<unsigned>(l), -0.1f, 0.1f),
                          {n, k}, weightType);
            body += "{{" + w + "}}\n";
            if (c.bias) {
                bundle.weight(
                    b, ::testing::randomValues(static_cast<std::size_t>(n), 20 + static_cast<unsigned>(l)),
                    {n}, weightType);
                body += "{{" + b + "}}\n";
            }
            body += shapeWith(n) + " " + y + " = linear(x = " + in + ", weight = " + w +
                    (c.bias ? ", bias = " + b : "") + ")[name = string(\"" + y + "\")];\n";
            outputs += (l ? ", " : "") + y;
        }
        bundle.program("program(1.3)\n{\n    func main<ios18>(" + shapeWith(k) + " x) {\n" + body +
                       "    } -> (" + outputs + ");\n}\n");
        bundle.write();
        const Built fused = run(bundle, true, c.reducedAllowed, {c.xShape}, c.half);
        const Built separate = run(bundle, false, c.reducedAllowed, {c.xShape}, c.half);
        // One product where there were several (the split its results go through merged into it), and
        // the norm without its parameters (beta goes through a linear layer of its own at load). A
        // product in a reduced format then normalises its rows itself, the norm's step merged in.
        const std::size_t layers = c.columns.size();
        EXPECT_EQ(opsOfType(*fused.plan, "split"), layers > 1 ? 1u : 0u);
        EXPECT_EQ(opsOfType(*fused.plan, "linear"), 1 + (c.beta ? layers : 0));
        const Precision format = fused.plan->productPrecisions().count("y0")
                                     ? fused.plan->productPrecisions().at("y0")
                                     : Precision::float32;
        const bool normMerged = folds && (format == Precision::bfloat16 || format == Precision::int8);
        EXPECT_EQ(fused.plan->stepCount(), separate.plan->stepCount() - (layers - 1) - (normMerged ? 1 : 0));
        for (const Operation& op : fused.plan->function().operations) {
            if (op.opType == "layer_norm") {
                EXPECT_EQ(op.arguments.size(), 3u);  // x, axes, epsilon
            }
        }
        ASSERT_EQ(fused.outputs.size(), c.columns.size());
        for (std::size_t l = 0; l < c.columns.size(); ++l) {
            SCOPED_TRACE("output " + std::to_string(l));
            const std::string y = "y" + std::to_string(l);
            ASSERT_TRUE(fused.plan->productPrecisions().count(y));
            // (A folded weight is another weight, which automatic choice may judge otherwise.)
            if (!folds || c.mode != ReducedProducts::automatic) {
                EXPECT_EQ(fused.plan->productPrecisions().at(y), separate.plan->productPrecisions().at(y));
            }
            ASSERT_EQ(fused.outputs[l].size(), separate.outputs[l].size());
            if (!folds) {
                EXPECT_EQ(fused.outputs[l], separate.outputs[l]);
                continue;
            }
            const Agreement a = agreement(fused.outputs[l].data(), separate.outputs[l].data(),
                                          static_cast<std::int64_t>(fused.outputs[l].size()));
            const bool exact = separate.plan->productPrecisions().at(y) == Precision::float32 ||
                               separate.plan->productPrecisions().at(y) == Precision::float16;
            // Half precision rounds the normalised values and the products' results either way.
            const double bound = !exact ? 1e-2 : c.half ? 5e-3 : 1e-5;
            EXPECT_LE(a.relativeL2, bound);
            EXPECT_GE(a.cosine, exact && !c.half ? 1 - 1e-9 : 0.9995);
        }
    }
}

// Where the pattern does not hold the program is left as it is, and its results are those of the
// plan without the rewrite.
TEST(FunctionPlanFusionTest, ProductsStaySeparateWhereThePatternDoesNotHold) {
    if (!accelerate::PackedMatrix::available()) GTEST_SKIP() << "no packed kernels on this processor";
    SavedModes saved;
    setReducedProducts(ReducedProducts::none);
    const std::string x = "tensor<fp32, [1, 6, 64]>";
    const std::string norm =
        x +
        " n = layer_norm(x = x, axes = [-1], gamma = gamma, beta = beta, epsilon = fp32(0.00001))[name = "
        "string(\"n\")];\n";
    auto layer = [&](const std::string& y, const std::string& in, const std::string& w) {
        return x + " " + y + " = linear(x = " + in + ", weight = " + w + ", bias = b)[name = string(\"" + y +
               "\")];\n";
    };
    const std::string transposed =
        "tensor<fp32, [1, 64, 6]> nt = transpose(x = n, perm = [0, 2, 1])[name = "
        "string(\"nt\")];\n";
    struct Case {
        const char* label;
        std::string inputs;  // beyond x
        std::string body;
        std::string outputs;
        std::size_t linears;  // linear ops left
        bool normKeepsParameters;
    };
    const Case cases[] = {
        {"layers of different inputs", ", " + x + " z", layer("y0", "x", "w0") + layer("y1", "z", "w1"),
         "y0, y1", 2, true},
        {"a weight that is an input", ", tensor<fp32, [64, 64]> v",
         norm + layer("y0", "n", "w0") + layer("y1", "n", "v"), "y0, y1", 2, true},
        {"one weight read by two layers", "", norm + layer("y0", "n", "w0") + layer("y1", "n", "w0"),
         "y0, y1", 2, true},
        {"the normalised values read elsewhere too", "",
         norm + layer("y0", "n", "w0") + x + " s = add(x = n, y = x)[name = string(\"s\")];\n", "y0, s", 1,
         true},
        {"the normalised values returned", "", norm + layer("y0", "n", "w0"), "y0, n", 1, true},
        {"a norm over another axis", "",
         x +
             " n = layer_norm(x = x, axes = [1], gamma = g6, beta = b6, epsilon = fp32(0.00001))[name = "
             "string(\"n\")];\n" +
             layer("y0", "n", "w0"),
         "y0", 1, true},
        {"a compressed weight", "",
         norm +
             "tensor<fp32, [64, 64]> wq = constexpr_affine_dequantize(quantized_data = q8, zero_point = "
             "int8(0), "
             "scale = fp32(0.01), axis = int32(0))[name = string(\"wq\")];\n" +
             layer("y0", "n", "wq"),
         "y0", 1, true},
        {"a convolution with a kernel wider than one", "",
         norm + transposed +
             "tensor<fp32, [1, 64, 6]> y0 = conv(x = nt, weight = cw3, pad_type = "
             "string(\"same\"))[name = string(\"y0\")];\n",
         "y0", 0, true},
        {"a convolution that pads", "",
         norm + transposed +
             "tensor<fp32, [1, 64, 8]> y0 = conv(x = nt, weight = cw1, pad_type = "
             "string(\"custom\"), pad = [1, 1])[name = string(\"y0\")];\n",
         "y0", 0, true},
        {"the transposed values read elsewhere too", "",
         norm + transposed +
             "tensor<fp32, [1, 64, 6]> y0 = conv(x = nt, weight = cw1)[name = string(\"y0\")];\n",
         "y0, nt", 0, true},
        {"a product too small to pack", ", tensor<fp32, [1, 6, 8]> u",
         "tensor<fp32, [1, 6, 64]> y0 = linear(x = u, weight = small, bias = b)[name = string(\"y0\")];\n"
         "tensor<fp32, [1, 6, 64]> y1 = linear(x = u, weight = small2, bias = b)[name = string(\"y1\")];\n",
         "y0, y1", 2, true},
    };
    ::testing::TemporaryDirectory tmp;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BundleWriter bundle(tmp.path() / ("Kept" + std::to_string(index++) + ".mlmodelc"));
        const auto f32 = BundleWriter::WeightType::float32;
        bundle.weight("gamma", ::testing::randomValues(64, 1, 0.5f, 1.5f), {64}, f32);
        bundle.weight("beta", ::testing::randomValues(64, 2), {64}, f32);
        bundle.weight("g6", ::testing::randomValues(6, 3, 0.5f, 1.5f), {6}, f32);
        bundle.weight("b6", ::testing::randomValues(6, 4), {6}, f32);
        bundle.weight("b", ::testing::randomValues(64, 5), {64}, f32);
        bundle.weight("w0", ::testing::randomValues(64 * 64, 6, -0.1f, 0.1f), {64, 64}, f32);
        bundle.weight("w1", ::testing::randomValues(64 * 64, 7, -0.1f, 0.1f), {64, 64}, f32);
        bundle.weight("small", ::testing::randomValues(64 * 8, 8), {64, 8}, f32);
        bundle.weight("small2", ::testing::randomValues(64 * 8, 9), {64, 8}, f32);
        bundle.weight("cw1", ::testing::randomValues(64 * 64, 10, -0.1f, 0.1f), {64, 64, 1}, f32);
        bundle.weight("cw3", ::testing::randomValues(64 * 64 * 3, 11, -0.1f, 0.1f), {64, 64, 3}, f32);
        std::vector<std::int32_t> codes(64 * 64);
        for (std::size_t e = 0; e < codes.size(); ++e)
            codes[e] = static_cast<std::int32_t>((e * 37 + 11) % 256) - 128;
        bundle.weight("q8", codes, {64, 64}, BundleWriter::WeightType::int8);
        std::string constants;
        for (const char* name :
             {"gamma", "beta", "g6", "b6", "b", "w0", "w1", "small", "small2", "q8", "cw1", "cw3"}) {
            if (c.body.find(name) != std::string::npos) constants += "{{" + std::string(name) + "}}\n";
        }
        bundle.program("program(1.3)\n{\n    func main<ios18>(" + x + " x" + c.inputs + ") {\n" + constants +
                       c.body + "    } -> (" + c.outputs + ");\n}\n");
        bundle.write();
        std::vector<std::vector<std::int64_t>> shapes{{1, 6, 64}};
        if (c.inputs.find(" z") != std::string::npos) shapes.push_back({1, 6, 64});
        if (c.inputs.find(" v") != std::string::npos) shapes.push_back({64, 64});
        if (c.inputs.find(" u") != std::string::npos) shapes.push_back({1, 6, 8});
        const Built fused = run(bundle, true, false, shapes, false);
        const Built separate = run(bundle, false, false, shapes, false);
        EXPECT_EQ(opsOfType(*fused.plan, "linear"), c.linears);
        EXPECT_EQ(opsOfType(*fused.plan, "concat") + opsOfType(*fused.plan, "split") +
                      opsOfType(*fused.plan, "mul"),
                  0u);
        for (const Operation& op : fused.plan->function().operations) {
            if (op.opType == "layer_norm") {
                EXPECT_EQ(op.argument("gamma") != nullptr, c.normKeepsParameters);
            }
        }
        EXPECT_EQ(fused.outputs, separate.outputs);
    }
}

// In an encoder block the three layer norms that only linear layers read lose their parameters to
// those layers' weights, and so does the convolution module's, whose pointwise convolution reads it
// through a transpose; q, k and v run as one product, and the block's output norm stays as it was.
// The block's result agrees with the unfused plan's to single-precision rounding.
TEST(FunctionPlanFusionTest, AnEncoderBlockFoldsItsNormsAndRunsQueryKeyValueAsOneProduct) {
    if (!accelerate::PackedMatrix::available()) GTEST_SKIP() << "no packed kernels on this processor";
    SavedModes saved;
    setReducedProducts(ReducedProducts::none);
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Block.mlmodelc");
    ::testing::writeConformerBlock(bundle, {64, 4, 128, 9, 20, false}, 7);
    bundle.write();
    const Built fused = run(bundle, true, false, {{1, 20, 64}, {1, 39, 64}}, false);
    const Built separate = run(bundle, false, false, {{1, 20, 64}, {1, 39, 64}}, false);
    std::vector<std::string> folded, kept;
    for (const Operation& op : fused.plan->function().operations) {
        if (op.opType == "layer_norm") (op.argument("gamma") ? kept : folded).push_back(op.outputs[0].first);
        if (op.opType == "split" && op.outputs.size() == 3) {
            EXPECT_EQ(op.outputs[0].first, "q");
            EXPECT_EQ(op.outputs[1].first, "k");
            EXPECT_EQ(op.outputs[2].first, "v");
        }
    }
    EXPECT_EQ(folded, (std::vector<std::string>{"ff1_ln", "att_ln", "conv_ln", "ff2_ln"}));
    EXPECT_EQ(kept, (std::vector<std::string>{"y"}));
    EXPECT_EQ(fused.plan->stepCount() + 2, separate.plan->stepCount());
    ASSERT_EQ(fused.outputs[0].size(), separate.outputs[0].size());
    const Agreement a = agreement(fused.outputs[0].data(), separate.outputs[0].data(),
                                  static_cast<std::int64_t>(fused.outputs[0].size()));
    EXPECT_LE(a.relativeL2, 1e-5);
}

// A layer norm without gamma or beta that only a product in a reduced format reads is merged into
// it: the product normalises its rows as it prepares them, one step fewer, and the results are those
// of the norm and the product apart to the bit (the plan returning the normalised values as well
// keeps them apart), in single and half precision, for one product and for products side by side.
// In single precision the norm stays a step of its own. In an encoder block the three folded norms
// merge so, and the convolution module's into its pointwise convolution.
TEST(FunctionPlanFusionTest, AProductInAReducedFormatNormalisesTheRowsOfTheNormBeforeIt) {
    if (!accelerate::PackedMatrix::available()) GTEST_SKIP() << "no packed kernels on this processor";
    SavedModes saved;
    struct Case {
        ReducedProducts mode;
        bool half;
        std::vector<std::int64_t> xShape;
        std::vector<std::int64_t> columns;
    };
    const auto bf16 = ReducedProducts::bfloat16, int8 = ReducedProducts::int8;
    const Case cases[] = {
        {int8, false, {1, 37, 96}, {80}},
        {int8, true, {1, 37, 96}, {80}},
        {int8, false, {188, 64}, {64, 64, 64}},
        {int8, false, {1, 3, 96}, {48}},
        {bf16, false, {1, 37, 96}, {80}},
        {bf16, true, {1, 21, 64}, {64, 64}},
        {ReducedProducts::none, false, {1, 37, 96}, {80}},
    };
    ::testing::TemporaryDirectory tmp;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(index));
        BundleWriter bundle(tmp.path() / ("Norm" + std::to_string(index++) + ".mlmodelc"));
        BundleWriter kept(tmp.path() / ("NormKept" + std::to_string(index) + ".mlmodelc"));
        setReducedProducts(c.mode);
        const std::string t = c.half ? "fp16" : "fp32";
        const std::int64_t k = c.xShape.back();
        auto shapeWith = [&](std::int64_t last) {
            auto shape = c.xShape;
            shape.back() = last;
            return "tensor<" + t + ", " + dims(shape) + ">";
        };
        std::string body = shapeWith(k) + " n = layer_norm(x = x, axes = [-1], epsilon = " + t +
                           "(0.001))[name = string(\"n\")];\n";
        std::string outputs;
        for (std::size_t l = 0; l < c.columns.size(); ++l) {
            const std::string w = "w" + std::to_string(l), b = "b" + std::to_string(l),
                              y = "y" + std::to_string(l);
            const std::int64_t n = c.columns[l];
            for (BundleWriter* writer : {&bundle, &kept}) {
                writer->weight(
                    w,
                    ::testing::randomValues(static_cast<std::size_t>(n * k), 30 + static_cast<unsigned>(l),
                                            -0.1f, 0.1f),
                    {n, k}, c.half ? BundleWriter::WeightType::float16 : BundleWriter::WeightType::float32);
                writer->weight(
                    b, ::testing::randomValues(static_cast<std::size_t>(n), 40 + static_cast<unsigned>(l)),
                    {n}, c.half ? BundleWriter::WeightType::float16 : BundleWriter::WeightType::float32);
            }
            body += "{{" + w + "}}\n{{" + b + "}}\n" + shapeWith(n) + " " + y +
                    " = linear(x = n, weight = " + w + ", bias = " + b + ")[name = string(\"" + y + "\")];\n";
            outputs += (l ? ", " : "") + y;
        }
        auto program = [&](bool keep) {
            return "program(1.3)\n{\n    func main<ios18>(" + shapeWith(k) + " x) {\n" + body + "    } -> (" +
                   outputs + (keep ? ", n" : "") + ");\n}\n";
        };
        bundle.program(program(false));
        bundle.write();
        kept.program(program(true));
        kept.write();
        const Built merged = run(bundle, true, true, {c.xShape}, c.half);
        const Built apart = run(kept, true, true, {c.xShape}, c.half);
        const Precision format = merged.plan->productPrecisions().at("y0");
        const bool reduced = format == Precision::bfloat16 || format == Precision::int8;
        EXPECT_EQ(reduced, c.mode != ReducedProducts::none &&
                               (c.mode == int8 ? accelerate::PackedMatrix::int8Available()
                                               : accelerate::PackedMatrix::bfloat16Available()));
        EXPECT_EQ(merged.plan->stepCount() + (reduced ? 1 : 0), apart.plan->stepCount());
        ASSERT_EQ(apart.outputs.size(), merged.outputs.size() + 1);
        for (std::size_t l = 0; l < c.columns.size(); ++l) {
            SCOPED_TRACE("output " + std::to_string(l));
            EXPECT_EQ(merged.outputs[l], apart.outputs[l]);
        }
    }

    // The encoder block: its norms before the feed-forward modules and attention fold, then merge.
    setReducedProducts(ReducedProducts::int8);
    if (!accelerate::PackedMatrix::int8Available()) return;
    BundleWriter block(tmp.path() / "NormBlock.mlmodelc");
    ::testing::writeConformerBlock(block, {64, 4, 128, 9, 20, false}, 7);
    block.write();
    const Built fused = run(block, true, true, {{1, 20, 64}, {1, 39, 64}}, false);
    const Built separate = run(block, false, true, {{1, 20, 64}, {1, 39, 64}}, false);
    EXPECT_EQ(fused.plan->stepCount() + 2 + 4, separate.plan->stepCount());
}

// A layer norm over [1, L, k] whose result a pointwise convolution reads through a transpose (a
// convolution module): `conv` is the convolution's arguments after x and weight, `parameters` the
// norm's after x. Returns the program; with `keep`, the normalised values are returned as well.
std::string normThenConvolution(const std::string& t, std::int64_t L, std::int64_t k, std::int64_t n,
                                std::int64_t outLength, const std::string& parameters,
                                const std::string& conv, const std::string& constants, bool keep) {
    const std::string x = "tensor<" + t + ", " + dims({1, L, k}) + ">";
    return "program(1.3)\n{\n    func main<ios18>(" + x + " x) {\n" + constants + x +
           " n = layer_norm(x = x, axes = [-1]" + parameters + ")[name = string(\"n\")];\ntensor<" + t +
           ", " + dims({1, k, L}) +
           "> nt = transpose(x = n, perm = [0, 2, 1])[name = string(\"nt\")];\ntensor<" + t + ", " +
           dims({1, n, outLength}) + "> y = conv(x = nt, weight = cw" + conv +
           ")[name = string(\"y\")];\n    } -> (y" + (keep ? ", n" : "") + ");\n}\n";
}

// The norm's gamma and beta go into the pointwise convolution's weight and bias as they go into a
// linear layer's (either alone too, with a bias or without, any stride): the norm loses them and the
// result agrees with the unfused plan's to single-precision rounding.
TEST(FunctionPlanFusionTest, APointwiseConvolutionThroughATransposeTakesTheNormsParameters) {
    if (!accelerate::PackedMatrix::available()) GTEST_SKIP() << "no packed kernels on this processor";
    SavedModes saved;
    setReducedProducts(ReducedProducts::none);
    struct Case {
        const char* parameters;
        const char* conv;
        std::int64_t outLength;
    };
    const std::int64_t L = 13, k = 64, n = 96;
    const Case cases[] = {
        {", gamma = gamma, beta = beta", ", bias = cb, pad_type = string(\"valid\")", L},
        {", gamma = gamma", ", pad_type = string(\"same\")", L},
        {", beta = beta", ", bias = cb, pad_type = string(\"valid\"), strides = [2]", (L + 1) / 2},
    };
    ::testing::TemporaryDirectory tmp;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.parameters) + c.conv);
        BundleWriter bundle(tmp.path() / ("Conv" + std::to_string(index++) + ".mlmodelc"));
        const auto f32 = BundleWriter::WeightType::float32;
        bundle.weight("gamma", ::testing::randomValues(k, 1, 0.5f, 1.5f), {k}, f32);
        bundle.weight("beta", ::testing::randomValues(k, 2), {k}, f32);
        bundle.weight("cw", ::testing::randomValues(n * k, 3, -0.1f, 0.1f), {n, k, 1}, f32);
        bundle.weight("cb", ::testing::randomValues(n, 4), {n}, f32);
        bundle.program(normThenConvolution("fp32", L, k, n, c.outLength, c.parameters, c.conv,
                                           "{{gamma}}\n{{beta}}\n{{cw}}\n{{cb}}\n", false));
        bundle.write();
        const Built fused = run(bundle, true, false, {{1, L, k}}, false);
        const Built separate = run(bundle, false, false, {{1, L, k}}, false);
        for (const Operation& op : fused.plan->function().operations) {
            if (op.opType == "layer_norm") {
                EXPECT_EQ(op.argument("gamma"), nullptr);
                EXPECT_EQ(op.argument("beta"), nullptr);
            }
        }
        ASSERT_EQ(fused.outputs[0].size(), static_cast<std::size_t>(n * c.outLength));
        ASSERT_EQ(fused.outputs[0].size(), separate.outputs[0].size());
        const Agreement a = agreement(fused.outputs[0].data(), separate.outputs[0].data(),
                                      static_cast<std::int64_t>(fused.outputs[0].size()));
        EXPECT_LE(a.relativeL2, 1e-5);
    }
}

// In a reduced format the convolution then normalises the rows itself: one step fewer, the results
// of the norm and the convolution apart to the bit, pointwise or with a wider kernel (whose input
// is normalised before it is unfolded), in single and half precision.
TEST(FunctionPlanFusionTest, AConvolutionInAReducedFormatNormalisesThePositionsOfTheNormBeforeIt) {
    if (!accelerate::PackedMatrix::available()) GTEST_SKIP() << "no packed kernels on this processor";
    SavedModes saved;
    struct Case {
        ReducedProducts mode;
        bool half;
        std::int64_t kernel;
    };
    const auto bf16 = ReducedProducts::bfloat16, int8 = ReducedProducts::int8;
    const Case cases[] = {
        {int8, false, 1}, {int8, true, 1}, {bf16, false, 1}, {int8, false, 3}, {bf16, true, 3}};
    const std::int64_t L = 37, k = 64, n = 80;
    ::testing::TemporaryDirectory tmp;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(index));
        setReducedProducts(c.mode);
        const std::string t = c.half ? "fp16" : "fp32";
        const auto type = c.half ? BundleWriter::WeightType::float16 : BundleWriter::WeightType::float32;
        Built built[2];
        for (int keep = 0; keep < 2; ++keep) {
            BundleWriter bundle(
                tmp.path() / ("ConvNorm" + std::to_string(index) + "_" + std::to_string(keep) + ".mlmodelc"));
            bundle.weight("cw",
                          ::testing::randomValues(static_cast<std::size_t>(n * k * c.kernel), 5, -0.1f, 0.1f),
                          {n, k, c.kernel}, type);
            bundle.weight("cb", ::testing::randomValues(n, 6), {n}, type);
            bundle.program(normThenConvolution(t, L, k, n, L, ", epsilon = " + t + "(0.001)",
                                               ", bias = cb, pad_type = string(\"same\")", "{{cw}}\n{{cb}}\n",
                                               keep == 1));
            bundle.write();
            built[keep] = run(bundle, true, true, {{1, L, k}}, c.half);
        }
        ++index;
        const Precision format = built[0].plan->productPrecisions().at("y");
        const bool reduced = format == Precision::bfloat16 || format == Precision::int8;
        EXPECT_EQ(reduced, c.mode == int8 ? accelerate::PackedMatrix::int8Available()
                                          : accelerate::PackedMatrix::bfloat16Available());
        // The transpose merges into the convolution either way.
        EXPECT_EQ(built[0].plan->stepCount() + (reduced ? 1 : 0), built[1].plan->stepCount());
        ASSERT_EQ(built[0].outputs[0].size(), static_cast<std::size_t>(n * L));
        EXPECT_EQ(built[0].outputs[0], built[1].outputs[0]);
    }
}

// Reduced formats chosen per product: weights side by side take the format each would take alone
// when they agree, and the most exact of theirs when they do not, so none loses more than it would
// alone.
TEST(FunctionPlanFusionTest, WeightsSideBySideKeepEachPartsAccuracy) {
    if (!accelerate::PackedMatrix::available() || !accelerate::PackedMatrix::int8Available() ||
        !accelerate::PackedMatrix::bfloat16Available())
        GTEST_SKIP() << "no reduced formats on this processor";
    SavedModes saved;
    setReducedProducts(ReducedProducts::automatic);
    const std::int64_t k = 512, n = 512;
    // A weight of a trained layer's spread, and one whose columns sum to zero: rows with a common
    // offset then cancel in its products, which reduced formats do not keep.
    std::vector<float> even = ::testing::randomValues(static_cast<std::size_t>(n * k), 3, -0.05f, 0.05f);
    std::vector<float> spiky = ::testing::randomValues(static_cast<std::size_t>(n * k), 4, -0.05f, 0.05f);
    for (std::int64_t j = 0; j < n; ++j) {
        double mean = 0;
        for (std::int64_t kk = 0; kk < k; ++kk) mean += spiky[static_cast<std::size_t>(j * k + kk)];
        mean /= static_cast<double>(k);
        for (std::int64_t kk = 0; kk < k; ++kk)
            spiky[static_cast<std::size_t>(j * k + kk)] -= static_cast<float>(mean);
    }
    auto alone = [&](const std::vector<float>& values) {
        Tensor t;
        t.dtype = DType::fp32;
        t.shape = Shape{n, k};
        t.data = const_cast<float*>(values.data());
        return packedWeight("", t, k, n, true, true)->precision();
    };
    const Precision evenAlone = alone(even), spikyAlone = alone(spiky);
    ASSERT_NE(evenAlone, spikyAlone) << "the two weights should take different formats alone";
    std::vector<float> both(even);
    both.insert(both.end(), spiky.begin(), spiky.end());
    Tensor t;
    t.dtype = DType::fp32;
    t.shape = Shape{2 * n, k};
    t.data = both.data();
    auto rank = [](Precision p) { return p == Precision::int8 ? 0 : p == Precision::bfloat16 ? 1 : 2; };
    const auto packed = packedSideBySide("", t, k, 2 * n, {n, n}, true);
    EXPECT_EQ(rank(packed->precision()), std::max(rank(evenAlone), rank(spikyAlone)));
    std::vector<float> twice(even);
    twice.insert(twice.end(), even.begin(), even.end());
    t.shape = Shape{2 * n, k};
    t.data = twice.data();
    EXPECT_EQ(packedSideBySide("", t, k, 2 * n, {n, n}, true)->precision(), evenAlone);
}

}  // namespace
}  // namespace platform::coreml::mil
