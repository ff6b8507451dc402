/*
 * Writes small ML programs as text into temporary bundles, builds execution plans from them, and
 * checks how many steps, buffers and constant bytes a plan keeps as well as the numbers it
 * computes. A bundle takes its weights and program text first, is then written out, and is then
 * turned into a plan. Tests that predict lease a workspace from the plan, bind the inputs by
 * position, run, and read the outputs from that same workspace while the lease is still held.
 * Claims about sharing and reuse are checked by comparing data addresses, so the plans or leases
 * involved must live long enough for an address to mean something. Step timing is the one piece of
 * state set outside a plan, and the test using it switches it off again.
 */
#include "platform/coreml/mil/FunctionPlan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/accelerate/PackedGemm.h"
#include "platform/coreml/mil/StepTimes.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::BundleWriter;

// The bundle has to be written before this is called, because the plan is built against its path
// on disk. The function name must exist in the program text, since the lookup result is
// dereferenced without a check.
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
    // Builds a chain in which v0 = tanh(x), v1 = relu(v0) and so on up to v11, which is returned.
    // No value is read by more than the next step, so its buffer is free for reuse once that step
    // has run.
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
    // Two different activations alternate and no product is involved, so the count stays at one
    // step per operation.
    EXPECT_EQ(plan->stepCount(), 12u);
    // Each step reads one value and writes one: two buffers alternate, plus the output's own.
    EXPECT_LE(plan->bufferCount(), 3u);

    auto input = ::testing::makeArray({4, 64}, ::testing::randomValues(256, 1));
    const void* first = nullptr;
    // The lease ends with each round, which hands its workspace back before the next round asks
    // for one. Holding the leases across rounds would need three workspaces and break both the
    // address check and the pool count below.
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

// With collection on, every step run is timed under its operation and result: each run of the
// function counts each step once, and each round of a loop its condition and body steps (the loop
// itself is not a step of its own, so no time counts twice). Off, nothing is added; on again, what
// was collected before is forgotten.
TEST(FunctionPlanTest, StepTimesCountEveryStepRunWhileCollected) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Timed.mlmodelc");
    // The counter starts at 0 and the loop goes on while it is less than 3. The condition
    // therefore runs for 0, 1, 2 and 3, which is four times, and the body for 0, 1 and 2, which is
    // three times. The tanh and exp before the loop run once per prediction.
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [4, 64]> x) {
        tensor<fp32, [4, 64]> a = tanh(x = x)[name = string("a")];
        tensor<fp32, [4, 64]> b = exp(x = a)[name = string("b")];
        tensor<int32, [1]> zero = const()[name = string("zero"), val = tensor<int32, [1]>([0])];
        tensor<int32, [1]> one = const()[name = string("one"), val = tensor<int32, [1]>([1])];
        tensor<int32, [1]> three = const()[name = string("three"), val = tensor<int32, [1]>([3])];
        (tensor<int32, [1]> rounds, tensor<fp32, [4, 64]> c) = while_loop(loop_vars = (zero, b))[name = string("loop")] {
            cond_block(tensor<int32, [1]> i_c, tensor<fp32, [4, 64]> a_c) {
                tensor<bool, [1]> more = less(x = i_c, y = three)[name = string("more")];
            } -> (more);
            body_block(tensor<int32, [1]> i_b, tensor<fp32, [4, 64]> a_b) {
                tensor<int32, [1]> i_next = add(x = i_b, y = one)[name = string("i_next")];
                tensor<fp32, [4, 64]> grown = sigmoid(x = a_b)[name = string("grown")];
            } -> (i_next, grown);
        };
    } -> (c);
}
)");
    bundle.write();
    auto plan = planOf(bundle);
    auto input = ::testing::makeArray({4, 64}, ::testing::randomValues(256, 1));
    auto predict = [&](int times) {
        for (int round = 0; round < times; ++round) {
            auto lease = plan->lease();
            plan->bindInput(lease->workspace(), 0, *input);
            plan->run(lease->workspace());
        }
    };
    // Collects the run counts into a map keyed by step name, so comparing them does not depend on
    // which step happened to be slowest. The times themselves vary between runs, so they are
    // checked just for sign and descending order.
    auto runsOf = [] {
        std::map<std::string, std::int64_t> runs;
        const auto steps = stepTimes();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            runs[steps[i].step] = steps[i].runs;
            EXPECT_GE(steps[i].seconds, 0.0) << steps[i].step;
            if (i > 0) EXPECT_GE(steps[i - 1].seconds, steps[i].seconds);  // the longest first
        }
        return runs;
    };
    // Collection is switched by a free function rather than on the plan, so it would stay on after
    // this test. The destructor turns it off however the scope is left.
    struct Off {
        ~Off() { collectStepTimes(false); }
    } off;

    collectStepTimes(true);
    EXPECT_TRUE(collectingStepTimes());
    predict(2);
    // Two predictions double the counts of one: 2 x 4 = 8 runs of the condition's less, and 2 x 3
    // = 6 of each body step. Comparing whole maps also fails on an additional entry, such as one
    // for the loop itself.
    const std::map<std::string, std::int64_t> twice = {
        {"tanh a", 2}, {"exp b", 2}, {"less more", 8}, {"add i_next", 6}, {"sigmoid grown", 6}};
    EXPECT_EQ(runsOf(), twice);

    // Switching off stops the counting but leaves the collected times readable, so the counts must
    // still be those of the first two predictions.
    collectStepTimes(false);
    predict(1);
    EXPECT_EQ(runsOf(), twice);

    // The emptiness check has to come before the next prediction. Otherwise old counts that were
    // kept could not be told from new ones.
    collectStepTimes(true);
    EXPECT_TRUE(stepTimes().empty());
    predict(1);
    EXPECT_EQ(runsOf(),
              (std::map<std::string, std::int64_t>{
                  {"tanh a", 1}, {"exp b", 1}, {"less more", 4}, {"add i_next", 3}, {"sigmoid grown", 3}}));
}

