#include <gtest/gtest.h>

#include <cmath>

#include "platform/coreml/MLComputePlan.h"
#include "platform/coreml/MLModelError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::makeArray;
using ::testing::makeIntArray;
using ::testing::ProgramRunner;

// acc = acc * 2 + step (broadcast over rows) while i < n and the sum of acc stays below limit; the
// limit ends the loop early for the larger starts.
std::string doublingLoop(const char* element) {
    const std::string t = element;
    return R"(
        tensor<int32, [1]> zero = const()[name = string("zero"), val = tensor<int32, [1]>([0])];
        tensor<int32, [1]> one = const()[name = string("one"), val = tensor<int32, [1]>([1])];
        tensor<)" +
           t + R"(, []> two = const()[name = string("two"), val = )" + t + R"((2)];
        (tensor<int32, [1]> rounds, tensor<)" +
           t + R"(, [2, 3]> result) = while_loop(loop_vars = (zero, x))[name = string("loop")] {
            cond_block(tensor<int32, [1]> i_c, tensor<)" +
           t + R"(, [2, 3]> a_c) {
                tensor<bool, [1]> more = less(x = i_c, y = n)[name = string("more")];
                tensor<)" +
           t + R"(, []> total = reduce_sum(x = a_c, axes = [0, 1], keep_dims = false)[name = string("total")];
                tensor<bool, []> small = less(x = total, y = limit)[name = string("small")];
                tensor<bool, [1]> go = logical_and(x = more, y = small)[name = string("go")];
            } -> (go);
            body_block(tensor<int32, [1]> i_b, tensor<)" +
           t + R"(, [2, 3]> a_b) {
                tensor<int32, [1]> i_next = add(x = i_b, y = one)[name = string("i_next")];
                tensor<)" +
           t + R"(, [2, 3]> doubled = mul(x = a_b, y = two)[name = string("doubled")];
                tensor<)" +
           t + R"(, [2, 3]> a_next = add(x = doubled, y = step)[name = string("a_next")];
            } -> (i_next, a_next);
        };)";
}

TEST(ControlFlowOpsTest, WhileLoopCarriesItsVariablesAndStopsEarly) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    struct Case {
        platform::coreml::MLMultiArrayDataType type;
        const char* element;
        float start;
        int n;
        float limit;
    };
    using T = platform::coreml::MLMultiArrayDataType;
    const Case cases[] = {
        {T::float32, "fp32", 0.1f, 5, 1e9f},     // runs all n rounds
        {T::float32, "fp32", 0.3f, 50, 100.0f},  // the limit ends it first
        {T::float32, "fp32", 1.0f, 0, 1e9f},     // no round at all
        {T::float16, "fp16", 0.3f, 50, 100.0f},  // every round rounds to half precision
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.element) + " n=" + std::to_string(c.n));
        const bool half = c.type == T::float16;
        std::vector<float> x(6), step = {0.5f, -0.25f, 0.125f};
        for (int k = 0; k < 6; ++k) x[static_cast<std::size_t>(k)] = c.start * static_cast<float>(k + 1);
        if (half) x = ::testing::toHalf(x);
        auto out = runner.run(doublingLoop(c.element), {"rounds", "result"},
                              {{"x", makeArray({2, 3}, x, c.type)},
                               {"step", makeArray({3}, step, c.type)},
                               {"n", makeIntArray({1}, {c.n})},
                               {"limit", makeArray({1}, {c.limit}, c.type)}});
        // Naive reference.
        std::vector<float> acc = x;
        int rounds = 0;
        auto round = [&](float v) { return half ? ::testing::toHalf(v) : v; };
        while (true) {
            float total = 0;
            for (float v : acc) total += v;
            if (!(rounds < c.n && round(total) < c.limit)) break;
            for (int k = 0; k < 6; ++k) {
                float& a = acc[static_cast<std::size_t>(k)];
                a = round(round(a * 2) + step[static_cast<std::size_t>(k % 3)]);
            }
            ++rounds;
        }
        EXPECT_EQ(ProgramRunner::values(*out, "rounds"), (std::vector<float>{static_cast<float>(rounds)}));
        const auto result = ProgramRunner::values(*out, "result");
        ASSERT_EQ(result.size(), acc.size());
        for (std::size_t k = 0; k < acc.size(); ++k)
            EXPECT_NEAR(result[k], acc[k], std::fabs(acc[k]) * 1e-6) << k;
        if (c.n == 50) {
            EXPECT_LT(rounds, c.n);
        }
    }
}

