#include "platform/coreml/mil/FunctionPlan.h"

#include <gtest/gtest.h>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::BundleWriter;

std::shared_ptr<const FunctionPlan> planOf(const BundleWriter& bundle, const std::string& function = "main") {
    const Program program =
        parseProgram(bundle.programText());  // the plan keeps its own copy of the function
    return FunctionPlan::build(*program.function(function), bundle.path());
}

TEST(FunctionPlanTest, ActivationsShareAFewBuffersByLifetime) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Chain.mlmodelc");
    std::string body;
    std::string previous = "x";
    for (int k = 0; k < 12; ++k) {
        const std::string name = "v" + std::to_string(k);
        body += "        tensor<fp32, [4, 64]> " + name + " = " + (k % 2 ? "relu" : "tanh") +
                "(x = " + previous + ")[name = string(\"" + name + "\")];\n";
        previous = name;
    }
    bundle.program("program(1.3)\n{\n    func main<ios18>(tensor<fp32, [4, 64]> x) {\n" + body +
                   "    } -> (" + previous + ");\n}\n");
    bundle.write();
    auto plan = planOf(bundle);
    EXPECT_EQ(plan->stepCount(), 12u);
    // Each step reads one value and writes one: two buffers alternate, plus the output's own.
    EXPECT_LE(plan->bufferCount(), 3u);

    auto input = ::testing::makeArray({4, 64}, ::testing::randomValues(256, 1));
    const void* first = nullptr;
    for (int round = 0; round < 3; ++round) {
        auto lease = plan->lease();
        plan->bindInput(lease->workspace(), 0, *input);
        plan->run(lease->workspace());
        const Tensor& out = plan->output(lease->workspace(), 0);
        if (round == 0) first = out.data;
        EXPECT_EQ(out.data, first);  // the same memory every prediction: nothing is allocated again
    }
    EXPECT_EQ(plan->pooledWorkspaces(), 1u);
}

TEST(FunctionPlanTest, ConstantWorkIsDoneOnceAtLoad) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Folded.mlmodelc");
    bundle.weight("q", std::vector<std::int32_t>(64, 3), {8, 8}, BundleWriter::WeightType::int8);
    bundle.weight("scale", std::vector<float>(8, 0.5f), {8});
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [2, 8]> x) {
        {{q}}
        {{scale}}
        tensor<fp16, [8, 8]> w = constexpr_affine_dequantize(quantized_data = q, zero_point = int8(1), scale = scale, axis = int32(0))[name = string("w")];
        tensor<fp16, [8, 8]> wt = transpose(x = w, perm = tensor<int32, [2]>([1, 0]))[name = string("wt")];
        tensor<int32, [2]> dims = shape(x = wt)[name = string("dims")];
        tensor<fp16, [2, 8]> y = linear(x = x, weight = wt)[name = string("y")];
    } -> (y, dims);
})");
    bundle.write();
    auto plan = planOf(bundle);
    EXPECT_EQ(plan->stepCount(), 1u);  // only the linear runs per prediction
    EXPECT_NE(plan->constantData("wt"), nullptr);
    EXPECT_NE(plan->constantData("dims"), nullptr);
    EXPECT_EQ(plan->constantData("q"), nullptr);  // the compressed form is dropped after expansion
}

TEST(FunctionPlanTest, FunctionsOfABundleShareConvertedWeights) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Ladder.mlmodelc");
    bundle.weight("w", ::testing::randomValues(32 * 32, 3), {32, 32});
    bundle.program(R"(program(1.3)
{
    func enc_500ms<ios18>(tensor<fp32, [1, 32]> x) {
        {{w}}
        tensor<fp32, [1, 32]> y = linear(x = x, weight = w)[name = string("y")];
    } -> (y);
    func enc_1000ms<ios18>(tensor<fp32, [2, 32]> x) {
        {{w}}
        tensor<fp32, [2, 32]> y = linear(x = x, weight = w)[name = string("y")];
    } -> (y);
})");
    bundle.write();
    auto shortPlan = planOf(bundle, "enc_500ms");
    auto longPlan = planOf(bundle, "enc_1000ms");
    ASSERT_NE(shortPlan->constantData("w"), nullptr);
    EXPECT_EQ(shortPlan->constantData("w"), longPlan->constantData("w"));
}

}  // namespace
}  // namespace platform::coreml::mil