// A buffer grows with room to spare: an input a little longer than the last (the next chunk of
// speech) runs in the same memory, as a shorter one does.
TEST(FunctionPlanTest, ASlightlyLongerInputRunsInTheSameBuffers) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Grow.mlmodelc");
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, ?]> x) {
        tensor<fp32, [1, ?]> y = tanh(x = x)[name = string("y")];
        tensor<fp32, [1, ?]> z = relu(x = y)[name = string("z")];
    } -> (z);
}
)");
    bundle.write();
    auto plan = planOf(bundle);
    // The order matters, because the first length sizes the buffers and sets the reference
    // address. The second is 100000 + 5882 = 105882 values, just under 6% more, which has to fit
    // in the spare room. The third, 99000, is shorter than both.
    const struct {
        std::int64_t length;
        bool same;  // as the first
    } cases[] = {{100000, true}, {100000 + 100000 / 17, true}, {100000 - 1000, true}};
    const void* first = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // With an input of -1, tanh gives about -0.76 and relu turns that into exactly 0, so the
        // result can be compared without a tolerance at any length.
        auto input = ::testing::makeArray({1, c.length},
                                          std::vector<float>(static_cast<std::size_t>(c.length), -1.0f));
        // Returned at the end of each round, so the next length meets the workspace that the
        // previous one has already grown.
        auto lease = plan->lease();
        plan->bindInput(lease->workspace(), 0, *input);
        plan->run(lease->workspace());
        const Tensor& out = plan->output(lease->workspace(), 0);
        if (first == nullptr) first = out.data;
        EXPECT_EQ(out.data == first, c.same);
        const auto* values = static_cast<const float*>(out.data);
        EXPECT_EQ(values[0], 0.0f);
        // The last element depends on this round's length. In the second round it is index 105881,
        // beyond anything the first round had to write.
        EXPECT_EQ(values[c.length - 1], 0.0f);
    }
}

TEST(FunctionPlanTest, ConstantWorkIsDoneOnceAtLoad) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Folded.mlmodelc");
    // Each dequantised value is (3 - 1) * 0.5 = 1, with one scale per row. Neither the weight, its
    // transpose nor the transpose's shape depends on x, so they can be worked out before any
    // prediction.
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
    // The shape is also an output of the function, so its value must remain available although no
    // step produces it.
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
    // Both plans are kept alive together. Equal addresses then mean one shared storage, not memory
    // that one plan freed and the other happened to receive.
    auto shortPlan = planOf(bundle, "enc_500ms");
    auto longPlan = planOf(bundle, "enc_1000ms");
    // Without this check two missing constants would compare equal as null pointers and the test
    // would pass with nothing shared.
    ASSERT_NE(shortPlan->constantData("w"), nullptr);
    EXPECT_EQ(shortPlan->constantData("w"), longPlan->constantData("w"));
}

