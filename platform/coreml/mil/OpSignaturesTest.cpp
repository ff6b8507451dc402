#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/mil/OpRegistry.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

namespace fs = std::filesystem;

// Someone adding an op to the list must say what it takes; a signature for an op nobody runs is a
// typo.
TEST(OpSignaturesTest, EveryListedOpHasASignatureAndNoOther) {
    const std::set<std::string_view> listed(std::begin(kSupportedOps), std::end(kSupportedOps));
    const auto names = signedOps();
    const std::set<std::string_view> signed_(names.begin(), names.end());
    for (auto op : listed) EXPECT_TRUE(signed_.count(op)) << op << " has no signature";
    for (auto op : signed_) EXPECT_TRUE(listed.count(op)) << op << " is not a supported op";
    EXPECT_EQ(names.size(), signed_.size()) << "an op has two signatures";
    const OpSignature* qualified = findSignature("ios18.softmax");
    ASSERT_NE(qualified, nullptr);
    EXPECT_EQ(qualified->op, "softmax");
}

// Programs whose arguments do not fit their ops. Each must fail at load, before any op runs or is
// folded, with a model error naming the op, the argument and what it was given; `error` empty means
// the program loads.
struct ArgumentCase {
    const char* name;
    const char* statements;  // make "y" (fp32 [1, 4]) from x (fp32 [1, 4]), m (bool [1, 4]), c (fp32 const)
    const char* error;
};

class ArgumentTypesTest : public testing::TestWithParam<ArgumentCase> {
protected:
    void SetUp() override {
        // A directory of its own: another run of these tests at the same time must not share the bundle.
        bundle_ = tmp_.path() / ("arguments-" + std::string(GetParam().name) + ".mlmodelc");
        fs::create_directories(bundle_);
        std::ofstream(bundle_ / "coremldata.bin").flush();
    }

    // Writes the case's program and loads it: a model error holding the case's error, or a load when
    // it names none.
    void expectLoadResult();

    ::testing::TemporaryDirectory tmp_;
    fs::path bundle_;
};

void ArgumentTypesTest::expectLoadResult() {
    std::ofstream(bundle_ / "model.mil") << R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 4]> x, tensor<bool, [1, 4]> m) {
        tensor<fp32, [1, 4]> c = const()[name = string("c"), val = tensor<fp32, [1, 4]>([[1, 2, 3, 4]])];
        )" << GetParam().statements << R"(
    } -> (y);
    func other<ios18>(tensor<fp32, [1, 4]> x) {
        tensor<fp32, [1, 4]> y = relu(x = x)[name = string("y")];
    } -> (y);
}
)";
    const std::string expected = GetParam().error;
    try {
        MLModel::load(bundle_);
        EXPECT_TRUE(expected.empty()) << "loaded";
    } catch (const MLModelError& error) {
        EXPECT_EQ(error.code(), MLModelError::Code::parameters);
        const std::string message = error.what();
        EXPECT_FALSE(expected.empty()) << message;
        EXPECT_NE(message.find(expected), std::string::npos) << message;
    }
}

