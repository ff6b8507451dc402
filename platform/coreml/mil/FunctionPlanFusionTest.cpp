// Element-wise and layout work the plan merges into the steps around it: the merged plan must give
// exactly the values of the separate ops. Each case builds the program twice, once as it is and once
// returning the intermediate values as well, which keeps every op separate.
#include <gtest/gtest.h>

#include "platform/accelerate/Blas.h"
#include "platform/accelerate/PackedGemm.h"
#include "platform/coreml/mil/FunctionPlan.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::BundleWriter;

struct Input {
    std::vector<std::int64_t> shape;
    unsigned seed;
};

// Plans of `program(false)` and `program(true)` (the second keeps the intermediates), run on the same
// random inputs; returns the first output of each.
struct Pair {
    std::shared_ptr<const FunctionPlan> plans[2];
    std::vector<float> results[2];
};

Pair runBoth(const std::filesystem::path& dir, const std::function<std::string(bool)>& program,
             const std::function<void(BundleWriter&)>& weights, const std::vector<Input>& inputs, bool half) {
    static int index = 0;
    Pair pair;
    for (int keep = 0; keep < 2; ++keep) {
        BundleWriter bundle(dir / ("Plan" + std::to_string(index++) + ".mlmodelc"));
        weights(bundle);
        bundle.program(program(keep == 1));
        bundle.write();
        const Program parsed = parseProgram(bundle.programText());
        pair.plans[keep] = FunctionPlan::build(*parsed.function("main"), bundle.path());
        const auto type = half ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
        auto lease = pair.plans[keep]->lease();
        std::vector<::testing::ArrayPtr> arrays;
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            std::size_t count = 1;
            for (auto d : inputs[k].shape) count *= static_cast<std::size_t>(d);
            arrays.push_back(
                ::testing::makeArray(inputs[k].shape, ::testing::randomValues(count, inputs[k].seed), type));
            pair.plans[keep]->bindInput(lease->workspace(), k, *arrays.back());
        }
        pair.plans[keep]->run(lease->workspace());
        const Tensor& out = pair.plans[keep]->output(lease->workspace(), 0);
        pair.results[keep].assign(out.f(), out.f() + out.count());
    }
    return pair;
}

// The products' splits take `count` threads while it lives.
struct BlasThreads {
    explicit BlasThreads(int count) { accelerate::setBlasThreadCount(count); }
    ~BlasThreads() { accelerate::setBlasThreadCount(0); }
};

std::string dims(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

// A one-dimensional convolution with a packed weight reads a [batch, positions, channels] input
// through the transpose before it, writes its output through the transpose after it, and takes the
// activation and the residual sum that follow, in either layout, pointwise or not.
TEST(FunctionPlanFusionTest, ConvolutionsAbsorbTransposesActivationAndResidual) {
    if (!accelerate::PackedMatrix::available()) GTEST_SKIP() << "no packed kernels on this processor";
    struct Case {
        const char* element;
        bool transposedIn, transposedOut;
        const char* activation;  // empty: none
        bool residual;
        std::int64_t kernel;
        std::size_t fusedSteps;
    };
    const Case cases[] = {
        {"fp32", true, true, "", true, 1, 1},      {"fp16", true, true, "", true, 1, 1},
        {"fp32", true, false, "", false, 1, 1},    {"fp16", false, true, "silu", true, 1, 1},
        {"fp32", true, true, "relu", false, 3, 1}, {"fp16", true, false, "sigmoid", true, 3, 1},
    };
    const std::int64_t B = 2, L = 37, Cin = 64, Cout = 96;
    ::testing::TemporaryDirectory tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.element) + " in " + std::to_string(c.transposedIn) + " out " +
                     std::to_string(c.transposedOut) + " " + c.activation + " kernel " +
                     std::to_string(c.kernel));
        const std::string t = c.element;
        const std::vector<std::int64_t> channelsFirstIn{B, Cin, L}, channelsFirstOut{B, Cout, L},
            channelsLastOut{B, L, Cout};
        const auto outShape = c.transposedOut ? channelsLastOut : channelsFirstOut;
        auto program = [&](bool keep) {
            auto tensor = [&](const std::vector<std::int64_t>& shape) {
                return "tensor<" + t + ", " + dims(shape) + ">";
            };
            std::string body = "        {{w}}\n        {{b}}\n";
            std::string in = "x", kept;
            if (c.transposedIn) {
                body += "        " + tensor(channelsFirstIn) +
                        " xt = transpose(x = x, perm = [0, 2, 1])[name = string(\"xt\")];\n";
                in = "xt";
                kept += ", xt";
            }
            body += "        " + tensor(channelsFirstOut) + " y = conv(x = " + in +
                    ", weight = w, bias = b, pad_type = string(\"same\"))[name = string(\"y\")];\n";
            std::string last = "y";
            kept += ", y";
            if (*c.activation) {
                body += "        " + tensor(channelsFirstOut) + " a = " + c.activation +
                        "(x = y)[name = string(\"a\")];\n";
                last = "a";
                kept += ", a";
            }
            if (c.transposedOut) {
                body += "        " + tensor(channelsLastOut) + " o = transpose(x = " + last +
                        ", perm = [0, -1, -2])[name = string(\"o\")];\n";
                last = "o";
                kept += ", o";
            }
            if (c.residual)
                body += "        " + tensor(outShape) + " z = add(x = r, y = " + last +
                        ")[name = string(\"z\")];\n";
            else
                body += "        " + tensor(outShape) + " z = identity(x = " + last +
                        ")[name = string(\"z\")];\n";
            const std::string x =
                "tensor<" + t + ", " +
                dims(c.transposedIn ? std::vector<std::int64_t>{B, L, Cin} : channelsFirstIn) + "> x";
            return "program(1.3)\n{\n    func main<ios18>(" + x + ", tensor<" + t + ", " + dims(outShape) +
                   "> r) {\n" + body + "    } -> (z" + (keep ? kept : "") + ");\n}\n";
        };
        auto weights = [&](BundleWriter& bundle) {
            bundle.weight("w", ::testing::randomValues(static_cast<std::size_t>(Cout * Cin * c.kernel), 31),
                          {Cout, Cin, c.kernel});
            bundle.weight("b", ::testing::randomValues(static_cast<std::size_t>(Cout), 32), {Cout});
        };
        const auto xShape = c.transposedIn ? std::vector<std::int64_t>{B, L, Cin} : channelsFirstIn;
        const Pair pair = runBoth(tmp.path(), program, weights, {{xShape, 33}, {outShape, 34}}, t == "fp16");
        // identity stays a step of its own when there is no residual to merge.
        EXPECT_EQ(pair.plans[0]->stepCount(), c.fusedSteps + (c.residual ? 0 : 1));
        EXPECT_GT(pair.plans[1]->stepCount(), pair.plans[0]->stepCount());
        ASSERT_EQ(pair.results[0].size(), static_cast<std::size_t>(B * L * Cout));
        EXPECT_EQ(pair.results[0], pair.results[1]);
    }
}