// Four functions dequantise the same int8 weight with the same scales: the dense result is made once
// and shared; a function with other scales gets its own.
TEST(FunctionPlanTest, FunctionsOfABundleShareDequantisedWeights) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Quantised.mlmodelc");
    std::vector<std::int32_t> q(16 * 16);
    // Keeps the values within -125 to 125, which fits int8. The pattern starts again at k = 251,
    // so the last five values repeat the first five.
    for (std::size_t k = 0; k < q.size(); ++k) q[k] = static_cast<std::int32_t>(k % 251) - 125;
    bundle.weight("q", q, {16, 16}, BundleWriter::WeightType::int8);
    std::string program = "program(1.3)\n{\n";
    // The functions differ in their number of input rows, from 1 to 5, so sharing cannot rest on
    // the functions being identical. Just f4 has a different scale.
    for (int f = 0; f < 5; ++f) {
        // The last function scales differently.
        const std::string scale = f == 4 ? "0.5" : "0.25";
        program += "    func f" + std::to_string(f) + "<ios18>(tensor<fp32, [" + std::to_string(f + 1) +
                   R"(, 16]> x) {
        {{q}}
        tensor<fp16, [16, 16]> w = constexpr_affine_dequantize(quantized_data = q, zero_point = int8(0), scale = fp16()" +
                   scale + R"(), axis = int32(0))[name = string("w")];
        tensor<fp32, [)" +
                   std::to_string(f + 1) + R"(, 16]> y = linear(x = x, weight = w)[name = string("y")];
    } -> (y);
)";
    }
    bundle.program(program + "}\n");
    bundle.write();
    std::vector<std::shared_ptr<const FunctionPlan>> plans;
    // All five plans are held at once so that the addresses compared below belong to live storage.
    for (int f = 0; f < 5; ++f) plans.push_back(planOf(bundle, "f" + std::to_string(f)));
    const void* shared = plans[0]->constantData("w");
    ASSERT_NE(shared, nullptr);
    for (int f = 1; f < 4; ++f) EXPECT_EQ(plans[static_cast<std::size_t>(f)]->constantData("w"), shared) << f;
    EXPECT_NE(plans[4]->constantData("w"), shared);
    // The shared weight holds the right values, and outlives the plan that made it.
    plans[0].reset();
    // The weight is declared fp16, but the plan's dense constant is read here as single precision.
    const auto* w = static_cast<const float*>(plans[1]->constantData("w"));
    // Exact equality is fair because multiples of 0.25 up to 31.25 are represented exactly in half
    // precision as well as in single. For k = 1 the value is -124 * 0.25 = -31.
    for (std::size_t k = 0; k < q.size(); ++k) EXPECT_EQ(w[k], static_cast<float>(q[k]) * 0.25f) << k;
    const auto* other = static_cast<const float*>(plans[4]->constantData("w"));
    // Here q[1] is -124, so this function must hold -62 where the shared weight holds -31. That
    // shows the scale took part in deciding what is shared.
    EXPECT_EQ(other[1], static_cast<float>(q[1]) * 0.5f);
}

// A large weight read only by products is packed once and its dense form dropped: a half-precision
// weight then takes two bytes per value, not the four of single precision (or both forms).
TEST(FunctionPlanTest, ProductWeightsAreKeptOnlyInPackedForm) {
    if (!accelerate::PackedMatrix::available()) GTEST_SKIP() << "no packed kernels on this processor";
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Packed.mlmodelc");
    const std::int64_t in = 128, out = 256;
    const auto w = ::testing::randomValues(static_cast<std::size_t>(in * out), 9);
    // Two weights with the same values but different readers: w goes into a product, while v goes
    // into an element-wise multiplication by a constant, which can be folded.
    bundle.weight("w", w, {out, in});
    bundle.weight("v", w, {out, in});
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [3, 128]> x) {
        {{w}}
        {{v}}
        tensor<fp32, [3, 256]> y = linear(x = x, weight = w)[name = string("y")];
        tensor<fp16, [256, 128]> vs = mul(x = v, y = fp16(2))[name = string("vs")];
    } -> (y, vs);
})");
    bundle.write();
    auto plan = planOf(bundle);
    // w: packed in half precision only. v: folded into vs (dense, returned) and dropped itself.
    const std::size_t half = static_cast<std::size_t>(in * out) * 2,
                      dense = static_cast<std::size_t>(in * out) * 4;
    // With 128 * 256 = 32768 values, half is 65536 bytes and dense 131072, together 196608.
    // Keeping a dense w as well would add another 131072, and packing it in single precision
    // another 65536. Both go far past the 4096 bytes of slack.
    EXPECT_GE(plan->constantBytes(), half + dense);
    EXPECT_LT(plan->constantBytes(), half + dense + 4096);
    auto x = ::testing::randomValues(3 * 128, 10);
    auto input = ::testing::makeArray({3, 128}, x);
    auto lease = plan->lease();
    plan->bindInput(lease->workspace(), 0, *input);
    plan->run(lease->workspace());
    const Tensor& y = plan->output(lease->workspace(), 0);
    // Recomputes the product in double precision. The weight is rounded to half first, because
    // that is the precision it is stored in, and its rows belong to outputs, so value i of output
    // o is at o * in + i.
    for (std::int64_t r = 0; r < 3; ++r) {
        for (std::int64_t o = 0; o < out; ++o) {
            double expected = 0;
            for (std::int64_t i = 0; i < in; ++i)
                expected += static_cast<double>(x[static_cast<std::size_t>(r * in + i)]) *
                            ::testing::toHalf(w[static_cast<std::size_t>(o * in + i)]);
            ASSERT_NEAR(y.f()[r * out + o], expected, 1e-4) << r << ", " << o;
        }
    }
}