TEST_P(ArgumentTypesTest, LoadChecksEachArgumentAgainstItsOp) {
    expectLoadResult();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ArgumentTypesTest,
    testing::Values(
        ArgumentCase{"StringLiteralToRelu",
                     R"(tensor<fp32, [1, 4]> y = relu(x = string("x"))[name = string("y")];)",
                     "op 'y' (relu, line 5): argument 'x' takes float or integer values, not the string "
                     "literal \"x\""},
        ArgumentCase{"StringConstantToMul",
                     R"(tensor<string, []> s = const()[name = string("s"), val = string("two")];
        tensor<fp32, [1, 4]> y = mul(x = c, y = s)[name = string("y")];)",
                     "op 'y' (mul, line 6): argument 'y' takes float or integer values, not 's' of type "
                     "tensor<string, []>"},
        ArgumentCase{
            "StringToCastOfAConstant",
            R"(tensor<fp32, [1, 4]> y = cast(x = string("x"), dtype = string("fp32"))[name = string("y")];)",
            "op 'y' (cast, line 5): argument 'x' takes float or integer or bool values, not the string "
            "literal \"x\""},
        // The axes are a constant, so the op would be folded at load: the check comes first.
        ArgumentCase{
            "StringAxesOfAFoldedReduceSum",
            R"(tensor<fp32, [1, 1]> y = reduce_sum(x = c, axes = string("1"), keep_dims = bool(true))[name = string("y")];)",
            "op 'y' (reduce_sum, line 5): argument 'axes' takes integer values, not the string literal "
            "\"1\""},
        ArgumentCase{"BoolWhereAFloatBelongs", R"(tensor<fp32, [1, 4]> y = relu(x = m)[name = string("y")];)",
                     "op 'y' (relu, line 5): argument 'x' takes float or integer values, not 'm' of type "
                     "tensor<bool, [1, 4]>"},
        ArgumentCase{"FloatWhereABoolBelongs",
                     R"(tensor<fp32, [1, 4]> y = select(cond = x, a = x, b = c)[name = string("y")];)",
                     "op 'y' (select, line 5): argument 'cond' takes bool values, not 'x' of type "
                     "tensor<fp32, [1, 4]>"},
        ArgumentCase{"FloatWhereAnIntegerBelongs",
                     R"(tensor<fp32, [1, 4]> y = softmax(x = x, axis = fp32(1.5))[name = string("y")];)",
                     "op 'y' (softmax, line 5): argument 'axis' takes integer values, not a literal of type "
                     "tensor<fp32, []>"},
        ArgumentCase{"MissingRequiredArgument",
                     R"(tensor<fp32, [1, 4]> y = clip(x = x, alpha = fp32(0))[name = string("y")];)",
                     "op 'y' (clip, line 5): missing required argument 'beta'"},
        ArgumentCase{
            "ManyValuesWhereOneBelongs",
            R"(tensor<fp32, [1, 4]> y = softmax(x = x, axis = tensor<int32, [2]>([0, 1]))[name = string("y")];)",
            "op 'y' (softmax, line 5): argument 'axis' takes a single value, not a literal of type "
            "tensor<int32, [2]>"},
        ArgumentCase{"TupleWhereOneValueBelongs",
                     R"(tensor<fp32, [1, 4]> y = add(x = (x, c), y = x)[name = string("y")];)",
                     "op 'y' (add, line 5): argument 'x' takes one value, not a tuple of 2"},
        ArgumentCase{
            "StringAmongTupleValues",
            R"(tensor<fp32, [2, 4]> y = concat(values = (x, string("x")), axis = int32(0))[name = string("y")];)",
            "op 'y' (concat, line 5): argument 'values' takes float or integer or bool values, not the "
            "string literal \"x\""},
        ArgumentCase{"TensorWhereAStateBelongs",
                     R"(tensor<fp32, [1, 4]> y = read_state(input = x)[name = string("y")];)",
                     "op 'y' (read_state, line 5): argument 'input' must be a state, not 'x' of type "
                     "tensor<fp32, [1, 4]>"},
        ArgumentCase{"OpsetQualifiedName",
                     R"(tensor<fp32, [1, 4]> y = ios18.relu(x = string("x"))[name = string("y")];)",
                     "op 'y' (ios18.relu, line 5): argument 'x' takes float or integer values"},
        // Inside a nested block, with the block's own input in scope.
        ArgumentCase{"InsideANestedBlock",
                     R"(tensor<bool, []> p = const()[name = string("p"), val = bool(true)];
        tensor<fp32, [1, 4]> y = cond(pred = p)[name = string("y")] {
            () { tensor<fp32, [1, 4]> t = relu(x = m)[name = string("t")]; } -> (t);
            () { tensor<fp32, [1, 4]> f = relu(x = x)[name = string("f")]; } -> (f);
        };)",
                     "op 't' (relu, line 7): argument 'x' takes float or integer values, not 'm'"},
        // Arguments of the right kinds load: a single value may be a one-element tensor, an integer
        // parameter an untyped literal, a real parameter an integer; names the op does not read pass.
        ArgumentCase{
            "FittingArgumentsLoad",
            R"(tensor<fp32, [1, 4]> s = softmax(x = x, axis = tensor<int32, [1]>([1]), extra = string("z"))[name = string("s")];
        tensor<fp32, [1, 4]> y = clip(x = s, alpha = 0, beta = 0.5)[name = string("y")];)",
            ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Values held otherwise than their statement declares them: floats where an integer type is declared,