// A two-dimensional convolution with a packed weight (the pointwise convolutions of a subsampling
// front end) takes the activation after it; a residual sum after that stays a step of its own.
TEST(FunctionPlanFusionTest, TwoDimensionalConvolutionsTakeTheActivationAfterThem) {
    if (!accelerate::PackedMatrix::available()) GTEST_SKIP() << "no packed kernels on this processor";
    const std::int64_t Cin = 64, Cout = 80, H = 9, W = 7;
    ::testing::TemporaryDirectory tmp;
    for (const std::string t : {"fp32", "fp16"}) {
        for (const char* activation : {"relu", "silu"}) {
            for (const bool residual : {false, true}) {
                SCOPED_TRACE(t + " " + activation + (residual ? " residual" : ""));
                const std::string outType = "tensor<" + t + ", " + dims({1, Cout, H, W}) + ">";
                auto program = [&](bool keep) {
                    std::string body = "        {{w}}\n        {{b}}\n        " + outType +
                                       " y = conv(x = x, weight = w, bias = b, pad_type = "
                                       "string(\"valid\"))[name = string(\"y\")];\n        " +
                                       outType + " a = " + activation + "(x = y)[name = string(\"a\")];\n";
                    body += "        " + outType +
                            " z = " + (residual ? "add(x = r, y = a)" : "identity(x = a)") +
                            "[name = string(\"z\")];\n";
                    return "program(1.3)\n{\n    func main<ios18>(tensor<" + t + ", " + dims({1, Cin, H, W}) +
                           "> x, " + outType + " r) {\n" + body + "    } -> (z" + (keep ? ", y, a" : "") +
                           ");\n}\n";
                };
                auto weights = [&](BundleWriter& bundle) {
                    bundle.weight("w", ::testing::randomValues(static_cast<std::size_t>(Cout * Cin), 41),
                                  {Cout, Cin, 1, 1});
                    bundle.weight("b", ::testing::randomValues(static_cast<std::size_t>(Cout), 42), {Cout});
                };
                const Pair pair = runBoth(tmp.path(), program, weights,
                                          {{{1, Cin, H, W}, 43}, {{1, Cout, H, W}, 44}}, t == "fp16");
                // The convolution with its activation, then the sum or the identity.
                EXPECT_EQ(pair.plans[0]->stepCount(), 2u);
                EXPECT_EQ(pair.plans[1]->stepCount(), 3u);
                ASSERT_EQ(pair.results[0].size(), static_cast<std::size_t>(Cout * H * W));
                EXPECT_EQ(pair.results[0], pair.results[1]);
            }
        }
    }
}

// split into halves, sigmoid of the second and its product with the first become one step.
TEST(FunctionPlanFusionTest, GatedLinearUnitsBecomeOneStep) {
    struct Case {
        const char* element;
        std::vector<std::int64_t> shape;  // of x
        int axis;
        bool sizesGiven;  // split_sizes instead of num_splits
        bool gateFirst;   // mul(x = sigmoid(b), y = a)
    };
    const Case cases[] = {
        {"fp32", {2, 64, 37}, 1, false, false},
        {"fp16", {2, 64, 37}, 1, true, true},
        {"fp16", {3, 5, 50}, -1, false, false},
        {"fp32", {8, 18}, 0, true, false},
        // Long enough to be split over threads, whose bands stream their gates out; the second's
        // halves end off the stretches the bands make at a time.
        {"fp32", {1, 2048, 50}, 1, false, false},
        {"fp16", {3, 130, 301}, 1, false, true},
    };
    ::testing::TemporaryDirectory tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.element) + " axis " + std::to_string(c.axis));
        const std::string t = c.element;
        auto halfShape = c.shape;
        const std::size_t axis =
            static_cast<std::size_t>(c.axis < 0 ? c.axis + static_cast<int>(c.shape.size()) : c.axis);
        halfShape[axis] /= 2;
        const std::string h = "tensor<" + t + ", " + dims(halfShape) + ">";
        auto program = [&](bool keep) {
            const std::string parts = c.sizesGiven ? "split_sizes = [" + std::to_string(halfShape[axis]) +
                                                         ", " + std::to_string(halfShape[axis]) + "]"
                                                   : "num_splits = int32(2)";
            std::string body = "        (" + h + " a, " + h + " b) = split(x = x, " + parts +
                               ", axis = int32(" + std::to_string(c.axis) + "))[name = string(\"s\")];\n";
            body += "        " + h + " g = sigmoid(x = b)[name = string(\"g\")];\n";
            body += "        " + h + " z = mul(x = " + (c.gateFirst ? "g, y = a" : "a, y = g") +
                    ")[name = string(\"z\")];\n";
            return "program(1.3)\n{\n    func main<ios18>(tensor<" + t + ", " + dims(c.shape) + "> x) {\n" +
                   body + "    } -> (z" + (keep ? ", a, b, g" : "") + ");\n}\n";
        };
        const Pair pair = runBoth(
            tmp.path(), program, [](BundleWriter&) {}, {{c.shape, 41}}, t == "fp16");
        EXPECT_EQ(pair.plans[0]->stepCount(), 1u);
        EXPECT_EQ(pair.plans[1]->stepCount(), 3u);
        EXPECT_EQ(pair.results[0], pair.results[1]);
    }
}