// A weight named twice (a second constant of the same blob, read by other work): packing the
// product's copy keeps the storage the other still reads, whichever of the two is stated first.
TEST(FunctionPlanTest, AWeightNamedTwiceKeepsItsValuesForItsOtherReader) {
    if (!accelerate::PackedMatrix::available()) GTEST_SKIP() << "no packed kernels on this processor";
    ::testing::TemporaryDirectory tmp;
    const std::int64_t n = 256;
    const auto w = ::testing::randomValues(static_cast<std::size_t>(n * n), 11);
    // Tries both statement orders, since whichever constant is met first could be the one that
    // owns the storage when the product's copy is packed.
    for (bool productsFirst : {false, true}) {
        SCOPED_TRACE(productsFirst ? "the product's constant first" : "the other reader's constant first");
        // Each order gets its own directory, so the second bundle does not land on top of the
        // first.
        BundleWriter bundle(tmp.path() / (productsFirst ? "First.mlmodelc" : "Second.mlmodelc"));
        // Stored in single precision so that the sum below can be compared with w exactly, with no
        // rounding to allow for.
        bundle.weight("w", w, {n, n}, BundleWriter::WeightType::float32);
        // Declares w2 with the type and blob reference of w, so two constants name the same stored
        // bytes.
        const std::string twin = "        " + bundle.type("w") +
                                 " w2 = const()[name = string(\"w2\"), val = " + bundle.type("w") + "(" +
                                 bundle.blobfile("w") + ")];\n";
        const std::string constants = productsFirst ? "        {{w}}\n" + twin : twin + "        {{w}}\n";
        bundle.program(
            "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2, 256]> x, tensor<fp32, [256, 256]> r) "
            "{\n" +
            constants +
            "        tensor<fp32, [2, 256]> y = linear(x = x, weight = w)[name = string(\"y\")];\n"
            "        tensor<fp32, [256, 256]> s = add(x = w2, y = r)[name = string(\"s\")];\n"
            "    } -> (y, s);\n}\n");
        bundle.write();
        auto plan = planOf(bundle);
        const auto x = ::testing::randomValues(2 * n, 12);
        auto xs = ::testing::makeArray({2, n}, x);
        // Adding zeros returns the values of w2 unchanged, which makes the second output a direct
        // view of what the other reader sees after packing.
        auto zeros = ::testing::makeArray({n, n}, std::vector<float>(static_cast<std::size_t>(n * n), 0.0f));
        auto lease = plan->lease();
        plan->bindInput(lease->workspace(), 0, *xs);
        plan->bindInput(lease->workspace(), 1, *zeros);
        plan->run(lease->workspace());
        const Tensor& sum = plan->output(lease->workspace(), 1);
        ASSERT_EQ(sum.count(), n * n);
        for (std::int64_t i = 0; i < n * n; ++i) ASSERT_EQ(sum.f()[i], w[static_cast<std::size_t>(i)]) << i;
        const Tensor& y = plan->output(lease->workspace(), 0);
        // Checks the second row of the product, hence the offset n into both x and y. A row other
        // than the first also shows that the rows are laid out correctly.
        for (std::int64_t o = 0; o < n; ++o) {
            double expected = 0;
            for (std::int64_t i = 0; i < n; ++i)
                expected += static_cast<double>(x[static_cast<std::size_t>(n + i)]) *
                            w[static_cast<std::size_t>(o * n + i)];
            ASSERT_NEAR(y.f()[n + o], expected, 1e-4) << o;
        }
    }
}