// integers where a floating one is, complex values where real ones are. The checks above go by the
// declared types, so such values reached ops that never take them (float indices reached gather,
// scatter and one_hot through an identity declared int32). Each must fail at load naming the op,
// constant, cond or loop that makes or hands on the values, here all folded or checked at load.
class DeclaredTypesTest : public ArgumentTypesTest {};

TEST_P(DeclaredTypesTest, LoadRefusesValuesHeldOtherwiseThanDeclared) {
    expectLoadResult();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, DeclaredTypesTest,
    testing::Values(
        ArgumentCase{
            "FloatIndicesOfGather",
            R"(tensor<fp32, [?]> f = fill(shape = tensor<int32, [1]>([1]), value = fp32(1e30))[name = string("f")];
        tensor<int32, [?]> i = identity(x = f)[name = string("i")];
        tensor<fp32, [1, 4]> y = gather(x = c, indices = i, axis = int32(0))[name = string("y")];)",
            "op 'i' (identity, line 6): makes fp32 values for output 'i', declared tensor<int32, [?]>"},
        ArgumentCase{
            "FloatIndicesOfScatter",
            R"(tensor<fp32, [?]> f = fill(shape = tensor<int32, [1]>([1]), value = fp32(nan))[name = string("f")];
        tensor<int32, [?]> i = identity(x = f)[name = string("i")];
        tensor<fp32, [1, 4]> y = scatter(data = c, indices = i, updates = c, axis = int32(0), mode = string("add"))[name = string("y")];)",
            "op 'i' (identity, line 6): makes fp32 values for output 'i', declared tensor<int32, [?]>"},
        ArgumentCase{
            "FloatIndicesOfOneHot",
            R"(tensor<fp32, [?]> f = fill(shape = tensor<int32, [1]>([1]), value = fp32(-inf))[name = string("f")];
        tensor<int32, [?]> i = identity(x = f)[name = string("i")];
        tensor<fp32, [1, 4]> y = one_hot(indices = i, one_hot_vector_size = int32(4))[name = string("y")];)",
            "op 'i' (identity, line 6): makes fp32 values for output 'i', declared tensor<int32, [?]>"},
        ArgumentCase{"IntegersDeclaredFloat",
                     R"(tensor<fp32, [2]> s = shape(x = c)[name = string("s")];
        tensor<fp32, [1, 4]> y = relu(x = x)[name = string("y")];)",
                     "op 's' (shape, line 5): makes int32 values for output 's', declared tensor<fp32, [2]>"},
        ArgumentCase{
            "CastToAnotherKindThanDeclared",
            R"(tensor<int32, [1, 4]> k = cast(x = c, dtype = string("fp16"))[name = string("k")];
        tensor<fp32, [1, 4]> y = relu(x = x)[name = string("y")];)",
            "op 'k' (cast, line 5): makes fp16 values for output 'k', declared tensor<int32, [1, 4]>"},
        ArgumentCase{
            "ComplexDeclaredReal",
            R"(tensor<fp32, [1, 4]> z = complex(real_data = c, imag_data = c)[name = string("z")];
        tensor<fp32, [1, 4]> y = add(x = x, y = z)[name = string("y")];)",
            "op 'z' (complex, line 5): makes complex64 values for output 'z', declared tensor<fp32, [1, 4]>"},
        ArgumentCase{"ConstantValueOfAnotherKind",
                     R"(tensor<int32, [2]> k = const()[name = string("k"), val = tensor<fp32, [2]>([1.5, 2])];
        tensor<fp32, [1, 4]> y = relu(x = x)[name = string("y")];)",
                     "const 'k' is declared tensor<int32, [2]> but its value holds fp32 values"},
        ArgumentCase{"CondBranchOfAnotherKind",
                     R"(tensor<bool, []> p = const()[name = string("p"), val = bool(true)];
        tensor<int32, [1, 4]> r = cond(pred = p)[name = string("r")] {
            () { tensor<int32, [1, 4]> t = cast(x = c, dtype = string("int32"))[name = string("t")]; } -> (t);
            () { tensor<fp32, [1, 4]> f = relu(x = c)[name = string("f")]; } -> (f);
        };
        tensor<fp32, [1, 4]> y = relu(x = x)[name = string("y")];)",
                     "cond 'r' is given fp32 values for output 'r', declared tensor<int32, [1, 4]>"},
        ArgumentCase{"LoopVariableOfAnotherKind",
                     R"(tensor<int32, []> zero = const()[name = string("zero"), val = int32(0)];
        tensor<fp32, []> half = const()[name = string("half"), val = fp32(0.5)];
        (tensor<int32, []> i_end, tensor<int32, []> h_end) = while_loop(loop_vars = (zero, half))[name = string("loop")] {
            (tensor<int32, []> i, tensor<int32, []> h) {
                tensor<bool, []> go = less(x = i, y = zero)[name = string("go")];
            } -> (go);
            (tensor<int32, []> i2, tensor<int32, []> h2) {
                tensor<int32, []> i_next = add(x = i2, y = h2)[name = string("i_next")];
            } -> (i_next, h2);
        };
        tensor<fp32, [1, 4]> y = relu(x = x)[name = string("y")];)",
                     "while_loop 'loop' is given fp32 values for input 'h' of its condition, declared "
                     "tensor<int32, []>"},
        // Bools are held as integers are: a comparison may be declared an integer.
        ArgumentCase{"BoolsDeclaredIntegerLoad",
                     R"(tensor<int32, [1, 4]> b = equal(x = c, y = c)[name = string("b")];
        tensor<fp32, [1, 4]> y = relu(x = x)[name = string("y")];)",
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

