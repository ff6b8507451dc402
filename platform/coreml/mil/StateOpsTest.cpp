/*
 * Checks that model state holds exactly what a program stored and that values read from it keep
 * their meaning when the state changes later. Most tests go the public way: write a bundle, load
 * the model, make one state, and pass that state to prediction after prediction while a plain
 * vector in the test follows what it should contain. One test goes below that and binds its own
 * memory to a FunctionPlan, to see which elements a step touches. Comparisons are exact, so
 * expected values are rounded to half precision wherever the state's type is fp16.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/mil/FunctionPlan.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;

// One decoder step of a key cache: the new key is written at `position` (slice_update) and stored
// back into the state; the output is the sum over the cached positions.
const char* kCacheStep = R"(program(1.3)
{
    func step<ios18>(tensor<fp16, [1, 1, 2]> k_new, tensor<int32, [1]> position, state<tensor<fp16, [1, 4, 2]>> k_cache) {
        tensor<fp16, [1, 4, 2]> cache = read_state(input = k_cache)[name = string("cache")];
        tensor<int32, [1]> zero = const()[name = string("zero"), val = tensor<int32, [1]>([0])];
        tensor<int32, [3]> begin = concat(values = (zero, position, zero), axis = int32(0))[name = string("begin")];
        tensor<int32, [3]> end = add(x = begin, y = tensor<int32, [3]>([1, 1, 2]))[name = string("end")];
        tensor<fp16, [1, 4, 2]> written = slice_update(x = cache, update = k_new, begin = begin, end = end)[name = string("written")];
        tensor<fp16, [1, 4, 2]> stored = coreml_update_state(state = k_cache, value = written)[name = string("stored")];
        tensor<fp16, [1, 2]> total = reduce_sum(x = stored, axes = tensor<int32, [1]>([1]))[name = string("total")];
    } -> (total);
})";

// Uses the position as a fill pointer, one row further per step, with a single state carried
// through all the predictions. The running total shows that earlier rows are still there.
TEST(StateOpsTest, AKeyCacheFillsOnePositionPerStep) {
    ::testing::TemporaryDirectory tmp;
    ::testing::BundleWriter bundle(tmp.path() / "Cache.mlmodelc");
    // The bundle has to be on disk before the load, and `tmp` must outlive its use.
    bundle.program(kCacheStep).write();
    auto model = MLModel::load(bundle.path());
    auto state = model->makeState();
    // All of these, and their sums, are exact in half precision, so totals can be compared with
    // ==: {1, 2}, then {1.5, 1}, then {5.5, 1.25}.
    const std::vector<std::vector<float>> keys = {{1, 2}, {0.5f, -1}, {4, 0.25f}};
    std::vector<float> sum = {0, 0};
    for (std::size_t t = 0; t < keys.size(); ++t) {
        SCOPED_TRACE(t);
        auto out = model->prediction(
            MLDictionaryFeatureProvider(
                {{"k_new",
                  MLFeatureValue(::testing::makeArray({1, 1, 2}, keys[t], MLMultiArrayDataType::float16))},
                 {"position", MLFeatureValue(::testing::makeIntArray({1}, {static_cast<std::int32_t>(t)}))}}),
            *state);
        sum[0] += keys[t][0];
        sum[1] += keys[t][1];
        EXPECT_EQ(ProgramRunner::values(*out, "total"), sum);
    }
    // Three keys fill three of the four rows. The last row is still zero, the value a new state
    // starts with.
    state->withMultiArray("k_cache", [&](MLMultiArray& cache) {
        EXPECT_EQ(cache.toFloatVector(), (std::vector<float>{1, 2, 0.5f, -1, 4, 0.25f, 0, 0}));
    });
    // A position past the cache is clamped to an empty slice, which the new key does not fit.
    const std::string message = ::testing::errorMessage([&] {
        model->prediction(
            MLDictionaryFeatureProvider({{"k_new", MLFeatureValue(::testing::makeArray(
                                                       {1, 1, 2}, {1, 1}, MLMultiArrayDataType::float16))},
                                         {"position", MLFeatureValue(::testing::makeIntArray({1}, {7}))}}),
            *state);
    });
    // Only part of the message is matched, so the wording around it may change.
    EXPECT_NE(message.find("does not fit the slice"), std::string::npos) << message;
}

// A cache of 64 rows written one row per step at a wandering position, read whole every step (as
// the function's result) and at the end through the state's buffer: the state must hold exactly what
// the writes put there, rounded as the state's type stores them, however many steps ran.
struct ManyStepsCase {
    // Also the suffix of the generated test's name, so it must be unique in the suite and contain
    // only characters GoogleTest accepts there.
    const char* name;
    // Element type as spelled in the program text, fp16 or fp32; it is spliced into the program
    // and also decides how expected values are rounded.
    const char* stateType;
    bool throughCast;  // the cache is widened to single precision before the slice is written
};

// GoogleTest finds this through the parameter's namespace and uses it to describe a failing case
// by name; without it, it would fall back to dumping the struct's bytes.
void PrintTo(const ManyStepsCase& c, std::ostream* os) {
    *os << c.name;
}

class StateOpsManyStepsTest : public ::testing::TestWithParam<ManyStepsCase> {};

// Puts the program together from the case, then runs 300 steps on one state, comparing the whole
// cache after each. An error that builds up, or a row lost many steps earlier, shows at the step
// where it first appears.
TEST_P(StateOpsManyStepsTest, ACacheStaysRightOverManySteps) {
    const ManyStepsCase& c = GetParam();
    const std::string type = c.stateType;
    const std::string shape = "[1, 64, 4]";
    // In the widened case the slice is written into an fp32 tensor, so an fp32 value is stored
    // into an fp16 state and has to be rounded on the way.
    const std::string written = c.throughCast ? "fp32" : type;
    std::string program =
        "program(1.3)\n{\n    func step<ios18>(tensor<fp32, [1, 1, 4]> k_new, tensor<int32, [1]> "
        "position, state<tensor<" +
        type + ", " + shape + ">> k_cache) {\n";
    program += "        tensor<" + type + ", " + shape +
               "> cache = read_state(input = k_cache)[name = string(\"cache\")];\n";
    // Name of the tensor slice_update starts from: the cache as read, or its widened copy.
    std::string x = "cache";
    if (c.throughCast) {
        program += "        tensor<fp32, " + shape +
                   "> wide = cast(x = cache, dtype = string(\"fp32\"))[name = string(\"wide\")];\n";
        x = "wide";
    }
    program +=
        R"(        tensor<int32, [1]> zero = const()[name = string("zero"), val = tensor<int32, [1]>([0])];
        tensor<int32, [3]> begin = concat(values = (zero, position, zero), axis = int32(0))[name = string("begin")];
        tensor<int32, [3]> end = add(x = begin, y = tensor<int32, [3]>([1, 1, 4]))[name = string("end")];
)";
    program += "        tensor<" + written + ", " + shape + "> written = slice_update(x = " + x +
               ", update = k_new, begin = begin, end = end)[name = string(\"written\")];\n";
    program +=
        "        tensor<" + written + ", " + shape +
        "> stored = coreml_update_state(state = k_cache, value = written)[name = string(\"stored\")];\n";
    program +=
        "        tensor<" + written +
        ", [1, 1, 4]> row = slice_by_index(x = stored, begin = begin, end = end)[name = string(\"row\")];\n";
    // Both the whole cache and the row just written are returned. The row is sliced out of
    // `stored`, so it tests reading a part of the stored value in the same step.
    program += "    } -> (stored, row);\n}\n";

    ::testing::TemporaryDirectory tmp;
    ::testing::BundleWriter bundle(tmp.path() / "Cache.mlmodelc");
    bundle.program(program).write();
    auto model = MLModel::load(bundle.path());
    auto state = model->makeState();
    const bool half = type == "fp16";
    // What remains of a number after the state's type has held it: for fp16, 0.1 becomes
    // 0.0999755859375; for fp32 it is unchanged. It applies to the widened case too, whose results
    // are typed fp32 but must still show the rounded values.
    auto stored = [&](float v) { return half ? static_cast<float>(accelerate::Float16(v)) : v; };

    // Mirror of the state, row-major, starting at zero like a new state. Each step updates it
    // before comparing.
    std::vector<float> expected(64 * 4, 0.0f);
    auto step = [&](int t) {
        // Rows come in the order 11, 48, 21 and so on. Since 37 and 64 share no factor, any 64
        // consecutive steps visit each row once, so 300 steps overwrite each row at least four
        // times.
        const int position = (t * 37 + 11) % 64;
        std::vector<float> key(4);
        // Different for each step and column, and mostly not exact in half precision, so a stale
        // row, a swapped column or a missed rounding changes the comparison.
        for (int k = 0; k < 4; ++k)
            key[static_cast<std::size_t>(k)] =
                0.1f * static_cast<float>(t) + 0.013f * static_cast<float>(k) - 3;
        auto out =
            model->prediction(MLDictionaryFeatureProvider(
                                  {{"k_new", MLFeatureValue(::testing::makeArray({1, 1, 4}, key))},
                                   {"position", MLFeatureValue(::testing::makeIntArray({1}, {position}))}}),
                              *state);
        for (int k = 0; k < 4; ++k)
            expected[static_cast<std::size_t>(position * 4 + k)] = stored(key[static_cast<std::size_t>(k)]);
        // A fatal assertion only leaves this lambda, not the test.
        ASSERT_EQ(ProgramRunner::values(*out, "stored"), expected) << "step " << t;
        ASSERT_EQ(ProgramRunner::values(*out, "row"),
                  std::vector<float>(expected.begin() + position * 4, expected.begin() + position * 4 + 4));
    };
    for (int t = 0; t < 300; ++t) {
        step(t);
        // Ends the test after the first failing step; otherwise one wrong row would be reported
        // again by the steps that follow.
        if (HasFatalFailure()) return;
    }
    state->withMultiArray("k_cache", [&](MLMultiArray& cache) {
        // The buffer must be up to date with the last prediction at the moment it is handed out.
        EXPECT_EQ(cache.toFloatVector(), expected);
        // What is written through the buffer is what the next prediction reads.
        for (std::int64_t k = 0; k < cache.count(); ++k) cache.setValue(k, 0.25 * static_cast<double>(k % 7));
    });
    // The values just set through the buffer, 0 to 1.5 in quarters, are exact in fp16 and need no
    // rounding. The mirror has to be replaced before the next step, which changes one row of it
    // and compares the whole.
    for (std::size_t k = 0; k < expected.size(); ++k) expected[k] = 0.25f * static_cast<float>(k % 7);
    // Step 300 writes row 39, so the other 63 rows of its result can only come from what was set
    // through the buffer.
    step(300);
    state->withMultiArray("k_cache",
                          [&](MLMultiArray& cache) { EXPECT_EQ(cache.toFloatVector(), expected); });
}

INSTANTIATE_TEST_SUITE_P(States, StateOpsManyStepsTest,
                         ::testing::Values(ManyStepsCase{"half", "fp16", false},
                                           ManyStepsCase{"halfWidened", "fp16", true},
                                           ManyStepsCase{"single", "fp32", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A step that writes one row of the cache writes that row into the state's values and nothing else:
// the result stored is the state's own memory, and only the row's elements are noted as written (so
// only they are carried back into the state's buffer).
TEST(StateOpsTest, AStepWritesOnlyItsRowIntoTheState) {
    ::testing::TemporaryDirectory tmp;
    ::testing::BundleWriter bundle(tmp.path() / "Cache.mlmodelc");
    bundle.program(kCacheStep).write();
    // The plan is built straight from the parsed program, without MLModel, which lets the test
    // supply the state's memory and look at the range noted as written.
    const Program program = parseProgram(bundle.programText());
    auto plan = FunctionPlan::build(*program.function("step"), bundle.path());
    // First, an inner and the last row, so that both ends of the cache are covered.
    for (const std::int32_t position : {0, 2, 3}) {
        SCOPED_TRACE(position);
        // Nonzero and all different, so a write outside the row would show. The vector is made
        // anew for each position.
        std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8};
        StateStorage storage;
        // The memory is single precision although the type is fp16: in this form the state keeps
        // half-precision numbers widened to float, and rounding happens when they are written.
        storage.data = values.data();
        storage.shape = Shape{1, 4, 2};
        storage.dtype = DType::fp16;
        // Bindings, run and output all use the workspace reached through this lease, so it has to
        // stay alive until the output has been read.
        auto lease = plan->lease();
        // Inputs are read where they are: they stay alive over the run.
        auto key = ::testing::makeArray({1, 1, 2}, {0.1f, -9});
        auto where = ::testing::makeIntArray({1}, {position});
        // Inputs are bound by index but recognized by name, so the test does not depend on their
        // order. The state is bound by its own call, as storage the run may write to.
        for (std::size_t i = 0; i < plan->inputs().size(); ++i) {
            const auto& in = plan->inputs()[i];
            if (in.name == "k_new") plan->bindInput(lease->workspace(), i, *key);
            if (in.name == "position") plan->bindInput(lease->workspace(), i, *where);
            if (in.name == "k_cache") plan->bindState(lease->workspace(), i, storage);
        }
        plan->run(lease->workspace());
        std::vector<float> expected = {1, 2, 3, 4, 5, 6, 7, 8};
        expected[static_cast<std::size_t>(2 * position)] = static_cast<float>(accelerate::Float16(0.1f));
        expected[static_cast<std::size_t>(2 * position + 1)] = -9;
        // Looks at the memory handed in as storage, which shows that the run wrote there directly.
        // For position 2 it holds 1, 2, 3, 4, 0.09997559, -9, 7, 8.
        EXPECT_EQ(values, expected);
        // The range counts elements, not rows, and its end is exclusive: row 2 of width 2 is 4 to
        // 6. A wider range would mean that untouched rows were noted as well.
        EXPECT_EQ(storage.writtenBegin, 2 * position);
        EXPECT_EQ(storage.writtenEnd, 2 * position + 2);
        // total = the sum over the rows, read from the state itself.
        const Tensor& total = plan->output(lease->workspace(), 0);
        // The total is fp16 too. For position 2 the first column adds up to about 11.09998, which
        // half precision stores as 11.1015625.
        EXPECT_EQ(total.f()[0], static_cast<float>(accelerate::Float16(expected[0] + expected[2] +
                                                                       expected[4] + expected[6])));
    }
}

// Programs where a value read from the state, or stored into it, is still read after the state
// changes again: each must see the state as it was when it was read or stored. A cache of four rows
// of two; `x` is written at row `position`.
struct OrderCase {
    const char* name;
    // Operations placed after the shared definitions of `zero`, `begin` and `end`. They may use
    // those, `x`, `position` and `cache`, and must define `y`, the function's only result.
    const char* body;
    // The result `y` and the new cache, from the cache before the step, x and position.
    std::function<std::pair<std::vector<float>, std::vector<float>>(const std::vector<float>&,
                                                                    const std::vector<float>&, int)>
        expect;
};

// Takes the cache by value, so the caller's vector stays as the old state while the changed copy
// is returned.
std::vector<float> withRow(std::vector<float> cache, int row, const std::vector<float>& x) {
    cache[static_cast<std::size_t>(2 * row)] = x[0];
    cache[static_cast<std::size_t>(2 * row + 1)] = x[1];
    return cache;
}

// Element by element, as `add` does for equal shapes; b must have at least as many elements as a.
std::vector<float> sum(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> out(a.size());
    for (std::size_t k = 0; k < a.size(); ++k) out[k] = a[k] + b[k];
    return out;
}

// Each lambda gives the meaning of its program with reads and stores as copies, whatever the plan
// does in place. The traces below use the first step: a cache of zeros, x = {1, 2}, position 1.
const OrderCase kOrderCases[] = {
    {"storedIsTheNewCache", R"(
        tensor<fp32, [4, 2]> old = read_state(input = cache)[name = string("old")];
        tensor<fp32, [4, 2]> w = slice_update(x = old, update = x, begin = begin, end = end)[name = string("w")];
        tensor<fp32, [4, 2]> y = coreml_update_state(state = cache, value = w)[name = string("y")];)",
     [](const auto& old, const auto& x, int p) {
         // The value returned by the store equals the new cache, so both halves are the same: row
         // 1 is {1, 2} and the rest zero.
         return std::pair{withRow(old, p, x), withRow(old, p, x)};
     }},
    {"readAfterTheSliceIsWritten", R"(
        tensor<fp32, [4, 2]> old = read_state(input = cache)[name = string("old")];
        tensor<fp32, [4, 2]> w = slice_update(x = old, update = x, begin = begin, end = end)[name = string("w")];
        tensor<fp32, [4, 2]> s = coreml_update_state(state = cache, value = w)[name = string("s")];
        tensor<fp32, [4, 2]> y = add(x = old, y = s)[name = string("y")];)",
     [](const auto& old, const auto& x, int p) {
         // `old` is still needed after the store, so it has to keep its zeros: row 1 of y is {1,
         // 2}. If the slice were written into memory `old` still looks at, it would be {2, 4}.
         return std::pair{sum(old, withRow(old, p, x)), withRow(old, p, x)};
     }},
    {"readAgainBeforeTheStore", R"(
        tensor<fp32, [4, 2]> old = read_state(input = cache)[name = string("old")];
        tensor<fp32, [4, 2]> w = slice_update(x = old, update = x, begin = begin, end = end)[name = string("w")];
        tensor<fp32, [4, 2]> again = read_state(input = cache)[name = string("again")];
        tensor<fp32, [4, 2]> s = coreml_update_state(state = cache, value = w)[name = string("s")];
        tensor<fp32, [4, 2]> y = add(x = again, y = s)[name = string("y")];)",
     [](const auto& old, const auto& x, int p) {
         // slice_update alone does not change the state. `again` is read after it but before the
         // store, so it must still show the old cache.
         return std::pair{sum(old, withRow(old, p, x)), withRow(old, p, x)};
     }},
    {"storedReadAfterTheNextWrite", R"(
        tensor<fp32, [4, 2]> old = read_state(input = cache)[name = string("old")];
        tensor<fp32, [4, 2]> w = slice_update(x = old, update = x, begin = begin, end = end)[name = string("w")];
        tensor<fp32, [4, 2]> s = coreml_update_state(state = cache, value = w)[name = string("s")];
        tensor<fp32, [4, 2]> old2 = read_state(input = cache)[name = string("old2")];
        tensor<fp32, [1, 2]> x10 = mul(x = x, y = fp32(10))[name = string("x10")];
        tensor<int32, [2]> begin2 = add(x = begin, y = tensor<int32, [2]>([1, 0]))[name = string("begin2")];
        tensor<int32, [2]> end2 = add(x = end, y = tensor<int32, [2]>([1, 0]))[name = string("end2")];
        tensor<fp32, [4, 2]> w2 = slice_update(x = old2, update = x10, begin = begin2, end = end2)[name = string("w2")];
        tensor<fp32, [4, 2]> s2 = coreml_update_state(state = cache, value = w2)[name = string("s2")];
        tensor<fp32, [4, 2]> y = add(x = s, y = s2)[name = string("y")];)",
     [](const auto& old, const auto& x, int p) {
         const auto first = withRow(old, p, x);
         // The second write goes to row p + 1, so this case needs positions of at most 2 in a
         // cache of four rows.
         const auto second = withRow(first, p + 1, {10 * x[0], 10 * x[1]});
         // `s` is read after the second store and must not contain it. The first step gives y rows
         // {0, 0}, {2, 4}, {10, 20}, {0, 0}: only s2 contributes to row 2.
         return std::pair{sum(first, second), second};
     }},
    {"readBeforeAWholeStore", R"(
        tensor<fp32, [4, 2]> old = read_state(input = cache)[name = string("old")];
        tensor<fp32, [4, 2]> fresh = tile(x = x, reps = tensor<int32, [2]>([4, 1]))[name = string("fresh")];
        tensor<fp32, [4, 2]> s = coreml_update_state(state = cache, value = fresh)[name = string("s")];
        tensor<fp32, [4, 2]> y = add(x = old, y = s)[name = string("y")];)",
     [](const auto& old, const auto& x, int) {
         // The store replaces all four rows, so the position plays no part. `old` is added
         // afterwards and must still hold the rows from before.
         const std::vector<float> fresh = {x[0], x[1], x[0], x[1], x[0], x[1], x[0], x[1]};
         return std::pair{sum(old, fresh), fresh};
     }},
    {"readOnlyBeforeAStore", R"(
        tensor<fp32, [4, 2]> old = read_state(input = cache)[name = string("old")];
        tensor<fp32, [4, 2]> grown = add(x = old, y = x)[name = string("grown")];
        tensor<fp32, [4, 2]> y = coreml_update_state(state = cache, value = grown)[name = string("y")];)",
     [](const auto& old, const auto& x, int) {
         std::vector<float> grown = old;
         // x has shape [1, 2] and is broadcast over the rows, so the column k % 2 picks the
         // element. Nothing reads `old` after the store in this program.
         for (std::size_t k = 0; k < grown.size(); ++k) grown[k] += x[k % 2];
         return std::pair{grown, grown};
     }},
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class StateOpsOrderTest : public ::testing::TestWithParam<OrderCase> {};

// Runs one program of the table for four steps on the same state and checks, after each, both the
// result and the cache left behind. A wrong cache would also spoil the steps after it.
TEST_P(StateOpsOrderTest, ValuesSeeTheStateAsItWasWhenTheyWereTaken) {
    const OrderCase& c = GetParam();
    ::testing::TemporaryDirectory tmp;
    ::testing::BundleWriter bundle(tmp.path() / "Order.mlmodelc");
    bundle
        .program(std::string(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 2]> x, tensor<int32, [1]> position, state<tensor<fp32, [4, 2]>> cache) {
        tensor<int32, [1]> zero = const()[name = string("zero"), val = tensor<int32, [1]>([0])];
        tensor<int32, [2]> begin = concat(values = (position, zero), axis = int32(0))[name = string("begin")];
        tensor<int32, [2]> end = add(x = begin, y = tensor<int32, [2]>([1, 2]))[name = string("end")];)") +
                 c.body + "\n    } -> (y);\n}\n")
        .write();
    auto model = MLModel::load(bundle.path());
    auto state = model->makeState();
    std::vector<float> cache(8, 0.0f);
    // From the second step on the cache is no longer zero, so old and new contents can be told
    // apart. Row 1 is written twice, and no position exceeds 2, which the case writing two rows
    // depends on. The values are small and exact in binary, so sums compare with ==.
    const std::vector<std::pair<std::vector<float>, int>> steps = {
        {{1, 2}, 1}, {{3, -1}, 0}, {{0.5f, 4}, 2}, {{-2, 8}, 1}};
    for (const auto& [x, position] : steps) {
        SCOPED_TRACE(position);
        auto out =
            model->prediction(MLDictionaryFeatureProvider(
                                  {{"x", MLFeatureValue(::testing::makeArray({1, 2}, x))},
                                   {"position", MLFeatureValue(::testing::makeIntArray({1}, {position}))}}),
                              *state);
        // Worked out from the cache as it was before the step, hence `cache` moves on to `next`
        // only after both comparisons.
        const auto [y, next] = c.expect(cache, x, position);
        EXPECT_EQ(ProgramRunner::values(*out, "y"), y);
        state->withMultiArray("cache",
                              [&](MLMultiArray& buffer) { EXPECT_EQ(buffer.toFloatVector(), next); });
        cache = next;
    }
}

// Each row of the table becomes a test of its own with a fresh model and state; a new ordering is
// covered by adding a row with a unique name.
INSTANTIATE_TEST_SUITE_P(Programs, StateOpsOrderTest, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::coreml::mil