// A convolution computed directly (depthwise, grouped through BLAS, or over few taps a channel) takes
// the batch_norm and the activation after it.
TEST(FunctionPlanFusionTest, DirectConvolutionsAbsorbBatchNormAndActivation) {
    struct Case {
        const char* element;
        std::int64_t groups;  // 0: depthwise
        bool affine;          // gamma and beta given
        const char* activation;
        std::size_t fusedSteps;
        std::int64_t K = 9;
    };
    const Case cases[] = {
        {"fp32", 0, true, "silu", 1},     {"fp16", 0, true, "silu", 1},    {"fp16", 0, false, "", 1},
        {"fp32", 2, true, "relu", 1},     {"fp16", 2, false, "tanh", 1},   {"fp32", 0, true, "sigmoid", 1},
        {"fp32", 12, true, "relu", 1, 3}, {"fp16", 8, true, "relu", 1, 3}, {"fp32", 12, false, "silu", 1, 5},
    };
    const std::int64_t B = 2, C = 24, L = 41;
    ::testing::TemporaryDirectory tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.element) + " groups " + std::to_string(c.groups) + " " + c.activation +
                     " kernel " + std::to_string(c.K));
        const std::int64_t K = c.K;
        const std::string t = c.element;
        const std::int64_t groups = c.groups == 0 ? C : c.groups;
        const std::string x = "tensor<" + t + ", " + dims({B, C, L}) + ">";
        auto program = [&](bool keep) {
            std::string body = "        {{w}}\n        {{b}}\n        {{mean}}\n        {{var}}\n";
            if (c.affine) body += "        {{gamma}}\n        {{beta}}\n";
            body += "        " + x +
                    " y = conv(x = x, weight = w, bias = b, pad_type = string(\"same\"), groups = int32(" +
                    std::to_string(groups) + "))[name = string(\"y\")];\n";
            body += "        " + x + " n = batch_norm(x = y, mean = mean, variance = var" +
                    (c.affine ? ", gamma = gamma, beta = beta" : "") + ", epsilon = " + t +
                    "(0.001))[name = string(\"n\")];\n";
            std::string last = "n", kept = ", y";
            if (*c.activation) {
                body += "        " + x + " a = " + c.activation + "(x = n)[name = string(\"a\")];\n";
                last = "a";
                kept += ", n";
            }
            return "program(1.3)\n{\n    func main<ios18>(" + x + " x) {\n" + body + "    } -> (" + last +
                   (keep ? kept : "") + ");\n}\n";
        };
        auto weights = [&](BundleWriter& bundle) {
            const std::int64_t perGroup = C / groups;
            bundle.weight("w", ::testing::randomValues(static_cast<std::size_t>(C * perGroup * K), 51),
                          {C, perGroup, K});
            bundle.weight("b", ::testing::randomValues(static_cast<std::size_t>(C), 52), {C});
            bundle.weight("mean", ::testing::randomValues(static_cast<std::size_t>(C), 53), {C});
            bundle.weight("var", ::testing::randomValues(static_cast<std::size_t>(C), 54, 0.5f, 2.0f), {C});
            bundle.weight("gamma", ::testing::randomValues(static_cast<std::size_t>(C), 55, 0.5f, 1.5f), {C});
            bundle.weight("beta", ::testing::randomValues(static_cast<std::size_t>(C), 56), {C});
        };
        const Pair pair = runBoth(tmp.path(), program, weights, {{{B, C, L}, 57}}, t == "fp16");
        EXPECT_EQ(pair.plans[0]->stepCount(), c.fusedSteps);
        EXPECT_GT(pair.plans[1]->stepCount(), c.fusedSteps);
        ASSERT_EQ(pair.results[0].size(), static_cast<std::size_t>(B * C * L));
        EXPECT_EQ(pair.results[0], pair.results[1]);
    }
}

// Products of attention heads read operands laid out [batch, rows, heads, columns] through the
// transposes before them and write through the transpose after them.
TEST(FunctionPlanFusionTest, HeadProductsAbsorbTransposesOfTheHeadAxis) {
    struct Case {
        const char* element;
        bool viaX, viaY, viaOut;
        bool transposeX, transposeY;
        std::size_t fusedSteps;
        int bias = 0;  // x is first x + u ([H, columns]; 1) or u + x (u [1, 1, H, columns]; 2)
    };
    const Case cases[] = {
        {"fp32", true, true, false, false, true, 1},     {"fp16", true, true, true, false, true, 1},
        {"fp32", false, true, true, false, false, 1},    {"fp16", true, false, true, true, false, 1},
        {"fp32", true, false, false, false, false, 1},   {"fp32", true, true, false, false, true, 1, 1},
        {"fp16", true, true, true, false, true, 1, 2},   {"fp32", true, false, true, false, false, 1, 2},
        {"fp16", true, false, false, true, false, 2, 1},  // a transposed x keeps its sum
    };
    const std::int64_t B = 2, H = 3, M = 19, N = 23, K = 16;
    ::testing::TemporaryDirectory tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.element) + " x " + std::to_string(c.viaX) + " y " +
                     std::to_string(c.viaY) + " out " + std::to_string(c.viaOut) + " tx " +
                     std::to_string(c.transposeX) + " ty " + std::to_string(c.transposeY) + " bias " +
                     std::to_string(c.bias));
        const std::string t = c.element;
        auto tensor = [&](const std::vector<std::int64_t>& shape) {
            return "tensor<" + t + ", " + dims(shape) + ">";
        };
        // Per head, x is M x K (K x M when transposed) and y K x N (N x K when transposed).
        const std::int64_t xr = c.transposeX ? K : M, xc = c.transposeX ? M : K;
        const std::int64_t yr = c.transposeY ? N : K, yc = c.transposeY ? K : N;
        const std::vector<std::int64_t> xIn =
            c.viaX ? std::vector<std::int64_t>{B, xr, H, xc} : std::vector<std::int64_t>{B, H, xr, xc};
        const std::vector<std::int64_t> yIn =
            c.viaY ? std::vector<std::int64_t>{B, yr, H, yc} : std::vector<std::int64_t>{B, H, yr, yc};
        const std::vector<std::int64_t> outShape =
            c.viaOut ? std::vector<std::int64_t>{B, M, H, N} : std::vector<std::int64_t>{B, H, M, N};
        auto program = [&](bool keep) {
            std::string body, kept;
            std::string xa = "x", ya = "y";
            if (c.bias) {
                body += "        {{u}}\n        " + tensor(xIn) + " xb = add(" +
                        (c.bias == 1 ? "x = x, y = u" : "x = u, y = x") + ")[name = string(\"xb\")];\n";
                xa = "xb";
                kept += ", xb";
            }
            if (c.viaX) {
                body += "        " + tensor({B, H, xr, xc}) + " xt = transpose(x = " + xa +
                        ", perm = [0, 2, 1, 3])[name = string(\"xt\")];\n";
                xa = "xt";
                kept += ", xt";
            }
            if (c.viaY) {
                body += "        " + tensor({B, H, yr, yc}) +
                        " yt = transpose(x = y, perm = [0, -2, 1, -1])[name = string(\"yt\")];\n";
                ya = "yt";
                kept += ", yt";
            }
            body += "        " + tensor({B, H, M, N}) + " p = matmul(x = " + xa + ", y = " + ya +
                    ", transpose_x = " + (c.transposeX ? "true" : "false") +
                    ", transpose_y = " + (c.transposeY ? "true" : "false") + ")[name = string(\"p\")];\n";
            std::string last = "p";
            if (c.viaOut) {
                body += "        " + tensor(outShape) +
                        " z = transpose(x = p, perm = [0, 2, 1, 3])[name = string(\"z\")];\n";
                last = "z";
                kept += ", p";
            }
            return "program(1.3)\n{\n    func main<ios18>(" + tensor(xIn) + " x, " + tensor(yIn) + " y) {\n" +
                   body + "    } -> (" + last + (keep ? kept : "") + ");\n}\n";
        };
        auto weights = [&](BundleWriter& bundle) {
            if (!c.bias) return;
            bundle.weight(
                "u", ::testing::randomValues(static_cast<std::size_t>(H * xc), 63),
                c.bias == 1 ? std::vector<std::int64_t>{H, xc} : std::vector<std::int64_t>{1, 1, H, xc},
                t == "fp16" ? BundleWriter::WeightType::float16 : BundleWriter::WeightType::float32);
        };
        const Pair pair = runBoth(tmp.path(), program, weights, {{xIn, 61}, {yIn, 62}}, t == "fp16");
        EXPECT_EQ(pair.plans[0]->stepCount(), c.fusedSteps);
        EXPECT_GT(pair.plans[1]->stepCount(), c.fusedSteps);
        ASSERT_EQ(pair.results[0].size(), static_cast<std::size_t>(B * H * M * N));
        EXPECT_EQ(pair.results[0], pair.results[1]);
    }
}

