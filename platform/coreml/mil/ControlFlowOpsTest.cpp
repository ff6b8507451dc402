/*
 * Runs small MIL programs holding cond and while_loop through ProgramRunner and checks their
 * outputs, their compute plan or the text of their errors. A test writes its program as text,
 * hands it to the runner with named input arrays, and reads the results back by output name.
 * Expected values come from a plain C++ loop doing the same arithmetic or from constants worked
 * out by hand. The error tests catch the exception's message and look for a fragment of it, so the
 * wording of those messages is part of what is tested. A temporary directory made first in each
 * test gives the runner its place to work.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/coreml/MLComputePlan.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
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
    // A std::string, not the bare pointer, so that the raw literals can be joined to it with +.
    // The element type is spliced in wherever the accumulator or a value combined with it is
    // declared; the counter stays int32.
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

// The program and a scalar reference loop get the same inputs and must agree on both the number of
// rounds and the final values. n, limit and step are not loop variables: the blocks read them from
// the enclosing function.
TEST(ControlFlowOpsTest, WhileLoopCarriesItsVariablesAndStopsEarly) {
    ::testing::TemporaryDirectory tmp;
    // The directory is declared before the runner, so it is destroyed after it and outlives
    // whatever the runner keeps open there.
    ProgramRunner runner(tmp.path());
    struct Case {
        platform::coreml::MLMultiArrayDataType type;
        const char* element;
        // Element k of x is start * (k + 1), so 0.3 gives 0.3, 0.6 and so on up to 1.8, with a sum
        // of 6.3.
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
        // One step for each of the three columns, broadcast over the two rows. The three values
        // are powers of two, exact in half precision too, so step needs no rounding for the fp16
        // case, unlike x.
        std::vector<float> x(6), step = {0.5f, -0.25f, 0.125f};
        for (int k = 0; k < 6; ++k) x[static_cast<std::size_t>(k)] = c.start * static_cast<float>(k + 1);
        // The reference must start from values that half precision can hold. Otherwise acc would
        // begin with digits the fp16 input does not have, and the two would differ before the
        // first round.
        if (half) x = ::testing::toHalf(x);
        // The names are the link to the program text: rounds and result are the loop's outputs,
        // and x, step, n and limit are the variables its blocks read. Renaming one means changing
        // both places.
        auto out = runner.run(doublingLoop(c.element), {"rounds", "result"},
                              {{"x", makeArray({2, 3}, x, c.type)},
                               {"step", makeArray({3}, step, c.type)},
                               {"n", makeIntArray({1}, {c.n})},
                               {"limit", makeArray({1}, {c.limit}, c.type)}});
        // Naive reference.
        std::vector<float> acc = x;
        int rounds = 0;
        // Stands for the rounding after each op of the fp16 program and leaves fp32 values as they
        // are.
        auto round = [&](float v) { return half ? ::testing::toHalf(v) : v; };
        // The condition is tested before a round, as in while_loop. With n = 0 the reference
        // leaves at once with rounds = 0 and acc equal to x, which the loop must return untouched.
        while (true) {
            float total = 0;
            for (float v : acc) total += v;
            // The sum is gathered in single precision and rounded once, at the end, before it is
            // compared. Rounding after each addition could move a total across the limit and
            // change the number of rounds.
            if (!(rounds < c.n && round(total) < c.limit)) break;
            for (int k = 0; k < 6; ++k) {
                float& a = acc[static_cast<std::size_t>(k)];
                // Two roundings, since mul and add are separate ops in the program. k % 3 is the
                // column: k = 4 is row 1, column 1, and takes step[1] = -0.25.
                a = round(round(a * 2) + step[static_cast<std::size_t>(k % 3)]);
            }
            ++rounds;
        }
        // The runner hands values back as floats, the int32 counter included, so the expected
        // count is converted. Counts this small are exact in a float and can be compared for
        // equality.
        EXPECT_EQ(ProgramRunner::values(*out, "rounds"), (std::vector<float>{static_cast<float>(rounds)}));
        const auto result = ProgramRunner::values(*out, "result");
        ASSERT_EQ(result.size(), acc.size());
        // The tolerance is relative, a millionth of the expected value. Neighbouring half
        // precision values lie much further apart than that, so the fp16 case has to match the
        // reference's rounding at every step.
        for (std::size_t k = 0; k < acc.size(); ++k)
            EXPECT_NEAR(result[k], acc[k], std::fabs(acc[k]) * 1e-6) << k;
        // Makes sure these two cases really end through the limit. Each round turns a total T into
        // 2T + 0.75, as the steps add up to 0.375 a row: 6.3, 13.35, 27.45, 55.65, 112.05. The
        // fifth test fails against 100, so the loop stops after 4 rounds, far short of 50.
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
    // The blocks carry no names here and are told apart by position, the condition first and the
    // body second. The body returns w, its own input, in the place of u, and v, a reshape of u to
    // the shape it already has, in the place of w. So one result is a variable passed straight
    // through, and the other is an op's output holding the same numbers as the variable it was
    // made from.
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
    // The pair goes from (1,2),(3,4) to (3,4),(1,2), back again, and ends swapped. The number of
    // rounds has to be odd: after an even number the right answer equals the inputs, and a loop
    // that moved nothing would pass.
    EXPECT_EQ(ProgramRunner::values(*out, "b_out"), (std::vector<float>{1, 2}));
}

// One program is run with an input for each branch. Neither block takes inputs: both read x from
// the function around them, and the false branch returns x itself with no op of its own producing
// y.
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
    // The text searched for must match the declaration in body character for character. If it is
    // not found, find returns npos and replace throws std::out_of_range, so an edit to that
    // statement has to be made here as well.
    fixed.replace(fixed.find("tensor<fp32, [3]> y, tensor<int32, [1]> taken"),
                  std::string("tensor<fp32, [3]> y, tensor<int32, [1]> taken").size(),
                  "(tensor<fp32, [3]> y, tensor<int32, [1]> taken)");
    struct Case {
        std::vector<float> x;
        std::vector<float> y;
        float taken;
    };
    // The first x sums to 2.5, which is above zero, so the true branch doubles it and taken is 1.
    // The second sums to -2, so x comes back unchanged with taken 0. The second output shows which
    // branch ran, whatever y holds.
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
    // zero is the starting value of both the index and the counter, yet they must advance as
    // separate variables. The cond inside the body reads k2 from the body's inputs and one from
    // the function, two levels out; its second block is empty and returns k2 as it stands.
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
    // The prefix sums are 1, -2, 2, 1 and -1. Three of them are positive, so count is 3 and
    // sum_end is -1. The sum changes sign on the way, so both branches of the cond are taken
    // within one run.
    const std::vector<float> x = {1, -3, 4, -1, -2};
    auto out = runner.run(body, {"count", "sum_end"}, {{"x", makeArray({5}, x)}});
    int expected = 0;
    float sum = 0;
    for (float v : x) {
        sum += v;
        // Strictly greater, like the program's greater op: a prefix sum of exactly zero would not
        // be counted.
        expected += sum > 0 ? 1 : 0;
    }
    EXPECT_EQ(ProgramRunner::values(*out, "count"), (std::vector<float>{static_cast<float>(expected)}));
    EXPECT_EQ(ProgramRunner::values(*out, "sum_end"), (std::vector<float>{sum}));

    // The compute plan shows the nesting.
    auto model = runner.load(body, {"count"}, {{"x", makeArray({5}, x)}});
    auto plan = MLComputePlan::load(model->url(), {});
    const auto& ops = plan->program()->functions.at("main").block.operations;
    // The loop is the last statement of the program, so it is the last operation however many
    // constants stand before it.
    const auto& loop = ops.back();
    EXPECT_EQ(loop.operatorName, "while_loop");
    ASSERT_EQ(loop.blocks.size(), 2u);
    // Block 0 is the condition and block 1 the body. In the body gather, add and greater come
    // first, which puts the cond at index 3; an op inserted ahead of it shifts this index.
    EXPECT_EQ(loop.blocks[1].operations[3].operatorName, "cond");
    EXPECT_EQ(loop.blocks[1].operations[3].blocks.size(), 2u);
}

// Loops a model cannot finish within its limits: a condition that stays true, nested loops whose
// rounds together pass the limit, and a body that doubles its variable each round. Each fails its
// prediction naming the loop; within the limits the same programs finish.
TEST(ControlFlowOpsTest, LoopsPastTheirRoundOrMemoryLimitFailTheirPrediction) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const std::string forever = R"(
        tensor<int32, []> zero = const()[name = string("zero"), val = int32(0)];
        tensor<int32, []> one = const()[name = string("one"), val = int32(1)];
        tensor<bool, []> yes = const()[name = string("yes"), val = bool(true)];
        (tensor<int32, []> i_end, tensor<fp32, [1]> y) = while_loop(loop_vars = (zero, x))[name = string("spin")] {
            (tensor<int32, []> i, tensor<fp32, [1]> a) {
                tensor<bool, []> go = logical_and(x = yes, y = yes)[name = string("go")];
            } -> (go);
            (tensor<int32, []> j, tensor<fp32, [1]> b) {
                tensor<int32, []> j_next = add(x = j, y = one)[name = string("j_next")];
            } -> (j_next, b);
        };)";
    // Ten outer rounds of ten inner rounds each: 110 rounds in all.
    const std::string nested = R"(
        tensor<int32, []> zero = const()[name = string("zero"), val = int32(0)];
        tensor<int32, []> one = const()[name = string("one"), val = int32(1)];
        tensor<int32, []> ten = const()[name = string("ten"), val = int32(10)];
        (tensor<int32, []> i_end, tensor<fp32, [1]> y) = while_loop(loop_vars = (zero, x))[name = string("outer")] {
            (tensor<int32, []> i, tensor<fp32, [1]> a) {
                tensor<bool, []> go = less(x = i, y = ten)[name = string("go")];
            } -> (go);
            (tensor<int32, []> j, tensor<fp32, [1]> b) {
                tensor<int32, []> j_next = add(x = j, y = one)[name = string("j_next")];
                (tensor<int32, []> k_end, tensor<fp32, [1]> c_end) = while_loop(loop_vars = (zero, b))[name = string("inner")] {
                    (tensor<int32, []> k, tensor<fp32, [1]> c) {
                        tensor<bool, []> more = less(x = k, y = ten)[name = string("more")];
                    } -> (more);
                    (tensor<int32, []> m, tensor<fp32, [1]> d) {
                        tensor<int32, []> m_next = add(x = m, y = one)[name = string("m_next")];
                        tensor<fp32, [1]> d_next = add(x = d, y = x)[name = string("d_next")];
                    } -> (m_next, d_next);
                };
            } -> (j_next, c_end);
        };)";
    // Two copies of x (1 KiB each) double `rounds` times: the loop's variables grow twice as fast as
    // either of its tensors.
    const std::string doubling = R"(
        tensor<int32, [1]> zero = const()[name = string("zero"), val = tensor<int32, [1]>([0])];
        tensor<int32, [1]> one = const()[name = string("one"), val = tensor<int32, [1]>([1])];
        (tensor<int32, [1]> i_end, tensor<fp32, [1, ?]> y, tensor<fp32, [1, ?]> z) = while_loop(loop_vars = (zero, x, x))[name = string("grow")] {
            (tensor<int32, [1]> i, tensor<fp32, [1, ?]> a, tensor<fp32, [1, ?]> a2) {
                tensor<bool, [1]> go = less(x = i, y = rounds)[name = string("go")];
            } -> (go);
            (tensor<int32, [1]> j, tensor<fp32, [1, ?]> b, tensor<fp32, [1, ?]> b2) {
                tensor<int32, [1]> j_next = add(x = j, y = one)[name = string("j_next")];
                tensor<fp32, [1, ?]> twice = concat(values = (b, b), axis = 1, interleave = false)[name = string("twice")];
                tensor<fp32, [1, ?]> twice2 = concat(values = (b2, b2), axis = 1, interleave = false)[name = string("twice2")];
            } -> (j_next, twice, twice2);
        };)";
    struct Case {
        const char* label;
        // A reference, not a copy: the test tells the programs apart by the address of this
        // string. A std::string member would have a different address in every case, and the
        // doubling program would be given the inputs of the others.
        const std::string& body;
        int rounds;  // for the doubling loop
        // An empty optional, here and in the budget below, leaves that limit unset in the
        // configuration, so a case exercises just the limit it names.
        std::optional<std::int64_t> maxLoopRounds;
        std::optional<std::int64_t> memoryBudgetBytes;
        const char* error;  // nothing: the prediction succeeds
    };
    // The nested program spends 1 + 10 rounds for each outer round, so round 110 is the last round
    // of the tenth inner loop; a limit of 109 therefore fails in 'inner', not in 'outer'. The
    // budget is held against growth over the starting size: ten doublings take each 1 KiB tensor
    // to 1024 KiB, a growth of 1023 KiB or 1047552 bytes, and the two together give the 2095104 in
    // the message.
    const Case cases[] = {
        {"forever", forever, 0, 50, std::nullopt, "while_loop 'spin' would run past 50 loop rounds"},
        {"nested past the limit", nested, 0, 109, std::nullopt, "while_loop 'inner' would run past 109"},
        {"nested within it", nested, 0, 110, std::nullopt, nullptr},
        // Doubled 9 times the two grow by 2 x 511 KiB, within 1 MiB; 10 times by 2 x 1023 KiB, though
        // each tensor (1 MiB) is still within the budget.
        {"doubling within the budget", doubling, 9, std::nullopt, 1 << 20, nullptr},
        {"doubling past the budget", doubling, 10, std::nullopt, 1 << 20,
         "while_loop 'grow' grows its loop variables by 2095104 bytes, more than the budget of 1048576"},
        {"doubling past the round limit", doubling, 11, 10, std::nullopt, "would run past 10 loop rounds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Used by the doubling program alone. 256 floats of 4 bytes make the 1 KiB that the budget
        // cases count from.
        const std::vector<std::pair<std::string, ::testing::ArrayPtr>> inputs = {
            {"x", makeArray({1, 256}, std::vector<float>(256, 0.5f))},
            {"rounds", makeIntArray({1}, {c.rounds})}};
        const bool scalarX = &c.body != &doubling;
        // This first load provides the model's files without the limits under test; the model that
        // predicts is loaded from the same url below, with them.
        auto written = scalarX ? runner.load(c.body, {"y"}, {{"x", makeArray({1}, {0.5f})}})
                               : runner.load(c.body, {"y"}, inputs);
        MLModelConfiguration configuration;
        configuration.maxLoopRounds = c.maxLoopRounds;
        configuration.memoryBudgetBytes = c.memoryBudgetBytes;
        auto model = MLModel::load(written->url(), configuration);
        std::map<std::string, MLFeatureValue> features;
        if (scalarX) {
            features["x"] = MLFeatureValue(makeArray({1}, {0.5f}));
        } else {
            for (const auto& [name, array] : inputs) features[name] = MLFeatureValue(array);
        }
        // Declared outside the lambda so that the result outlives the call. It stays null when the
        // prediction throws.
        std::shared_ptr<MLFeatureProvider> out;
        const std::string message =
            ::testing::errorMessage([&] { out = model->prediction(MLDictionaryFeatureProvider(features)); });
        if (c.error == nullptr) {
            // An assertion that ends the test, since out is null after a failed prediction and the
            // checks below dereference it.
            ASSERT_EQ(message, "<no error>");
            if (scalarX) {
                // The one successful case with this input is the nested one: 10 x 10 inner rounds
                // each add x = 0.5 to a start of 0.5, which gives 50.5, exact in single precision.
                EXPECT_EQ(ProgramRunner::values(*out, "y"), (std::vector<float>{50.5f}));
            } else {
                // Each round doubles the second axis, so 9 rounds give 256 << 9 = 131072 columns.
                EXPECT_EQ(ProgramRunner::shape(*out, "y"), (std::vector<std::int64_t>{1, 256 << c.rounds}));
            }
        } else {
            EXPECT_NE(message.find(c.error), std::string::npos) << message;
        }
        // The model stays usable: a failed prediction leaves nothing behind for the next one.
        if (c.error != nullptr && c.maxLoopRounds && *c.maxLoopRounds == 109) {
            // One round more is just enough for the 110 that the nested program needs. The
            // configuration belongs to this pass of the loop, so the change does not reach the
            // cases after it.
            configuration.maxLoopRounds = 110;
            EXPECT_NO_THROW(MLModel::load(written->url(), configuration)
                                ->prediction(MLDictionaryFeatureProvider(features)));
        }
    }
}

// With nothing configured a loop whose condition never turns false still ends, at the default limit.
TEST(ControlFlowOpsTest, EndlessLoopsStopAtTheDefaultRoundLimit) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // The loop has no counter and hands its variable back unchanged. Nothing grows from round to
    // round, so the round limit is what ends it.
    const std::string message = ::testing::errorMessage([&] {
        runner.run(R"(
        tensor<bool, []> yes = const()[name = string("yes"), val = bool(true)];
        tensor<fp32, [1]> y = while_loop(loop_vars = (x))[name = string("spin")] {
            (tensor<fp32, [1]> a) {
                tensor<bool, []> go = logical_and(x = yes, y = yes)[name = string("go")];
            } -> (go);
            (tensor<fp32, [1]> b) {
            } -> (b);
        };)",
                   {"y"}, {{"x", makeArray({1}, {1})}});
    });
    // The default limit is spelled out in the expected text; a change to the default has to be
    // made here too.
    EXPECT_NE(message.find("while_loop 'spin' would run past 1000000 loop rounds"), std::string::npos)
        << message;
}

// The errors must come from loading: the programs are never run. They cover a wrong number of
// blocks, blocks whose inputs do not match the loop variables, a name used outside the block that
// defines it, blocks on an op that takes none, and repeated input names.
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
        // Two inputs of one name: every read took the later loop variable, so this loop's condition
        // compared the second variable and its body counted from it.
        {R"(tensor<fp32, [1]> y = while_loop(loop_vars = (x, x))[name = string("w")] {
                (tensor<fp32, [1]> a, tensor<fp32, [1]> b) { } -> (p);
                (tensor<fp32, [1]> a, tensor<fp32, [1]> a) { } -> (a, a);
            };)",
         "the body block of 'w' has two inputs named 'a'"},
        {R"(tensor<fp32, [1]> y = while_loop(loop_vars = (x, x))[name = string("w")] {
                (tensor<fp32, [1]> a, tensor<fp32, [1]> a) { } -> (p);
                (tensor<fp32, [1]> a, tensor<fp32, [1]> b) { } -> (a, b);
            };)",
         "the condition block of 'w' has two inputs named 'a'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string message = ::testing::errorMessage([&] {
            // One set of inputs and one output name serve all the cases, so a new body has to make
            // do with x and p and define y.
            runner.load(c.body, {"y"}, {{"x", makeArray({1}, {1})}, {"p", makeIntArray({1}, {1})}});
        });
        // If the load succeeds, the helper returns its "<no error>" text, which contains none of
        // the expected fragments, so a program wrongly accepted fails here too.
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace platform::coreml::mil