// Each round hands its variables back swapped, so a round's result is another variable's value:
// results must not overwrite variables the same round still reads.
TEST(ControlFlowOpsTest, WhileLoopResultsThatSwapVariablesStayIntact) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    auto out = runner.run(R"(
        tensor<int32, []> zero = const()[name = string("zero"), val = int32(0)];
        tensor<int32, []> one = const()[name = string("one"), val = int32(1)];
        tensor<int32, []> three = const()[name = string("three"), val = int32(3)];
        (tensor<int32, []> i_out, tensor<fp32, [2]> a_out, tensor<fp32, [2]> b_out) = while_loop(loop_vars = (zero, a, b))[name = string("swap")] {
            (tensor<int32, []> i, tensor<fp32, [2]> p, tensor<fp32, [2]> q) {
                tensor<bool, []> go = less(x = i, y = three)[name = string("go")];
            } -> (go);
            (tensor<int32, []> j, tensor<fp32, [2]> u, tensor<fp32, [2]> w) {
                tensor<int32, []> j_next = add(x = j, y = one)[name = string("j_next")];
                tensor<fp32, [2]> v = reshape(x = u, shape = [2])[name = string("v")];
            } -> (j_next, w, v);
        };)",
                          {"a_out", "b_out"}, {{"a", makeArray({2}, {1, 2})}, {"b", makeArray({2}, {3, 4})}});
    // Three swaps leave them swapped.
    EXPECT_EQ(ProgramRunner::values(*out, "a_out"), (std::vector<float>{3, 4}));
    EXPECT_EQ(ProgramRunner::values(*out, "b_out"), (std::vector<float>{1, 2}));
}

TEST(ControlFlowOpsTest, CondRunsTheChosenBranchOverOuterValues) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const std::string body = R"(
        tensor<fp32, []> zero = const()[name = string("zero"), val = fp32(0)];
        tensor<fp32, []> total = reduce_sum(x = x, axes = [0], keep_dims = false)[name = string("total")];
        tensor<bool, []> positive = greater(x = total, y = zero)[name = string("positive")];
        tensor<fp32, [3]> y, tensor<int32, [1]> taken = cond(pred = positive)[name = string("branch")] {
            true_fn() {
                tensor<fp32, [3]> doubled = add(x = x, y = x)[name = string("doubled")];
                tensor<int32, [1]> t1 = const()[name = string("t1"), val = tensor<int32, [1]>([1])];
            } -> (doubled, t1);
            false_fn() {
                tensor<int32, [1]> t0 = const()[name = string("t0"), val = tensor<int32, [1]>([0])];
            } -> (x, t0);
        };)";
    // The statement above is written with two outputs in parentheses below; the runner wants it so.
    std::string fixed = body;
    fixed.replace(fixed.find("tensor<fp32, [3]> y, tensor<int32, [1]> taken"),
                  std::string("tensor<fp32, [3]> y, tensor<int32, [1]> taken").size(),
                  "(tensor<fp32, [3]> y, tensor<int32, [1]> taken)");
    struct Case {
        std::vector<float> x;
        std::vector<float> y;
        float taken;
    };
    const Case cases[] = {{{1, 2, -0.5f}, {2, 4, -1}, 1}, {{-1, 2, -3}, {-1, 2, -3}, 0}};
    for (const auto& c : cases) {
        auto out = runner.run(fixed, {"y", "taken"}, {{"x", makeArray({3}, c.x)}});
        EXPECT_EQ(ProgramRunner::values(*out, "y"), c.y);
        EXPECT_EQ(ProgramRunner::values(*out, "taken"), (std::vector<float>{c.taken}));
    }
}