// The sum and the scaling before a softmax are computed in its pass over each row.
TEST(FunctionPlanFusionTest, SoftmaxAbsorbsTheSumAndScaleBeforeIt) {
    struct Case {
        const char* element;
        bool sum, scaled, scaleFirst;  // scaleFirst: mul(x = scale, y = value)
        int axis;
    };
    const Case cases[] = {
        {"fp32", true, true, false, -1},  {"fp16", true, true, true, -1}, {"fp16", false, true, false, 3},
        {"fp32", true, false, false, -1}, {"fp16", true, true, false, 2},
    };
    const std::vector<std::int64_t> shape{2, 3, 17, 45};
    ::testing::TemporaryDirectory tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.element) + " sum " + std::to_string(c.sum) + " scaled " +
                     std::to_string(c.scaled) + " axis " + std::to_string(c.axis));
        const std::string t = c.element, type = "tensor<" + std::string(c.element) + ", " + dims(shape) + ">";
        auto program = [&](bool keep) {
            std::string body, kept, last = "a";
            if (c.sum) {
                body += "        " + type + " s = add(x = a, y = b)[name = string(\"s\")];\n";
                last = "s";
                kept += ", s";
            }
            if (c.scaled) {
                const std::string scale = t + "(0.37)";
                body += "        " + type +
                        " m = mul(x = " + (c.scaleFirst ? scale + ", y = " + last : last + ", y = " + scale) +
                        ")[name = string(\"m\")];\n";
                last = "m";
                kept += ", m";
            }
            body += "        " + type + " z = softmax(x = " + last + ", axis = int32(" +
                    std::to_string(c.axis) + "))[name = string(\"z\")];\n";
            return "program(1.3)\n{\n    func main<ios18>(" + type + " a, " + type + " b) {\n" + body +
                   "    } -> (z" + (keep ? kept : "") + ");\n}\n";
        };
        const Pair pair = runBoth(
            tmp.path(), program, [](BundleWriter&) {}, {{shape, 71}, {shape, 72}}, t == "fp16");
        EXPECT_EQ(pair.plans[0]->stepCount(), 1u);
        EXPECT_GT(pair.plans[1]->stepCount(), 1u);
        EXPECT_EQ(pair.results[0], pair.results[1]);
    }
}

// The relative shift of attention scores [1, H, T, 2T - 1] in `source` into z [1, H, T, T]: pad,
// reshape, slice_by_index, reshape, slice_by_index (values p, r, d, b, z).
// The shift keeps the columns from `first` on of each row it makes: from 0 (the relative shift of
// attention), each row reads only the same row of the source; from T - 1, later rows of it too.
std::string relativeShift(const char* e, std::int64_t H, std::int64_t T, const std::string& source,
                          std::int64_t first = 0) {
    const std::int64_t P = 2 * T - 1;
    auto t = [](const char* element, std::vector<std::int64_t> shape) {
        return "        tensor<" + std::string(element) + ", " + dims(shape) + "> ";
    };
    return t(e, {1, H, T, P + 1}) + "p = pad(x = " + source +
           ", pad = [0, 0, 0, 0, 0, 0, 1, 0], mode = string(\"constant\"), constant_val = " + e +
           "(0))[name = string(\"p\")];\n" + t(e, {1, H, P + 1, T}) +
           "r = reshape(x = p, shape = " + dims({1, H, P + 1, T}) + ")[name = string(\"r\")];\n" +
           t(e, {1, H, P, T}) +
           "d = slice_by_index(x = r, begin = [0, 0, 1, 0], end = " + dims({1, H, P + 1, T}) +
           ")[name = string(\"d\")];\n" + t(e, {1, H, T, P}) +
           "b = reshape(x = d, shape = " + dims({1, H, T, P}) + ")[name = string(\"b\")];\n" +
           t(e, {1, H, T, T}) + "z = slice_by_index(x = b, begin = " + dims({0, 0, 0, first}) +
           ", end = " + dims({1, H, T, first + T}) + ")[name = string(\"z\")];\n";
}