// At prediction, too: an op over an input, which is not run at load.
TEST(DeclaredTypesTest, PredictionRefusesValuesHeldOtherwiseThanDeclared) {
    ::testing::TemporaryDirectory tmp;
    ::testing::ProgramRunner runner(tmp.path());
    const std::string message = ::testing::errorMessage([&] {
        runner.run(R"(
        tensor<int32, [2]> i = identity(x = x)[name = string("i")];
        tensor<fp32, [2]> y = gather(x = x, indices = i, axis = int32(0))[name = string("y")];)",
                   {"y"}, {{"x", ::testing::makeArray({2}, {0.5f, 1e30f})}});
    });
    EXPECT_NE(message.find("op 'i' (identity, line 5): makes fp32 values for output 'i', declared "
                           "tensor<int32, [2]>"),
              std::string::npos)
        << message;
}

// Every function is checked, not only the one loaded.
TEST(ArgumentTypesTest, AnotherFunctionOfTheProgramIsCheckedToo) {
    ::testing::TemporaryDirectory tmp;
    const fs::path bundle = tmp.path() / "arguments-other-function.mlmodelc";
    fs::create_directories(bundle);
    std::ofstream(bundle / "coremldata.bin").flush();
    std::ofstream(bundle / "model.mil") << R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 4]> x) {
        tensor<fp32, [1, 4]> y = relu(x = x)[name = string("y")];
    } -> (y);
    func other<ios18>(tensor<fp32, [1, 4]> x) {
        tensor<fp32, [1, 4]> z = tanh(x = string("x"))[name = string("z")];
    } -> (z);
}
)";
    try {
        MLModel::load(bundle);
        FAIL() << "loaded";
    } catch (const MLModelError& error) {
        EXPECT_NE(std::string(error.what()).find("op 'z' (tanh, line 7): argument 'x'"), std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace platform::coreml::mil