// A cond inside a loop body: the loop counts how many of its inputs' prefix sums are positive.
TEST(ControlFlowOpsTest, BlocksNestAndSeeEveryEnclosingValue) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const std::string body = R"(
        tensor<int32, []> zero = const()[name = string("zero"), val = int32(0)];
        tensor<int32, []> one = const()[name = string("one"), val = int32(1)];
        tensor<int32, []> size = const()[name = string("size"), val = int32(5)];
        tensor<fp32, []> fzero = const()[name = string("fzero"), val = fp32(0)];
        (tensor<int32, []> i_end, tensor<fp32, []> sum_end, tensor<int32, []> count) = while_loop(loop_vars = (zero, fzero, zero))[name = string("scan")] {
            (tensor<int32, []> i, tensor<fp32, []> s, tensor<int32, []> k) {
                tensor<bool, []> go = less(x = i, y = size)[name = string("go")];
            } -> (go);
            (tensor<int32, []> i2, tensor<fp32, []> s2, tensor<int32, []> k2) {
                tensor<fp32, []> item = gather(x = x, indices = i2, axis = 0)[name = string("item")];
                tensor<fp32, []> s_next = add(x = s2, y = item)[name = string("s_next")];
                tensor<bool, []> up = greater(x = s_next, y = fzero)[name = string("up")];
                tensor<int32, []> k_next = cond(pred = up)[name = string("maybe")] {
                    () {
                        tensor<int32, []> bumped = add(x = k2, y = one)[name = string("bumped")];
                    } -> (bumped);
                    () {
                    } -> (k2);
                };
                tensor<int32, []> i_next = add(x = i2, y = one)[name = string("i_next")];
            } -> (i_next, s_next, k_next);
        };)";
    const std::vector<float> x = {1, -3, 4, -1, -2};
    auto out = runner.run(body, {"count", "sum_end"}, {{"x", makeArray({5}, x)}});
    int expected = 0;
    float sum = 0;
    for (float v : x) {
        sum += v;
        expected += sum > 0 ? 1 : 0;
    }
    EXPECT_EQ(ProgramRunner::values(*out, "count"), (std::vector<float>{static_cast<float>(expected)}));
    EXPECT_EQ(ProgramRunner::values(*out, "sum_end"), (std::vector<float>{sum}));

    // The compute plan shows the nesting.
    auto model = runner.load(body, {"count"}, {{"x", makeArray({5}, x)}});
    auto plan = MLComputePlan::load(model->url(), {});
    const auto& ops = plan->program()->functions.at("main").block.operations;
    const auto& loop = ops.back();
    EXPECT_EQ(loop.operatorName, "while_loop");
    ASSERT_EQ(loop.blocks.size(), 2u);
    EXPECT_EQ(loop.blocks[1].operations[3].operatorName, "cond");
    EXPECT_EQ(loop.blocks[1].operations[3].blocks.size(), 2u);
}

TEST(ControlFlowOpsTest, MalformedBlocksAreLoadErrors) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    struct Case {
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        {R"(tensor<fp32, [1]> y = cond(pred = p)[name = string("c")] {
                () { } -> (x);
            };)",
         "needs two blocks, not 1"},
        {R"(tensor<fp32, [1]> y = while_loop(loop_vars = (x))[name = string("w")] {
                (tensor<fp32, [1]> a) { } -> (p);
                (tensor<fp32, [1]> a, tensor<fp32, [1]> b) { } -> (a);
            };)",
         "the body block of 'w' takes 2 inputs, not 1"},
        {R"(tensor<fp32, [1]> y = cond(pred = p)[name = string("c")] {
                () { tensor<fp32, [1]> inner = relu(x = x)[name = string("inner")]; } -> (inner);
                () { } -> (x);
            };
            tensor<fp32, [1]> z = relu(x = inner)[name = string("z")];)",
         "unknown variable 'inner'"},
        {R"(tensor<fp32, [1]> y = relu(x = x)[name = string("r")] {
                () { } -> (x);
            };)",
         "takes no nested blocks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string message = ::testing::errorMessage([&] {
            runner.load(c.body, {"y"}, {{"x", makeArray({1}, {1})}, {"p", makeIntArray({1}, {1})}});
        });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace platform::coreml::mil