// A run of pad, reshape and slice_by_index (the relative shift of attention scores among them)
// becomes one gather with the same values, the pad's constant included where it survives (rounded
// to half precision as the pad rounds it for half-precision values).
TEST(FunctionPlanFusionTest, PadReshapeAndSliceRunsBecomeOneGather) {
    struct Case {
        const char* name;
        const char* element;
        std::string body;  // from x to z
        std::vector<std::int64_t> out;
        std::string kept;
        std::size_t fusedSteps;
    };
    const std::int64_t H = 3, T = 11, P = 2 * T - 1;
    auto t = [](const char* element, std::vector<std::int64_t> shape) {
        return "        tensor<" + std::string(element) + ", " + dims(shape) + "> ";
    };
    auto shift = [&](const char* e) { return relativeShift(e, H, T, "x"); };
    // A pad whose constant survives the strided slice after it.
    auto padKept = [&](const char* e, const std::string& constant) {
        return t(e, {1, H, T, P + 3}) +
               "p = pad(x = x, pad = [0, 0, 0, 0, 0, 0, 2, 1], mode = string(\"constant\"), constant_val = "
               "fp32(" +
               constant + "))[name = string(\"p\")];\n" + t(e, {1, H, T, 9}) +
               "z = slice_by_index(x = p, begin = [0, 0, 0, 1], end = [1, 3, 11, 19], stride = [1, 1, 1, "
               "2])[name = string(\"z\")];\n";
    };
    const Case cases[] = {
        {"relative shift", "fp32", shift("fp32"), {1, H, T, T}, ", p, d", 1},
        {"relative shift", "fp16", shift("fp16"), {1, H, T, T}, ", r, b", 1},
        {"pad kept", "fp32", padKept("fp32", "-7.5"), {1, H, T, 9}, ", p", 1},
        // A constant half precision cannot hold: written as the pad writes it into half values.
        {"pad kept", "fp16", padKept("fp16", "0.1"), {1, H, T, 9}, ", p", 1},
        {"reflect",
         "fp16",
         t("fp16", {1, H, T + 4, P}) +
             "p = pad(x = x, pad = [0, 0, 0, 0, 2, 2, 0, 0], mode = string(\"reflect\"))[name = "
             "string(\"p\")];\n" +
             t("fp16", {1, H * (T + 4), P}) + "r = reshape(x = p, shape = " + dims({1, H * (T + 4), P}) +
             ")[name = string(\"r\")];\n" + t("fp16", {1, 20, P}) +
             "z = slice_by_index(x = r, begin = [0, 5, 0], end = [1, 25, 21])[name = string(\"z\")];\n",
         {1, 20, P},
         ", r",
         1},
    };
    ::testing::TemporaryDirectory tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.element);
        auto program = [&](bool keep) {
            return "program(1.3)\n{\n    func main<ios18>(tensor<" + std::string(c.element) + ", " +
                   dims({1, H, T, P}) + "> x) {\n" + c.body + "    } -> (z" + (keep ? c.kept : "") +
                   ");\n}\n";
        };
        const Pair pair = runBoth(
            tmp.path(), program, [](BundleWriter&) {}, {{{1, H, T, P}, 91}},
            std::string(c.element) == "fp16");
        EXPECT_EQ(pair.plans[0]->stepCount(), c.fusedSteps);
        EXPECT_GT(pair.plans[1]->stepCount(), c.fusedSteps);
        std::int64_t count = 1;
        for (auto d : c.out) count *= d;
        ASSERT_EQ(pair.results[0].size(), static_cast<std::size_t>(count));
        EXPECT_EQ(pair.results[0], pair.results[1]);
    }
}

// An input declared with dimensions whose product passes 64 bits (with or without a zero after them)
// is no source for the gather table: counting its elements overflowed (undefined; the sanitizers
// abort) while the plan was built. The pad and slice stay two steps.
TEST(FunctionPlanFusionTest, APadOfAnInputPastTheCountIsLeftAsItIs) {
    ::testing::TemporaryDirectory tmp;
    for (const std::string shape :
         {"[2147483647, 2147483647, 2147483647, 4]", "[2147483647, 2147483647, 2147483647, 0]"}) {
        SCOPED_TRACE(shape);
        BundleWriter bundle(tmp.path() / "Past.mlmodelc");
        bundle.program(
            "program(1.3)\n{\n    func main<ios18>(tensor<fp32, " + shape + "> x) {\n" +
            "        tensor<fp32, [?, ?, ?, ?]> p = pad(x = x, pad = [0, 0, 0, 0, 0, 0, 2, 1], mode = "
            "string(\"constant\"), constant_val = fp32(0))[name = string(\"p\")];\n"
            "        tensor<fp32, [?, ?, ?, ?]> z = slice_by_index(x = p, begin = [0, 0, 0, 1], end = "
            "[1, 1, 1, 3])[name = string(\"z\")];\n    } -> (z);\n}\n");
        bundle.write();
        const Program parsed = parseProgram(bundle.programText());
        const auto plan = FunctionPlan::build(*parsed.function("main"), bundle.path());
        EXPECT_EQ(plan->stepCount(), 2u);
    }
}

// Content scores plus shifted position scores, scaled, into a softmax: the softmax reads the shifted
// scores through the shift's table when they are its addend (one step), and the same values come out
// when the shift is the other operand of the sum (a gather and a softmax) or kept separate.
TEST(FunctionPlanFusionTest, SoftmaxReadsAShiftedAddendThroughTheShiftsTable) {
    const std::int64_t H = 3, T = 11, P = 2 * T - 1;
    ::testing::TemporaryDirectory tmp;
    for (const char* e : {"fp32", "fp16"}) {
        for (bool shiftedAddend : {true, false}) {
            SCOPED_TRACE(std::string(e) + (shiftedAddend ? " shift as addend" : " shift as x"));
            const std::string scores = "tensor<" + std::string(e) + ", " + dims({1, H, T, T}) + ">";
            auto program = [&](bool keep) {
                const std::string sum = shiftedAddend ? "x = a, y = z" : "x = z, y = a";
                const std::string body = relativeShift(e, H, T, "x") + "        " + scores + " s = add(" +
                                         sum + ")[name = string(\"s\")];\n        " + scores +
                                         " m = mul(x = s, y = " + e +
                                         "(0.125))[name = string(\"m\")];\n        " + scores +
                                         " w = softmax(x = m, axis = int32(-1))[name = string(\"w\")];\n";
                return "program(1.3)\n{\n    func main<ios18>(" + scores + " a, tensor<" + std::string(e) +
                       ", " + dims({1, H, T, P}) + "> x) {\n" + body + "    } -> (w" + (keep ? ", z" : "") +
                       ");\n}\n";
            };
            const Pair pair = runBoth(
                tmp.path(), program, [](BundleWriter&) {}, {{{1, H, T, T}, 97}, {{1, H, T, P}, 98}},
                std::string(e) == "fp16");
            EXPECT_EQ(pair.plans[0]->stepCount(), shiftedAddend ? 1u : 2u);
            ASSERT_EQ(pair.results[0].size(), static_cast<std::size_t>(H * T * T));
            EXPECT_EQ(pair.results[0], pair.results[1]);
        }
    }
}