// linear, an activation, a scale and a residual sum become one step when nothing else reads the
// values between them, and give exactly the values of the separate ops (a plan that must keep the
// product's result for its caller runs them separately).
TEST(FunctionPlanTest, ProductsAbsorbActivationScaleAndResidualWithTheSameResults) {
    if (!accelerate::PackedMatrix::available()) GTEST_SKIP() << "no packed kernels on this processor";
    struct Case {
        const char* element;
        const char* activation;  // empty: none
        const char* scale;       // empty: add the product itself
        // Whether r is the first operand of the sum. The fused step has to recognise the product's
        // side in either position.
        bool residualFirst;
        std::size_t fusedSteps;
    };
    // Covers both element types, both operand orders, and chains with and without an activation
    // and a scale. The shortest is a product followed directly by the sum.
    const Case cases[] = {
        {"fp32", "silu", "0.5", true, 1},  {"fp16", "silu", "0.5", false, 1},
        {"fp32", "", "", false, 1},        {"fp16", "relu", "", true, 1},
        {"fp32", "tanh", "2.0", false, 1}, {"fp16", "sigmoid", "", false, 1},
    };
    ::testing::TemporaryDirectory tmp;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.element) + " " + c.activation + " " + c.scale);
        const std::string t = c.element;
        // Writes the program for one case, with last naming the newest value so that an omitted
        // operation is simply skipped. The first case gives y = linear, a = silu(y), s = a * 0.5
        // and z = r + s; without activation and scale, z = y + r. Returning y as well gives it a
        // reader outside the chain, so it cannot be absorbed.
        auto program = [&](bool keepProduct) {
            std::string body = "        {{w}}\n        {{b}}\n        tensor<" + t +
                               ", [5, 96]> y = linear(x = x, weight = w, bias = b)[name = string(\"y\")];\n";
            std::string last = "y";
            if (*c.activation) {
                body += "        tensor<" + t + ", [5, 96]> a = " + c.activation +
                        "(x = y)[name = string(\"a\")];\n";
                last = "a";
            }
            if (*c.scale) {
                body += "        tensor<" + t + ", [5, 96]> s = mul(x = " + last + ", y = " + t + "(" +
                        c.scale + "))[name = string(\"s\")];\n";
                last = "s";
            }
            body += "        tensor<" + t + ", [5, 96]> z = add(x = " +
                    std::string(c.residualFirst ? "r, y = " + last : last + ", y = r") +
                    ")[name = string(\"z\")];\n";
            // z comes first in both variants, so output 0 is the value to compare whether or not y
            // is returned.
            return "program(1.3)\n{\n    func main<ios18>(tensor<" + t + ", [5, 128]> x, tensor<" + t +
                   ", [5, 96]> r) {\n" + body + "    } -> (" + (keepProduct ? "z, y" : "z") + ");\n}\n";
        };
        std::shared_ptr<const FunctionPlan> plans[2];
        // Both variants use the same seeds for w and b, so the plans differ just in whether y is
        // returned. The running index gives each bundle its own directory.
        for (int keep = 0; keep < 2; ++keep) {
            BundleWriter bundle(tmp.path() / ("Fused" + std::to_string(index++) + ".mlmodelc"));
            bundle.weight("w", ::testing::randomValues(96 * 128, 21), {96, 128});
            bundle.weight("b", ::testing::randomValues(96, 22), {96});
            bundle.program(program(keep == 1));
            bundle.write();
            plans[keep] = planOf(bundle);
        }
        EXPECT_EQ(plans[0]->stepCount(), c.fusedSteps);
        // Guards the comparison below: if this plan fused the whole chain too, equal results would
        // prove nothing.
        EXPECT_GT(plans[1]->stepCount(), c.fusedSteps);
        const auto type = t == "fp16" ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
        auto x = ::testing::makeArray({5, 128}, ::testing::randomValues(5 * 128, 23), type);
        auto r = ::testing::makeArray({5, 96}, ::testing::randomValues(5 * 96, 24), type);
        std::vector<float> z[2];
        for (int keep = 0; keep < 2; ++keep) {
            auto lease = plans[keep]->lease();
            plans[keep]->bindInput(lease->workspace(), 0, *x);
            plans[keep]->bindInput(lease->workspace(), 1, *r);
            plans[keep]->run(lease->workspace());
            const Tensor& out = plans[keep]->output(lease->workspace(), 0);
            // Copies the values out while the lease is held, because the tensor belongs to the
            // workspace. They are read as single precision for the fp16 cases too.
            z[keep].assign(out.f(), out.f() + out.count());
        }
        // Compares without a tolerance, so a fused step that rounds at a different point than the
        // separate operations fails here.
        EXPECT_EQ(z[0], z[1]);
    }
}

}  // namespace
}  // namespace platform::coreml::mil