// Position scores that only the relative shift reads (about half of them) are computed only where
// the shift takes them, with the heads read interleaved or not: the same values as the whole product.
// Positions shared by every head (batches that broadcast) keep the whole product, whose own path
// takes them: computing only some columns had made every prediction fail.
TEST(FunctionPlanFusionTest, ProductsThatOnlyAShiftReadsGiveTheSameValues) {
    const std::int64_t H = 2, T = 80, P = 2 * T - 1, D = 16;
    ::testing::TemporaryDirectory tmp;
    enum class Heads { apart, interleaved, sharedPositions };
    for (const char* e : {"fp32", "fp16"}) {
        for (Heads heads : {Heads::apart, Heads::interleaved, Heads::sharedPositions}) {
            const bool interleaved = heads == Heads::interleaved;
            SCOPED_TRACE(std::string(e) + (interleaved ? " interleaved" : "") +
                         (heads == Heads::sharedPositions ? " positions shared by the heads" : ""));
            auto t = [&](std::vector<std::int64_t> shape) {
                return "        tensor<" + std::string(e) + ", " + dims(shape) + "> ";
            };
            const std::vector<std::int64_t> qShape =
                interleaved ? std::vector<std::int64_t>{1, T, H, D} : std::vector<std::int64_t>{1, H, T, D};
            const std::vector<std::int64_t> pShape{1, heads == Heads::sharedPositions ? 1 : H, P, D};
            auto program = [&](bool keep) {
                std::string body, q = "x";
                if (interleaved) {
                    body += t({1, H, T, D}) +
                            "q = transpose(x = x, perm = [0, 2, 1, 3])[name = string(\"q\")];\n";
                    q = "q";
                }
                body += t({1, H, T, P}) + "s = matmul(x = " + q +
                        ", y = y, transpose_x = false, transpose_y = true)[name = string(\"s\")];\n";
                body += relativeShift(e, H, T, "s");
                return "program(1.3)\n{\n    func main<ios18>(tensor<" + std::string(e) + ", " +
                       dims(qShape) + "> x, tensor<" + e + ", " + dims(pShape) + "> y) {\n" + body +
                       "    } -> (z" + (keep ? ", s" : "") + ");\n}\n";
            };
            const Pair pair = runBoth(
                tmp.path(), program, [](BundleWriter&) {}, {{qShape, 95}, {pShape, 96}},
                std::string(e) == "fp16");
            EXPECT_EQ(pair.plans[0]->stepCount(), 2u);
            ASSERT_EQ(pair.results[0].size(), static_cast<std::size_t>(H * T * T));
            EXPECT_EQ(pair.results[0], pair.results[1]);
        }
    }
}

// Relative-position attention (content and position scores, the shift, the sum and scaling, the
// softmax and the context) is taken a head at a time, each head's steps one after another on one
// thread, and where the heads do not share evenly among the threads each head's rows in parts (two
// parts on eight threads, three on three). A thread taking several heads (one thread, or two heads
// each on two) keeps their scores where it kept the first head's: the same values as the steps over
// all heads in turn,
// whichever score product comes first, also when the position scores' queries are wider than the
// content scores' (each product sums its queries and their bias per head in a scratch of its own: in
// one, the heads running side by side overwrote each other's sums). A shift whose rows read later
// rows of the position scores keeps each head whole: a part would read rows another part is still
// making. Half precision, or a softmax read elsewhere too, keeps the steps over all heads.
TEST(FunctionPlanFusionTest, AttentionRunsAHeadAtATimeWithTheValuesOfTheStepsInTurn) {
    struct Case {
        const char* element;
        bool contentFirst;
        std::size_t runs;
        std::int64_t positionWidth;  // of the position scores' queries and positions
        int rounds;                  // heads side by side may overwrite each other only at times
        int threads = 4;
        std::int64_t shiftFrom = 0;  // see relativeShift
    };
    const std::int64_t H = 4, T = 70, P = 2 * T - 1, D = 16;
    const Case cases[] = {
        {"fp32", true, 1, D, 1},           {"fp32", false, 1, D, 1},         {"fp16", true, 0, D, 1},
        {"fp32", true, 1, 64, 8},          {"fp32", true, 1, D, 8, 8},       {"fp32", false, 1, 64, 8, 8},
        {"fp32", true, 1, D, 8, 8, T - 1}, {"fp32", false, 1, D, 8, 3},      {"fp32", true, 1, D, 1, 1},
        {"fp32", false, 1, 64, 8, 2},      {"fp32", true, 1, D, 1, 1, T - 1}};
    ::testing::TemporaryDirectory tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.element) + (c.contentFirst ? " content first" : " position first") +
                     ", position width " + std::to_string(c.positionWidth) + ", " +
                     std::to_string(c.threads) + " threads, shift from " + std::to_string(c.shiftFrom));
        const BlasThreads threads(c.threads);
        const std::string e = c.element;
        const std::int64_t DP = c.positionWidth;
        auto t = [&](std::vector<std::int64_t> shape) {
            return "        tensor<" + e + ", " + dims(shape) + "> ";
        };
        auto program = [&](bool keep) {
            std::string body = "        {{u}}\n        {{vb}}\n";
            body += t({1, T, H, D}) + "qu = add(x = q, y = u)[name = string(\"qu\")];\n";
            body += t({1, T, H, DP}) + "qv = add(x = qp, y = vb)[name = string(\"qv\")];\n";
            // Keys, values and positions computed here: their storage is free again after their last
            // reader, so a later result may take it unless the heads' steps keep it.
            for (const char* n : {"k", "v"})
                body += t({1, T, H, D}) + n + "c = mul(x = " + n + ", y = " + e + "(0.5))[name = string(\"" +
                        n + "c\")];\n";
            body += t({1, P, H, DP}) + "pc = mul(x = pe, y = " + e + "(0.5))[name = string(\"pc\")];\n";
            body +=
                t({1, H, T, D}) + "qut = transpose(x = qu, perm = [0, 2, 1, 3])[name = string(\"qut\")];\n";
            body +=
                t({1, H, T, DP}) + "qvt = transpose(x = qv, perm = [0, 2, 1, 3])[name = string(\"qvt\")];\n";
            for (const char* n : {"k", "v"}) {
                body += t({1, H, T, D}) + n + "t = transpose(x = " + n +
                        "c, perm = [0, 2, 1, 3])[name = string(\"" + n + "t\")];\n";
            }
            body +=
                t({1, H, P, DP}) + "pt = transpose(x = pc, perm = [0, 2, 1, 3])[name = string(\"pt\")];\n";
            const std::string content = t({1, H, T, T}) +
                                        "ac = matmul(x = qut, y = kt, transpose_x = false, transpose_y = "
                                        "true)[name = string(\"ac\")];\n";
            const std::string position = t({1, H, T, P}) +
                                         "bd = matmul(x = qvt, y = pt, transpose_x = false, transpose_y = "
                                         "true)[name = string(\"bd\")];\n";
            body += c.contentFirst ? content + position : position + content;
            body += relativeShift(c.element, H, T, "bd", c.shiftFrom);
            body += t({1, H, T, T}) + "s = add(x = ac, y = z)[name = string(\"s\")];\n";
            body += t({1, H, T, T}) + "m = mul(x = s, y = " + e + "(0.125))[name = string(\"m\")];\n";
            body += t({1, H, T, T}) + "w = softmax(x = m, axis = int32(-1))[name = string(\"w\")];\n";
            body += t({1, H, T, D}) +
                    "cx = matmul(x = w, y = vt, transpose_x = false, transpose_y = false)[name = "
                    "string(\"cx\")];\n";
            body += t({1, T, H, D}) + "ct = transpose(x = cx, perm = [0, 2, 1, 3])[name = string(\"ct\")];\n";
            const std::string heads = "tensor<" + e + ", " + dims({1, T, H, D}) + ">";
            return "program(1.3)\n{\n    func main<ios18>(" + heads + " q, tensor<" + e + ", " +
                   dims({1, T, H, DP}) + "> qp, " + heads + " k, " + heads + " v, tensor<" + e + ", " +
                   dims({1, P, H, DP}) + "> pe) {\n" + body + "    } -> (ct" + (keep ? ", w" : "") +
                   ");\n}\n";
        };
        auto weights = [&](BundleWriter& bundle) {
            const auto type =
                e == "fp16" ? BundleWriter::WeightType::float16 : BundleWriter::WeightType::float32;
            bundle.weight("u", ::testing::randomValues(static_cast<std::size_t>(H * D), 71), {H, D}, type);
            bundle.weight("vb", ::testing::randomValues(static_cast<std::size_t>(H * DP), 72), {H, DP}, type);
        };
        for (int round = 0; round < c.rounds; ++round) {
            const Pair pair = runBoth(tmp.path(), program, weights,
                                      {{{1, T, H, D}, 73},
                                       {{1, T, H, DP}, 77},
                                       {{1, T, H, D}, 74},
                                       {{1, T, H, D}, 75},
                                       {{1, P, H, DP}, 76}},
                                      e == "fp16");
            EXPECT_EQ(pair.plans[0]->batchwiseRunCount(), c.runs);
            EXPECT_EQ(pair.plans[1]->batchwiseRunCount(), 0u);
            EXPECT_EQ(pair.plans[0]->stepCount(), 7u);
            ASSERT_EQ(pair.results[0].size(), static_cast<std::size_t>(T * H * D));
            ASSERT_EQ(pair.results[0], pair.results[1]) << "round " << round;
        }
    }
}

// Attention without position scores (one score product, perhaps with a mask of the scores' shape
// added, the scaling, the softmax and the context) is taken a head at a time too, each head whole or
// its rows in parts, with the values of the steps in turn. A thread taking several heads keeps their
// scores at one place, but reads each head's own mask.
TEST(FunctionPlanFusionTest, PlainAttentionRunsAHeadAtATime) {
    struct Case {
        std::int64_t heads, rows;
        bool masked;
        int threads = 8;
    };
    // On eight threads: 29 rows are too few to part; four heads of 45 rows come in two parts each, two
    // heads (which alone would leave most threads idle) in two parts too. On one thread and on two,
    // each thread takes several heads whole.
    const Case cases[] = {{4, 29, false}, {4, 29, true},    {4, 45, false},    {4, 45, true},
                          {2, 45, true},  {4, 45, true, 1}, {4, 29, false, 1}, {4, 45, true, 2}};
    const std::int64_t D = 16;
    ::testing::TemporaryDirectory tmp;
    for (const auto& [H, T, masked, count] : cases) {
        SCOPED_TRACE(std::string(masked ? "masked" : "unmasked") + ", " + std::to_string(H) + " heads of " +
                     std::to_string(T) + " rows, " + std::to_string(count) + " threads");
        const BlasThreads threads(count);
        auto t = [&](std::vector<std::int64_t> shape) {
            return "        tensor<fp32, " + dims(shape) + "> ";
        };
        auto program = [&](bool keep) {
            std::string body;
            for (const char* n : {"q", "k", "v"}) {
                body += t({1, T, H, D}) + n + "c = mul(x = " + n + ", y = fp32(0.5))[name = string(\"" + n +
                        "c\")];\n";
                body += t({1, H, T, D}) + n + "t = transpose(x = " + n +
                        "c, perm = [0, 2, 1, 3])[name = string(\"" + n + "t\")];\n";
            }
            body += t({1, H, T, T}) +
                    "s = matmul(x = qt, y = kt, transpose_x = false, transpose_y = true)[name = "
                    "string(\"s\")];\n";
            std::string scores = "s";
            if (masked) {
                body += t({1, H, T, T}) + "sm = add(x = s, y = mask)[name = string(\"sm\")];\n";
                scores = "sm";
            }
            body +=
                t({1, H, T, T}) + "sc = mul(x = " + scores + ", y = fp32(0.25))[name = string(\"sc\")];\n";
            body += t({1, H, T, T}) + "w = softmax(x = sc, axis = int32(-1))[name = string(\"w\")];\n";
            body += t({1, H, T, D}) +
                    "cx = matmul(x = w, y = vt, transpose_x = false, transpose_y = false)[name = "
                    "string(\"cx\")];\n";
            body += t({1, T, H, D}) + "ct = transpose(x = cx, perm = [0, 2, 1, 3])[name = string(\"ct\")];\n";
            const std::string heads = "tensor<fp32, " + dims({1, T, H, D}) + ">";
            return "program(1.3)\n{\n    func main<ios18>(" + heads + " q, " + heads + " k, " + heads +
                   " v, tensor<fp32, " + dims({1, H, T, T}) + "> mask) {\n" + body + "    } -> (ct" +
                   (keep ? ", w" : "") + ");\n}\n";
        };
        const Pair pair = runBoth(
            tmp.path(), program, [](BundleWriter&) {},
            {{{1, T, H, D}, 91}, {{1, T, H, D}, 92}, {{1, T, H, D}, 93}, {{1, H, T, T}, 94}}, false);
        EXPECT_EQ(pair.plans[0]->batchwiseRunCount(), 1u);
        EXPECT_EQ(pair.plans[1]->batchwiseRunCount(), 0u);
        ASSERT_EQ(pair.results[0].size(), static_cast<std::size_t>(T * H * D));
        EXPECT_EQ(pair.results[0], pair.results[1]);
    }
}

// A depthwise convolution takes in the convolution that makes its input (a subsampling front end's
// first convolution, its activation merged, and the strided depthwise one after it): one step, with
// the values of the two apart, bands of rows or not, padded or not, with the depthwise convolution's
// own bias and activation. The front end's first convolution, over nine taps, is made straight from
// its weight; over two input channels the first takes a packed weight. A pointwise first one (a
// front end's later stages) reads its input's rows as they stand, through a packed weight or over few
// taps. A second convolution grouped but not depthwise, or a first one in groups over few taps, stays
// two steps.
TEST(FunctionPlanFusionTest, ADepthwiseConvolutionTakesInTheConvolutionBeforeIt) {
    if (!accelerate::PackedMatrix::available()) GTEST_SKIP() << "no packed kernels on this processor";
    struct Case {
        const char* name;
        std::int64_t batch, in, channels, height, width;
        std::string first, second;        // the two convolutions' geometry arguments
        std::int64_t kernel, groupWidth;  // the second convolution's kernel and input channels a group
        bool firstBias, firstRelu, secondBias, secondRelu;
        std::size_t fusedSteps;
        std::int64_t firstGroups = 1, firstKernel = 3;
    };
    const std::string strided = ", strides = [2, 2], pad_type = string(\"custom\"), pad = [1, 1, 1, 1]";
    const std::string same = ", pad_type = string(\"same\")";
    const std::string valid = ", pad_type = string(\"valid\")";
    const Case cases[] = {
        {"front end", 1, 1, 256, 45, 64, strided, strided, 3, 1, true, true, false, false, 1},
        {"same length", 2, 2, 256, 21, 40, same, same, 5, 1, false, false, true, true, 1},
        {"grouped", 1, 2, 256, 9, 16, same, same, 3, 2, true, true, false, false, 2},
        {"first grouped", 1, 2, 256, 9, 16, same + ", groups = int32(2)", same, 3, 1, true, true, false,
         false, 2, 2},
        {"pointwise, packed", 2, 32, 256, 47, 32, valid, strided, 3, 1, true, true, false, false, 1, 1, 1},
        {"pointwise, few taps", 1, 3, 64, 30, 24, valid, same, 3, 1, true, false, true, true, 1, 1, 1},
    };
    auto out = [](std::int64_t n, const std::string& geometry, std::int64_t kernel) {
        return geometry.find("strides") != std::string::npos ? (n + 2 - kernel) / 2 + 1 : n;
    };
    ::testing::TemporaryDirectory tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t h1 = out(c.height, c.first, c.firstKernel),
                           w1 = out(c.width, c.first, c.firstKernel);
        const std::int64_t h2 = out(h1, c.second, c.kernel), w2 = out(w1, c.second, c.kernel);
        auto tensor = [](const std::vector<std::int64_t>& shape) {
            return "tensor<fp32, " + dims(shape) + ">";
        };
        auto program = [&](bool keep) {
            std::string body = "        {{w1}}\n        {{b1}}\n        {{w2}}\n        {{b2}}\n";
            body += "        " + tensor({c.batch, c.channels, h1, w1}) + " c1 = conv(x = x, weight = w1" +
                    (c.firstBias ? ", bias = b1" : "") + c.first + ")[name = string(\"c1\")];\n";
            std::string made = "c1";
            if (c.firstRelu) {
                body += "        " + tensor({c.batch, c.channels, h1, w1}) +
                        " r1 = relu(x = c1)[name = string(\"r1\")];\n";
                made = "r1";
            }
            body += "        " + tensor({c.batch, c.channels, h2, w2}) + " d2 = conv(x = " + made +
                    ", weight = w2" + (c.secondBias ? ", bias = b2" : "") + c.second + ", groups = int32(" +
                    std::to_string(c.channels / c.groupWidth) + "))[name = string(\"d2\")];\n";
            std::string last = "d2";
            if (c.secondRelu) {
                body += "        " + tensor({c.batch, c.channels, h2, w2}) +
                        " r2 = relu(x = d2)[name = string(\"r2\")];\n";
                last = "r2";
            }
            return "program(1.3)\n{\n    func main<ios18>(" + tensor({c.batch, c.in, c.height, c.width}) +
                   " x) {\n" + body + "    } -> (" + last + (keep ? ", " + made : "") + ");\n}\n";
        };
        auto weights = [&](BundleWriter& bundle) {
            const auto f32 = BundleWriter::WeightType::float32;
            const auto C = static_cast<std::size_t>(c.channels);
            const std::int64_t perGroup = c.in / c.firstGroups;
            const auto taps = static_cast<std::size_t>(perGroup * c.firstKernel * c.firstKernel);
            bundle.weight("w1", ::testing::randomValues(C * taps, 81),
                          {c.channels, perGroup, c.firstKernel, c.firstKernel}, f32);
            bundle.weight("b1", ::testing::randomValues(C, 82), {c.channels}, f32);
            bundle.weight(
                "w2",
                ::testing::randomValues(C * static_cast<std::size_t>(c.groupWidth * c.kernel * c.kernel), 83),
                {c.channels, c.groupWidth, c.kernel, c.kernel}, f32);
            bundle.weight("b2", ::testing::randomValues(C, 84), {c.channels}, f32);
        };
        const Pair pair =
            runBoth(tmp.path(), program, weights, {{{c.batch, c.in, c.height, c.width}, 85}}, false);
        EXPECT_EQ(pair.plans[0]->stepCount(), c.fusedSteps);
        EXPECT_GT(pair.plans[1]->stepCount(), 1u);
        ASSERT_EQ(pair.results[0].size(), static_cast<std::size_t>(c.batch * c.channels * h2 * w2));
        EXPECT_EQ(pair.results[0], pair.results[1]);
    }
}

}  // namespace
}  // namespace platform::coreml::mil
