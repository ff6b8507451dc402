/*
 * Exercises the model runtime end to end on small programs written as MIL text. A typical test
 * fills a BundleWriter with weights and a program, writes the bundle to a temporary folder, loads
 * it, wraps its arrays with features(), predicts, and reads the outputs back through
 * ProgramRunner. Failure tests capture the message and often the error code, because the wording
 * that names the culprit is part of what is promised. A few tests call the parser, the description
 * builder, the planner or the compute plan directly, where a full prediction is not needed.
 */
#include "platform/coreml/MLModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "platform/coreml/MLComputePlan.h"
#include "platform/coreml/ModelBundle.h"
#include "platform/coreml/mil/FunctionPlan.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml {
namespace {

using ::testing::BundleWriter;
using ::testing::makeArray;
using ::testing::ProgramRunner;

// Wraps each array by its shared pointer, so no elements are copied here. The tests that give one
// array as both input and output backing rely on this.
MLDictionaryFeatureProvider features(std::map<std::string, std::shared_ptr<MLMultiArray>> arrays) {
    std::map<std::string, MLFeatureValue> values;
    for (auto& [name, array] : arrays) values[name] = MLFeatureValue(array);
    return MLDictionaryFeatureProvider(values);
}

// Each row of x gives y = x * transposed w + b, so [2, 4] with a [3, 4] weight gives [2, 3]. Both
// y and z are returned, which lets a test see the values before and after relu clamps them. The
// placeholders must carry the names given to weight().
const char* kAffine = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2, 4]> x) {
        {{w}}
        {{b}}
        tensor<fp32, [2, 3]> y = linear(x = x, weight = w, bias = b)[name = string("y")];
        tensor<fp32, [2, 3]> z = relu(x = y)[name = string("z")];
    } -> (y, z);
})";

// Only fills the writer; nothing is on disk until the caller runs write(). That gap is where the
// broken bundle cases change the model. "w" is stored in half precision (12 values in 24 bytes),
// "b" in single.
void writeAffine(BundleWriter& bundle) {
    bundle.weight("w", ::testing::randomValues(12, 1), {3, 4});
    bundle.weight("b", ::testing::randomValues(3, 2), {3}, BundleWriter::WeightType::float32);
    bundle.program(kAffine);
}

TEST(MLModelTest, LinearWithHalfWeightsMatchesReference) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Linear.mlmodelc");
    // Each of these weights is exact in half precision, so storing them as halves adds no error to
    // the comparison.
    const std::vector<float> w = {0.5f,  -1.0f, 0.25f,  2.0f,  1.5f,  0.0f,
                                  -0.5f, 1.0f,  0.125f, 0.75f, -2.0f, 3.0f};
    // These values are not exact in half precision: 0.1 would become about 0.099976, off by 2.4e-5
    // and beyond the 1e-5 tolerance. The bias is therefore stored as float32.
    const std::vector<float> b = {0.1f, -0.2f, 0.3f};
    bundle.weight("w", w, {3, 4}).weight("b", b, {3}, BundleWriter::WeightType::float32);
    bundle.program(kAffine);
    bundle.write();
    auto model = MLModel::load(bundle.path());
    auto x = makeArray({2, 4}, {1, 2, 3, 4, -1, 0.5f, 2, -3});
    auto out = model->prediction(features({{"x", x}}));
    auto y = ProgramRunner::values(*out, "y");
    auto z = ProgramRunner::values(*out, "z");
    for (int r = 0; r < 2; ++r) {
        for (int o = 0; o < 3; ++o) {
            float expected = b[o];
            // For row 0 and output 0 this is 0.1 + 1 * 0.5 - 2 * 1 + 3 * 0.25 + 4 * 2 = 7.35,
            // which relu keeps. For row 1 and output 0 it is 0.1 - 0.5 - 0.5 + 0.5 - 6 = -6.4, so
            // y is negative there and z must be 0. The inputs thus cover both sides of relu.
            for (int i = 0; i < 4; ++i) expected += static_cast<float>(x->value(r * 4 + i)) * w[o * 4 + i];
            EXPECT_NEAR(y[r * 3 + o], expected, 1e-5);
            EXPECT_NEAR(z[r * 3 + o], std::max(expected, 0.0f), 1e-5);
        }
    }
}

// Each case starts from the working affine model and breaks one thing, either in the writer before
// the files exist or in the files afterwards. Loading must then fail with the given code and a
// message that contains the given text.
TEST(MLModelTest, BrokenBundlesAreClearLoadErrors) {
    using Edit = std::function<void(BundleWriter&)>;
    using Damage = std::function<void(const std::filesystem::path&)>;
    // An empty edit or damage means that step is skipped. The message is matched as a part of the
    // whole, since the full text may hold the path of a temporary folder.
    struct Case {
        const char* label;
        Edit edit;      // changes to the model before it is written
        Damage damage;  // changes to the written files
        MLModelError::Code code;
        const char* message;
    };
    // Captures the text by value because the returned function is stored in the table and runs
    // long after this call has ended.
    auto program = [](std::string text) { return [text](BundleWriter& b) { b.program(text); }; };
    // A program whose input takes the flexible shapes `information` gives it.
    auto flexible = [](const std::string& information) {
        // The information goes in as an attribute of the function. With ("DefaultShapes", {{"x",
        // [1, 1e300]}}) the program still reads normally and only the dimension 1e300 is at fault,
        // so the expected error is about the number and not the syntax.
        return "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, ?]> x) [FlexibleShapeInformation = (" +
               information +
               ")] {\n        tensor<fp32, [1, ?]> y = relu(x = x)[name = string(\"y\")];\n    } -> "
               "(y);\n}\n";
    };
    const Case cases[] = {
        {"missing bundle",
         {},
         [](const auto& p) { std::filesystem::remove_all(p); },
         MLModelError::Code::io,
         "does not exist"},
        {"no coremldata.bin",
         {},
         [](const auto& p) { std::filesystem::remove(p / "coremldata.bin"); },
         MLModelError::Code::io,
         "is incomplete: coremldata.bin is missing"},
        {"no model.mil",
         {},
         [](const auto& p) { std::filesystem::remove(p / "model.mil"); },
         MLModelError::Code::io,
         "has no model.mil"},
        {"no weights",
         {},
         [](const auto& p) { std::filesystem::remove(p / "weights" / "weight.bin"); },
         MLModelError::Code::io,
         "cannot open weight file"},
        {"truncated weights",
         {},
         [](const auto& p) { std::filesystem::resize_file(p / "weights" / "weight.bin", 100); },
         MLModelError::Code::parameters,
         "lies outside the file"},
        {"truncated data",
         {},
         [](const auto& p) { std::filesystem::resize_file(p / "weights" / "weight.bin", 130); },
         MLModelError::Code::parameters,
         "past the end of the file"},
        {"malformed program",
         program("program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2, 4]> x) {\n        tensor<fp32, [2]> "
                 "y = relu(x = x\n    } -> (y);\n}\n"),
         {},
         MLModelError::Code::parameters,
         "Model.mlmodelc/model.mil:5:5: expected ',' but found '}'"},
        {"unknown op",
         program("program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2, 4]> x) {\n        tensor<fp32, [2, "
                 "4]> y = frobnicate(x = x)[name = string(\"fz\")];\n    } -> (y);\n}\n"),
         {},
         MLModelError::Code::unsupported,
         "model.mil:4:9: unsupported operation 'frobnicate' (op 'fz')"},
        {"unknown variable",
         program("program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2, 4]> x) {\n        tensor<fp32, [2, "
                 "4]> y = relu(x = q)[name = string(\"y\")];\n    } -> (y);\n}\n"),
         {},
         MLModelError::Code::parameters,
         "model.mil:4:43: unknown variable 'q'"},
        {"blob type mismatch",
         [](BundleWriter& b) {
             // Reuses the blob of "w" that writeAffine has already stored, with the right shape
             // but declared as fp32. Only the element type disagrees with the file, so the type
             // check is the one that answers.
             b.program(
                 "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2, 4]> x) {\n        tensor<fp32, [3, "
                 "4]> w = const()[name = string(\"w\"), val = tensor<fp32, [3, 4]>(" +
                 b.blobfile("w") +
                 ")];\n        tensor<fp32, [2, 3]> y = linear(x = x, weight = w)[name = string(\"y\")];\n   "
                 " } -> (y);\n}\n");
         },
         {},
         MLModelError::Code::parameters,
         "holds data type 1 but the constant is tensor<fp32, [3, 4]>"},
        {"blob size mismatch",
         [](BundleWriter& b) {
             // The element type is right here and the size is not: 4 * 4 halves need 32 bytes,
             // while the stored 3 * 4 halves take 24.
             b.program(
                 "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2, 4]> x) {\n        tensor<fp16, [4, "
                 "4]> w = const()[name = string(\"w\"), val = tensor<fp16, [4, 4]>(" +
                 b.blobfile("w") + ")];\n    } -> (w);\n}\n");
         },
         {},
         MLModelError::Code::parameters,
         "has 24 bytes but tensor<fp16, [4, 4]> needs 32"},
        {"blob outside the bundle",
         program("program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2, 4]> x) {\n        tensor<fp16, [3, "
                 "4]> w = const()[name = string(\"w\"), val = tensor<fp16, [3, 4]>(BLOBFILE(path = "
                 "string(\"@model_path/../../etc/passwd\"), offset = uint64(64)))];\n    } -> (w);\n}\n"),
         {},
         MLModelError::Code::parameters,
         "is not inside the bundle"},
        {"bad metadata",
         [](BundleWriter& b) { b.metadataJson("[{\"inputSchema\": "); },
         {},
         MLModelError::Code::parameters,
         "metadata.json of"},
        {"default shape past 64 bits",
         program(flexible("(\"DefaultShapes\", {{\"x\", [1, 1e300]}})")),
         {},
         MLModelError::Code::parameters,
         "function 'main' gives 'x' the flexible shape dimension 1e+300, which no dimension can be"},
        {"range bound not a number",
         program(flexible("(\"RangeDims\", {{\"x\", [[1, 1], [1, nan]]}})")),
         {},
         MLModelError::Code::parameters,
         "function 'main' gives 'x' the flexible shape dimension nan, which no dimension can be"},
        {"enumerated shape infinite",
         program(flexible("(\"EnumeratedShapes\", {{\"x\", [[1, 4], [1, -inf]]}})")),
         {},
         MLModelError::Code::parameters,
         "function 'main' gives 'x' the flexible shape dimension -inf, which no dimension can be"},
        // Integer digits past the signed range: their bits made a default of 2^63 the lowest value
        // (then 1) and a bound of 2^64 - 1 the open bound -1.
        {"default shape past the signed range",
         program(flexible("(\"DefaultShapes\", {{\"x\", [1, 9223372036854775808]}})")),
         {},
         MLModelError::Code::parameters,
         "function 'main' gives 'x' the flexible shape dimension 9223372036854775808, which no dimension can "
         "be"},
        {"range bound past the signed range",
         program(flexible("(\"RangeDims\", {{\"x\", [[1, 1], [1, 18446744073709551615]]}})")),
         {},
         MLModelError::Code::parameters,
         "function 'main' gives 'x' the flexible shape dimension 18446744073709551615, which no dimension "
         "can be"},
        {"metadata names a foreign input",
         [](BundleWriter& b) {
             // The schema may describe only inputs the function has; this function takes x.
             b.input({"audio", "MultiArray", "Float32", {1, 4}});
         },
         {},
         MLModelError::Code::parameters,
         "names input 'audio' that function 'main' does not take"},
    };
    // A fresh folder for each case keeps the files removed or cut by one case from affecting the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ::testing::TemporaryDirectory tmp;
        BundleWriter bundle(tmp.path() / "Model.mlmodelc");
        // The order matters: the weights must be in the writer before an edit asks for a blob
        // reference, and damage needs the written files.
        writeAffine(bundle);
        if (c.edit) c.edit(bundle);
        bundle.write();
        if (c.damage) c.damage(bundle.path());
        // Starts as the zero value, generic, which no case expects, so a code that was not filled
        // in fails the comparison.
        MLModelError::Code code{};
        const std::string message = ::testing::errorMessage([&] { MLModel::load(bundle.path()); }, &code);
        EXPECT_EQ(code, c.code) << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// One model is loaded once and given unsuitable inputs. The messages are compared in full, since
// they carry no path, and the code must be featureType in each case.
TEST(MLModelTest, InputsOfTheWrongNameTypeOrShapeAreRejected) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Model.mlmodelc");
    writeAffine(bundle);
    bundle.write();
    auto model = MLModel::load(bundle.path());
    struct Case {
        const char* label;
        MLDictionaryFeatureProvider input;
        const char* message;
    };
    // The last case holds 8 values, as many as [2, 4] needs, and is still refused: an array is
    // matched by its shape and is not reshaped to fit. The first case offers only a feature named
    // "q", which does not stand in for the missing "x".
    const Case cases[] = {
        {"missing", features({{"q", makeArray({2, 4}, std::vector<float>(8))}}),
         "required input feature 'x' was not provided"},
        {"not an array", MLDictionaryFeatureProvider({{"x", MLFeatureValue::fromInt64(3)}}),
         "input feature 'x' must be a MultiArray, not Int64"},
        {"integers", features({{"x", ::testing::makeIntArray({2, 4}, std::vector<std::int32_t>(8))}}),
         "input feature 'x' must hold Float32 values, not Int32"},
        {"shape", features({{"x", makeArray({2, 5}, std::vector<float>(10))}}),
         "input feature 'x' has shape [2, 5] but the model takes [2, 4]"},
        {"rank", features({{"x", makeArray({8}, std::vector<float>(8))}}),
         "input feature 'x' has shape [8] but the model takes [2, 4]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MLModelError::Code code{};
        const std::string message = ::testing::errorMessage([&] { model->prediction(c.input); }, &code);
        EXPECT_EQ(code, MLModelError::Code::featureType);
        EXPECT_EQ(message, c.message);
    }
    // Extra features are ignored; half and double arrays are converted.
    auto out = model->prediction(
        features({{"x", makeArray({2, 4}, std::vector<float>(8, 1), MLMultiArrayDataType::float64)},
                  {"extra", makeArray({1}, {0})}}));
    // Unlike the int32 array above, a float64 array is accepted for the fp32 input. The output has
    // two rows, one per input row, of three values, one per row of w.
    EXPECT_EQ(ProgramRunner::shape(*out, "y"), (std::vector<std::int64_t>{2, 3}));
}

// One program, which doubles its input, is written three times. The bundles differ only in what
// their schema says about the second dimension: a closed range, a list of shapes, or nothing at
// all.
TEST(MLModelTest, FlexibleInputsAcceptShapesInsideTheirConstraint) {
    ::testing::TemporaryDirectory tmp;
    const char* program = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, ?]> audio) {
        tensor<fp32, [1, ?]> y = mul(x = audio, y = fp32(2))[name = string("y")];
    } -> (y);
})";
    // The fields after the type are the default shape [1, 16000] and then one pair of bounds per
    // dimension: the first is fixed at 1 and the second runs from 100 to 480000.
    BundleWriter ranged(tmp.path() / "Ranged.mlmodelc");
    ranged.program(program)
        .input({"audio", "MultiArray", "Float32", {1, 16000}, {{1, 1}, {100, 480000}}})
        .write();
    // The range is left empty here and the allowed shapes follow it as a list.
    BundleWriter enumerated(tmp.path() / "Enumerated.mlmodelc");
    enumerated.program(program)
        .input({"audio", "MultiArray", "Float32", {1, 100}, {}, {{1, 100}, {1, 200}}})
        .write();
    BundleWriter derived(tmp.path() / "Derived.mlmodelc");  // no schema: the signature's '?' is open
    derived.program(program).write();

    // Loads the bundle, predicts on an input of the given length filled with ones, and expects
    // either twos throughout or an error that states the rejected shape.
    auto check = [](const std::filesystem::path& path, std::int64_t length, bool accepted) {
        SCOPED_TRACE(path.filename().string() + " " + std::to_string(length));
        auto model = MLModel::load(path);
        // A lambda, so that the accepted path can use its result and the rejected path can hand it
        // over to be run where the error is caught.
        auto run = [&] {
            return model->prediction(
                features({{"audio", makeArray({1, length},
                                              std::vector<float>(static_cast<std::size_t>(length), 1))}}));
        };
        if (accepted) {
            EXPECT_EQ(ProgramRunner::values(*run(), "y"),
                      std::vector<float>(static_cast<std::size_t>(length), 2));
        } else {
            const std::string message = ::testing::errorMessage(run);
            EXPECT_NE(message.find("input feature 'audio' has shape [1, " + std::to_string(length) + "]"),
                      std::string::npos)
                << message;
        }
    };
    check(ranged.path(), 100, true);
    check(ranged.path(), 5000, true);
    // The lower bound belongs to the range: 100 passes above and 99 does not.
    check(ranged.path(), 99, false);
    check(enumerated.path(), 200, true);
    // 150 lies between the listed lengths 100 and 200, but a list allows its members and nothing
    // between them.
    check(enumerated.path(), 150, false);
    check(derived.path(), 7, true);

    // Copies the description on purpose. modelDescription() returns a reference into the model,
    // and the model made by this load is released at the end of the statement, so a reference
    // would dangle.
    const auto description = MLModel::load(ranged.path())->modelDescription();
    const auto& constraint = *description.inputDescriptionsByName.at("audio").multiArrayConstraint;
    EXPECT_EQ(constraint.shape, (std::vector<std::int64_t>{1, 16000}));
    EXPECT_EQ(constraint.shapeConstraint.type, MLMultiArrayShapeConstraintType::range);
    EXPECT_EQ(constraint.shapeConstraint.sizeRangeForDimension[1],
              (std::pair<std::int64_t, std::int64_t>{100, 480000}));
}

// The schema names one input, decoder_step. What it leaves out, the input n and both outputs, has
// to come from the types in the program text.
TEST(MLModelTest, DescriptionComesFromMetadataAndFallsBackToTheSignature) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Joint.mlmodelc");
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [1, 640, 1]> decoder_step, tensor<int32, [1]> n) {
        tensor<fp16, [1, 640, ?]> wide = tile(x = decoder_step, reps = tensor<int32, [3]>([1, 1, 2]))[name = string("wide")];
        tensor<int32, [1]> token_id = add(x = n, y = int32(1))[name = string("token_id")];
    } -> (wide, token_id);
})");
    bundle.input({"decoder_step", "MultiArray", "Float16", {1, 640, 1}});
    bundle.userMetadata("com.github.apple.coremltools.version", "8.1").author("Aurelon");
    bundle.write();
    const auto d = MLModel::load(bundle.path())->modelDescription();
    EXPECT_EQ(d.functionName, "main");
    // The outputs keep the order of the function's return list. The map of descriptions sorts by
    // name, so it could not tell that wide comes before token_id.
    EXPECT_EQ(d.outputNames, (std::vector<std::string>{"wide", "token_id"}));
    EXPECT_EQ(d.inputDescriptionsByName.at("decoder_step").multiArrayConstraint->dataType,
              MLMultiArrayDataType::float16);
    EXPECT_EQ(d.inputDescriptionsByName.at("n").multiArrayConstraint->dataType, MLMultiArrayDataType::int32);
    EXPECT_EQ(d.inputDescriptionsByName.at("n").multiArrayConstraint->shape, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(d.outputDescriptionsByName.at("token_id").multiArrayConstraint->shape,
              (std::vector<std::int64_t>{1}));
    // The signature says [1, 640, ?], and one open dimension leaves the whole default shape empty.
    // The repeat count of 2 is known, but the description still goes by the declared type.
    EXPECT_TRUE(d.outputDescriptionsByName.at("wide").multiArrayConstraint->shape.empty());  // not static
    EXPECT_EQ(d.outputDescriptionsByName.at("wide").multiArrayConstraint->dataType,
              MLMultiArrayDataType::float16);
    EXPECT_EQ(d.metadata.creatorDefined.at("com.github.apple.coremltools.version"), "8.1");
    EXPECT_EQ(d.metadata.author, "Aurelon");
    EXPECT_TRUE(d.stateDescriptionsByName.empty());
}

// A schema's flags are set by any whole number but 0, whatever its size: 4294967296 was taken as
// an int, whose low 32 bits (0) left an optional input required and a flexible one fixed.
TEST(MLModelTest, SchemaFlagsAreSetByEveryWholeNumberButZero) {
    ::testing::TemporaryDirectory tmp;
    struct Case {
        const char* flag;
        bool set;
    };
    // The flags appear as numbers, as quoted numbers and as booleans. A quoted "0" is clear, so
    // the text is read as a number and does not count as set merely for being non-empty.
    // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, and still sets the
    // flag.
    const Case cases[] = {
        {"1", true},
        {"0", false},
        {"4294967296", true},
        {"-4294967296", true},
        {"18446744073709551615", true},
        {"-1", true},
        {"\"1\"", true},
        {"\"0\"", false},
        {"true", true},
        {"false", false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        // The counter gives each case a bundle of its own in the shared folder, from Flags0 to
        // Flags9.
        BundleWriter bundle(tmp.path() / ("Flags" + std::to_string(index++) + ".mlmodelc"));
        bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, ?]> audio) {
        tensor<fp32, [1, ?]> y = mul(x = audio, y = fp32(2))[name = string("y")];
    } -> (y);
})");
        const std::string flag = c.flag;
        // The flag is inserted without added quotes, so it keeps its own JSON type: 1 is a number,
        // "1" with its quotes a string, true a boolean. It goes into two fields at once, which are
        // checked separately below.
        bundle.metadataJson(
            R"([{"inputSchema": [{"name": "audio", "type": "MultiArray", "dataType": "Float32",
            "shape": "[1, 100]", "isOptional": )" +
            flag + R"(, "hasShapeFlexibility": )" + flag + R"(, "shapeRange": "[[1, 1], [1, 200]]"}]}])");
        bundle.write();
        const auto d = MLModel::load(bundle.path())->modelDescription();
        const auto& audio = d.inputDescriptionsByName.at("audio");
        EXPECT_EQ(audio.isOptional, c.set);
        // The schema lists shapeRange in each case. With the flag clear the range must be
        // disregarded, and the constraint is then of another type.
        EXPECT_EQ(audio.multiArrayConstraint->shapeConstraint.type == MLMultiArrayShapeConstraintType::range,
                  c.set);
    }
}

// Results take the type their name is declared with, whatever their order and however many there
// are, in the description and in the plan: a load that looked each result up among all statements
// took most of a minute for models of this size.
TEST(MLModelTest, ManyResultsAreDescribedByTheirDeclaredTypes) {
    // Large enough that a search through the statements for each result would show as a slow test:
    // 8000 results times 8000 statements is 64 million comparisons.
    constexpr int kStatements = 8000;
    std::string text = "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n";
    for (int k = 0; k < kStatements; ++k) {
        const std::string name = "a" + std::to_string(k);
        // Odd numbers become int32 casts and even numbers fp32 relus, so neighbouring results
        // differ in type and a lookup that is off by one gives the wrong type.
        text += k % 2 ? "        tensor<int32, [1]> " + name +
                            " = cast(x = x, dtype = string(\"int32\"))[name = string(\"" + name + "\")];\n"
                      : "        tensor<fp32, [1]> " + name + " = relu(x = x)[name = string(\"" + name +
                            "\")];\n";
    }
    text += "    } -> (";
    // Returns the names from a7999 down to a0, the reverse of their declaration, so matching
    // results to statements by position would fail. The comma is left out after a0, the last name.
    for (int k = kStatements - 1; k >= 0; --k) text += "a" + std::to_string(k) + (k ? ", " : "");
    text += ");\n}\n";
    const mil::Program program = mil::parseProgram(text, "model.mil");
    // The null argument means there is no metadata, so the description rests on the program alone.
    const auto d = describeFunction(program, nullptr, program.functions[0], "test");
    ::testing::TemporaryDirectory tmp;
    // The planner also takes a folder. An empty one will do, as this program refers to no weight
    // file.
    const auto plan = mil::FunctionPlan::build(program.functions[0], tmp.path());
    // Asserted, because the loop below indexes both lists up to this count.
    ASSERT_EQ(d.outputNames.size(), static_cast<std::size_t>(kStatements));
    ASSERT_EQ(plan->outputs().size(), static_cast<std::size_t>(kStatements));
    for (int k = 0; k < kStatements; ++k) {
        // Maps a position in the results back to the number in the name: position 0 is a7999,
        // which is odd and so int32, and position 7999 is a0, which is fp32. Assertions are used
        // in the loop so that a systematic error stops at the first mismatch and does not print
        // thousands.
        const std::string name = "a" + std::to_string(kStatements - 1 - k);
        const bool integer = (kStatements - 1 - k) % 2;
        ASSERT_EQ(d.outputNames[k], name);
        const auto& c = *d.outputDescriptionsByName.at(name).multiArrayConstraint;
        ASSERT_EQ(c.dataType, integer ? MLMultiArrayDataType::int32 : MLMultiArrayDataType::float32) << name;
        ASSERT_EQ(c.shape, (std::vector<std::int64_t>{1})) << name;
        const auto& out = plan->outputs()[k];
        ASSERT_EQ(out.name, name);
        ASSERT_EQ(out.type.dtype, integer ? mil::DType::int32 : mil::DType::fp32) << name;
        ASSERT_EQ(out.type.shape, (std::vector<std::int64_t>{1})) << name;
    }
}

// A name declared more than once is described by the input of that name over any op, and by the
// last op of that name over earlier ones (planning refuses such programs; describing them must
// still give the same answer it always did).
TEST(MLModelTest, ResultNamesDeclaredTwiceTakeTheInputOrTheLastOp) {
    // The program is parsed and described but not planned. Each declaration has a length of its
    // own, so the shape in the result tells which declaration was taken.
    const mil::Program program = mil::parseProgram(R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [1, 4]> x) {
        tensor<int32, [2]> x = const()[name = string("x"), val = tensor<int32, [2]>([1, 2])];
        tensor<fp32, [3]> y = const()[name = string("y"), val = tensor<fp32, [3]>([1, 2, 3])];
        tensor<int32, [5]> y = const()[name = string("y"), val = tensor<int32, [5]>([1, 2, 3, 4, 5])];
        tensor<fp32, [6]> z = const()[name = string("z"), val = tensor<fp32, [6]>([1, 2, 3, 4, 5, 6])];
    } -> (z, y, x, w);
})",
                                                   "model.mil");
    const auto d = describeFunction(program, nullptr, program.functions[0], "test");
    struct Case {
        const char* name;
        MLMultiArrayDataType type;
        std::vector<std::int64_t> shape;
    };
    // x has the shape of the input, [1, 4], and not the [2] of the constant that reuses its name.
    // y has the 5 elements of its second declaration and not the 3 of its first. w falls back to
    // float32 with an empty shape, the defaults of a constraint.
    const Case cases[] = {
        {"x", MLMultiArrayDataType::float16, {1, 4}},
        {"y", MLMultiArrayDataType::int32, {5}},
        {"z", MLMultiArrayDataType::float32, {6}},
        {"w", MLMultiArrayDataType::float32, {}},  // declared nowhere: no type to tell
    };
    EXPECT_EQ(d.outputNames, (std::vector<std::string>{"z", "y", "x", "w"}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& constraint = *d.outputDescriptionsByName.at(c.name).multiArrayConstraint;
        EXPECT_EQ(constraint.dataType, c.type);
        EXPECT_EQ(constraint.shape, c.shape);
    }
}

// A result declared fp16 holds half-precision values, whatever precision its op computed them in
// and whatever array it is delivered into: a single- or double-precision backing, or a description
// that lists it as Float32, gets the half-precision values, as a Float16 array does.
TEST(MLModelTest, ResultsDeclaredHalfPrecisionAreDeliveredAsHalfPrecisionValues) {
    ::testing::TemporaryDirectory tmp;
    // The input is single precision and the results are declared fp16, so the ops are handed
    // values that a half cannot hold. One result goes through a computing op and the other through
    // identity, which merely passes its input on.
    const std::string program = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2, 3]> x) {
        tensor<fp16, [2, 3]> y = relu(x = x)[name = string("y")];
        tensor<fp16, [2, 3]> w = identity(x = x)[name = string("w")];
    } -> (y, w);
})";
    // Values that round, fall to a subnormal, overflow the half range or are exact.
    const std::vector<float> x{0.1f, 1.0f / 3.0f, 1e-6f, 70000.0f, -2.5f, 65519.0f};
    // Of these inputs relu changes only -2.5, to 0. The reference is kept in single precision here
    // and rounded to half at the comparison.
    std::vector<float> relu = x;
    for (auto& v : relu) v = std::max(v, 0.0f);
    struct Case {
        const char* name;
        std::optional<MLMultiArrayDataType> backing;  // none: the array the prediction makes
        bool padded = false;
        bool describedAsFloat32 = false;
    };
    // The cases vary where the result is delivered: an array made by the prediction, a dense or
    // strided backing of a wider type, or an array described as Float32. The expected values stay
    // the same for all of them.
    const Case cases[] = {
        {"made", std::nullopt},
        {"float32 backing", MLMultiArrayDataType::float32},
        {"strided float32 backing", MLMultiArrayDataType::float32, true},
        {"float64 backing", MLMultiArrayDataType::float64},
        {"described as Float32", std::nullopt, false, true},
    };
    int bundles = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BundleWriter bundle(tmp.path() / ("Half" + std::to_string(bundles++) + ".mlmodelc"));
        bundle.program(program);
        // The schema now disagrees with the program about the element type: the array is described
        // as Float32 while the values must still be those of an fp16 result.
        if (c.describedAsFloat32) {
            bundle.output({"y", "MultiArray", "Float32", {2, 3}});
            bundle.output({"w", "MultiArray", "Float32", {2, 3}});
        }
        bundle.write();
        auto model = MLModel::load(bundle.path());
        MLPredictionOptions options;
        if (c.backing) {
            for (const char* name : {"y", "w"}) {
                options.outputBackings[name] =
                    c.padded ? ::testing::makePaddedArray({2, 3}, std::vector<float>(6), 3, *c.backing)
                             : makeArray({2, 3}, std::vector<float>(6), *c.backing);
            }
        }
        auto out = model->prediction(features({{"x", makeArray({2, 3}, x)}}), options);
        // Exact comparison with the rounded reference. In half precision 0.1 becomes
        // 0.0999755859375, 70000 becomes infinity, and 65519 becomes 65504, the largest finite
        // half, because it lies just under the rounding limit of 65520. A result left in single
        // precision would keep 70000 and fail.
        EXPECT_EQ(ProgramRunner::values(*out, "y"), ::testing::toHalf(relu));
        EXPECT_EQ(ProgramRunner::values(*out, "w"), ::testing::toHalf(x));
    }
}

// Doubles given to a half-precision input, in an array or as a Double feature, are rounded once, to
// the nearest half: a little off a tie between two halves, the nearest float is the tie itself, which
// rounds to the even half.
TEST(MLModelTest, DoublesGivenToAHalfPrecisionInputRoundToTheNearestHalf) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Half.mlmodelc");
    bundle
        .program(R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [4]> x, tensor<fp16, [1]> s) {
        tensor<fp16, [4]> y = identity(x = x)[name = string("y")];
        tensor<fp16, [1]> t = identity(x = s)[name = string("t")];
    } -> (y, t);
})")
        .input({"s", "Double"})
        .write();
    auto model = MLModel::load(bundle.path());
    // Near 1, halves are 2^-10 apart, so 1 + 2^-11 is a tie. The first value lies 2^-40 above it
    // and must go up to 1 + 2^-10; as a float it would lose the 2^-40, become the tie and go to
    // the even half, 1. The second lies just below the tie between 1 + 2^-10 and 1 + 2^-9 and must
    // go down. The third lies just above half of 2^-24, the smallest positive half, and must not
    // become 0. The fourth is a true tie and does go to 1.
    const std::vector<double> given{1 + 0x1p-11 + 0x1p-40, 1 + 3 * 0x1p-11 - 0x1p-40, 0x1p-25 + 0x1p-50,
                                    1 + 0x1p-11};
    const std::vector<float> expected{1 + 0x1p-10f, 1 + 0x1p-10f, 0x1p-24f, 1};
    for (const bool padded : {false, true}) {
        SCOPED_TRACE(padded);
        // The second round uses a stride of 2, which leaves a gap after each element, so both
        // memory layouts have to round alike.
        auto x = padded ? MLMultiArray::create({4}, MLMultiArrayDataType::float64, {2})
                        : MLMultiArray::create({4}, MLMultiArrayDataType::float64);
        for (std::size_t k = 0; k < given.size(); ++k) x->setValue(static_cast<std::int64_t>(k), given[k]);
        // Takes given[0] in the first round and given[1] in the second. One has to round up and
        // the other down, and both end at 1 + 2^-10, so a single expected value serves for t.
        const double scalar = given[static_cast<std::size_t>(padded)];
        auto out = model->prediction(MLDictionaryFeatureProvider(
            {{"x", MLFeatureValue(x)}, {"s", MLFeatureValue::fromDouble(scalar)}}));
        EXPECT_EQ(ProgramRunner::values(*out, "y"), expected);
        EXPECT_EQ(ProgramRunner::values(*out, "t"), std::vector<float>{1 + 0x1p-10f});
    }
}

// Covers the decoder loop pattern, in which one array is read as the old state and written as the
// new one within the same prediction.
TEST(MLModelTest, OutputBackingsAreWrittenInPlaceEvenWhenTheyAreInputs) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Step.mlmodelc");
    // h is read by two ops, add and identity. Since h_out is delivered into the memory of h, echo
    // would show the updated values if that delivery came before h had been fully read.
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2, 3]> h, tensor<fp32, [2, 3]> x) {
        tensor<fp32, [2, 3]> h_out = add(x = h, y = x)[name = string("h_out")];
        tensor<fp32, [2, 3]> echo = identity(x = h)[name = string("echo")];
        tensor<int32, [1]> count = shape(x = x)[name = string("count")];
    } -> (h_out, echo, count);
})");
    bundle.write();
    auto model = MLModel::load(bundle.path());
    auto h = makeArray({2, 3}, {1, 2, 3, 4, 5, 6});
    auto x = makeArray({2, 3}, {10, 10, 10, 10, 10, 10});
    auto padded = ::testing::makePaddedArray({2, 3}, std::vector<float>(6, 0));
    MLPredictionOptions options;
    options.outputBackings["h_out"] = h;      // the state is updated where it was read
    options.outputBackings["echo"] = padded;  // strided backing
    auto out = model->prediction(features({{"h", h}, {"x", x}}), options);
    // Pointer comparison: the provider returns the backing itself.
    EXPECT_EQ(out->featureValue("h_out")->multiArrayValue(), h);
    // The array passed as input now holds h + x, for example 1 + 10 = 11 in its first element.
    EXPECT_EQ(h->toFloatVector(), (std::vector<float>{11, 12, 13, 14, 15, 16}));
    // "echo" passes h through; it still sees h as it was when read, not the updated backing.
    EXPECT_EQ(padded->toFloatVector(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // A row has three values, so slot 3 is the first padding slot. Copying the output as one dense
    // block would have put 4 there, the first value of the second row.
    EXPECT_EQ(padded->data<float>()[3], 0.0f);  // padding not written

    // The shape of the two-dimensional x is two numbers, so a backing of three elements cannot
    // take it. The element type is right, which leaves the shape as the only objection.
    options.outputBackings["count"] = makeArray({3}, {0, 0, 0}, MLMultiArrayDataType::int32);
    MLModelError::Code code{};
    std::string message = ::testing::errorMessage(
        [&] {
            model->prediction(features({{"h", h}, {"x", x}}), options);
        },
        &code);
    EXPECT_EQ(code, MLModelError::Code::featureType);
    EXPECT_EQ(message, "output backing for 'count' has shape [3] but the output has [2]");
    // Now the shape fits and the type does not: makeArray gives float32 when no type is named. A
    // backing must match the type of an integer output and is not converted.
    options.outputBackings["count"] = makeArray({2}, {0, 0});
    message = ::testing::errorMessage([&] { model->prediction(features({{"h", h}, {"x", x}}), options); });
    EXPECT_EQ(message, "output backing for 'count' holds Float32 but the output is Int32");
}

// One model serves 8 threads, each making 3 rounds over 16 inputs, 384 predictions in all. The
// results must equal those computed beforehand on a single thread.
TEST(MLModelTest, ConcurrentPredictionsMatchSerialOnes) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Block.mlmodelc");
    bundle.weight("w1", ::testing::randomValues(64 * 32, 1), {64, 32});
    bundle.weight("w2", ::testing::randomValues(32 * 64, 2), {32, 64});
    // Widens 32 values to 64, applies gelu, narrows them again, adds the input and normalizes. The
    // chain has several intermediate results, so predictions that shared working memory would
    // disturb each other visibly.
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [8, 32]> x) {
        {{w1}}
        {{w2}}
        tensor<fp32, [8, 64]> a = linear(x = x, weight = w1)[name = string("a")];
        tensor<fp32, [8, 64]> g = gelu(x = a)[name = string("g")];
        tensor<fp32, [8, 32]> b = linear(x = g, weight = w2)[name = string("b")];
        tensor<fp32, [8, 32]> r = add(x = b, y = x)[name = string("r")];
        tensor<fp32, [8, 32]> y = layer_norm(x = r, axes = tensor<int32, [1]>([1]))[name = string("y")];
    } -> (y);
})");
    bundle.write();
    auto model = MLModel::load(bundle.path());
    constexpr int kInputs = 16;
    std::vector<std::shared_ptr<MLMultiArray>> inputs;
    std::vector<std::vector<float>> serial;
    for (int k = 0; k < kInputs; ++k) {
        inputs.push_back(makeArray({8, 32}, ::testing::randomValues(256, 100 + static_cast<unsigned>(k))));
        // The references are finished before a thread starts, so they cannot suffer from the
        // concurrency under test.
        serial.push_back(ProgramRunner::values(*model->prediction(features({{"x", inputs.back()}})), "y"));
    }
    // Sized in full beforehand: a thread writes only to its own row and no vector grows, so the
    // threads need no lock.
    std::vector<std::vector<std::vector<float>>> results(8, std::vector<std::vector<float>>(kInputs));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (int k = 0; k < kInputs; ++k) {
                    // Each thread starts at a different input: thread 3 goes 3, 4, up to 15, then
                    // 0, 1, 2. Threads at the same step therefore work on different data, and
                    // values leaking between them would not go unnoticed.
                    const int i = (k + t) % kInputs;
                    results[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)] = ProgramRunner::values(
                        *model->prediction(features({{"x", inputs[static_cast<std::size_t>(i)]}})), "y");
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) {
        for (int k = 0; k < kInputs; ++k)
            EXPECT_EQ(results[static_cast<std::size_t>(t)][static_cast<std::size_t>(k)],
                      serial[static_cast<std::size_t>(k)]);
    }
}

// Checks both halves of the promise of releaseIdleMemory: the memory does go back, and neither
// later nor simultaneous predictions change by a single value.
TEST(MLModelTest, IdleWorkingMemoryGoesBackWhilePredictionsStayExact) {
    // Activations of a megabyte each: what a model keeps between predictions, unless given back.
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Wide.mlmodelc");
    bundle.weight("w1", ::testing::randomValues(1024 * 256, 3), {1024, 256});
    bundle.weight("w2", ::testing::randomValues(256 * 1024, 4), {256, 1024});
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [256, 256]> x) {
        {{w1}}
        {{w2}}
        tensor<fp32, [256, 1024]> a = linear(x = x, weight = w1)[name = string("a")];
        tensor<fp32, [256, 1024]> g = gelu(x = a)[name = string("g")];
        tensor<fp32, [256, 256]> y = linear(x = g, weight = w2)[name = string("y")];
    } -> (y);
})");
    bundle.write();
    const auto model = MLModel::load(bundle.path());
    const auto input = makeArray({256, 256}, ::testing::randomValues(256 * 256, 5));
    const auto predict = [&] { return ProgramRunner::values(*model->prediction(features({{"x", input}})), "y"); };
    // Before the first prediction the model keeps no workspace with resident pages.
    EXPECT_EQ(model->idleResidentBytes(), 0u);
    const auto expected = predict();
    // One activation, such as a or g: 256 * 1024 floats of 4 bytes, or 1048576 bytes. The checks
    // use it as a lower bound, so they do not depend on how many activations share memory.
    constexpr std::size_t kActivation = 256 * 1024 * sizeof(float);
    const std::size_t kept = model->idleResidentBytes();
    EXPECT_GE(kept, kActivation);
    EXPECT_GE(model->releaseIdleMemory(), kActivation);
    // Written as a sum because the sizes are unsigned: if kept were below one activation, a
    // subtraction would wrap to a huge number and the check would pass. The check on kept above
    // does not end the test when it fails.
    EXPECT_LE(model->idleResidentBytes() + kActivation, kept);
    EXPECT_EQ(predict(), expected);  // the buffers' pages fault in again
    EXPECT_GE(model->idleResidentBytes(), kActivation);

    // Given back over and over while threads predict: each prediction keeps the workspace it leased.
    std::atomic<int> running{4};
    // One list for each thread, so results are appended without a lock and read only after the
    // joins.
    std::vector<std::vector<float>> results[4];
    std::vector<std::thread> threads;
    for (auto& mine : results)
        threads.emplace_back([&] {
            for (int k = 0; k < 6; ++k) mine.push_back(predict());
            // Runs after the thread's last prediction. The main thread goes on releasing memory
            // until the count reaches 0, so the releases overlap with predictions for as long as
            // there are any.
            --running;
        });
    while (running > 0) model->releaseIdleMemory();
    for (auto& thread : threads) thread.join();
    for (const auto& mine : results)
        for (const auto& result : mine) EXPECT_EQ(result, expected);
    // Of the workspaces the threads left, the one the next prediction takes is resident again, and
    // counted once.
    model->releaseIdleMemory();
    // After the release one prediction runs, and it touches the pages of just the one workspace it
    // takes.
    EXPECT_EQ(predict(), expected);
    EXPECT_GE(model->idleResidentBytes(), kActivation);
    // Counting that workspace twice would give 2 * kept, which is at least kept + kActivation,
    // since kept was at least one activation. This bound therefore catches a double count.
    EXPECT_LT(model->idleResidentBytes(), kept + kActivation);
}

// Two functions over a state of the same name, type and shape. prefill reads the old cache, stores
// x repeated in two rows, and returns old plus stored. step adds x to both rows of the cache,
// stores the sum, and returns the total over the rows. In each one the state is read before it is
// written, and the result shows both.
const char* kStatefulProgram = R"(program(1.3)
{
    func prefill<ios18>(tensor<fp16, [1, 4]> x, state<tensor<fp16, [2, 4]>> cache) {
        tensor<fp16, [2, 4]> old = read_state(input = cache)[name = string("old")];
        tensor<fp16, [2, 4]> fresh = tile(x = x, reps = tensor<int32, [2]>([2, 1]))[name = string("fresh")];
        tensor<fp16, [2, 4]> updated = coreml_update_state(state = cache, value = fresh)[name = string("updated")];
        tensor<fp16, [2, 4]> y = add(x = old, y = updated)[name = string("y")];
    } -> (y);
    func step<ios18>(tensor<fp16, [1, 4]> x, state<tensor<fp16, [2, 4]>> cache) {
        tensor<fp16, [2, 4]> old = read_state(input = cache)[name = string("old")];
        tensor<fp16, [2, 4]> sum = add(x = old, y = x)[name = string("sum")];
        tensor<fp16, [2, 4]> stored = coreml_update_state(state = cache, value = sum)[name = string("stored")];
        tensor<fp16, [4]> y = reduce_sum(x = stored, axes = tensor<int32, [1]>([0]))[name = string("y")];
    } -> (y);
})";

// The two functions are loaded as two models from one bundle, and one state object is passed from
// one to the other, as a decoder does between its prompt and its steps.
TEST(MLModelTest, FunctionsOfOneBundleShareAStateThatPersists) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Decoder.mlmodelc");
    bundle.program(kStatefulProgram).write();
    MLModelConfiguration prefillConfig, stepConfig;
    prefillConfig.functionName = "prefill";
    stepConfig.functionName = "step";
    auto prefill = MLModel::load(bundle.path(), prefillConfig);
    auto step = MLModel::load(bundle.path(), stepConfig);
    EXPECT_EQ(step->modelDescription().functionNames, (std::vector<std::string>{"prefill", "step"}));
    const auto& stateDescription = prefill->modelDescription().stateDescriptionsByName.at("cache");
    EXPECT_EQ(stateDescription.stateConstraint->bufferShape, (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(stateDescription.stateConstraint->dataType, MLMultiArrayDataType::float16);

    auto state = prefill->makeState();
    // The buffer is reached through a callback. A new state must read as 8 zeros, two rows of
    // four.
    state->withMultiArray(
        "cache", [](MLMultiArray& cache) { EXPECT_EQ(cache.toFloatVector(), std::vector<float>(8, 0)); });
    auto half = [](std::vector<float> v) { return makeArray({1, 4}, v, MLMultiArrayDataType::float16); };
    auto y = ProgramRunner::values(*prefill->prediction(features({{"x", half({1, 2, 3, 4})}}), *state), "y");
    // old has to keep the values from before the update. If it were a view of the live buffer, y
    // would be twice the fresh values and begin with 2, 4, 6, 8.
    EXPECT_EQ(y, (std::vector<float>{1, 2, 3, 4, 1, 2, 3, 4}));  // zeros + fresh
    // The step function reads what prefill stored, and its own updates persist across calls.
    y = ProgramRunner::values(*step->prediction(features({{"x", half({0.5f, 0.5f, 0.5f, 0.5f})}}), *state),
                              "y");
    // prefill left 1, 2, 3, 4 in both rows. Adding 0.5 gives 1.5, 2.5, 3.5, 4.5, and the total
    // over the two rows is 3, 5, 7, 9.
    EXPECT_EQ(y, (std::vector<float>{3, 5, 7, 9}));
    y = ProgramRunner::values(*step->prediction(features({{"x", half({1, 1, 1, 1})}}), *state), "y");
    // The cache goes on from 1.5, 2.5, 3.5, 4.5 to 2.5, 3.5, 4.5, 5.5, which doubles to 5, 7, 9,
    // 11. If the previous call had not stored its sum, the result would be 4, 6, 8, 10.
    EXPECT_EQ(y, (std::vector<float>{5, 7, 9, 11}));
    state->withMultiArray("cache", [](MLMultiArray& cache) {
        EXPECT_EQ(cache.dataType(), MLMultiArrayDataType::float16);
        EXPECT_EQ(cache.toFloatVector(),
                  (std::vector<float>{2.5f, 3.5f, 4.5f, 5.5f, 2.5f, 3.5f, 4.5f, 5.5f}));
    });
    // A fresh state starts over.
    auto other = step->makeState();
    y = ProgramRunner::values(*step->prediction(features({{"x", half({1, 1, 1, 1})}}), *other), "y");
    // Starting from zeros, each row becomes 1 and the two rows add up to 2, so nothing carries
    // over from the first state.
    EXPECT_EQ(y, (std::vector<float>{2, 2, 2, 2}));

    // Calls the overload without a state. The function is refused outright; it does not run on a
    // temporary state that would lose its updates.
    const std::string message = ::testing::errorMessage([&] {
        step->prediction(features({{"x", half({1, 1, 1, 1})}}));
    });
    EXPECT_EQ(message, "function 'step' has state; predict with a state from makeState()");
    MLModelError::Code code{};
    const std::string missing = ::testing::errorMessage(
        [&] {
            MLModelConfiguration c;
            c.functionName = "decode";
            MLModel::load(bundle.path(), c);
        },
        &code);
    // The message lists the functions the bundle has, which helps when a name is misspelled.
    EXPECT_NE(missing.find("has no function 'decode' (it has prefill, step)"), std::string::npos) << missing;
}

// Both models call their state "cache" and hold halves, so name and type agree. Only the first
// dimension differs, 3 against 2, and that must be enough for a refusal.
TEST(MLModelTest, AStateOfAnotherShapeIsRejected) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Decoder.mlmodelc");
    bundle.program(kStatefulProgram).write();
    BundleWriter other(tmp.path() / "Other.mlmodelc");
    other
        .program(R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [1, 4]> x, state<tensor<fp16, [3, 4]>> cache) {
        tensor<fp16, [3, 4]> y = read_state(input = cache)[name = string("y")];
    } -> (y);
})")
        .write();
    MLModelConfiguration config;
    config.functionName = "step";
    auto step = MLModel::load(bundle.path(), config);
    // The model is released as soon as this statement ends, while the state goes on being used.
    auto foreign = MLModel::load(other.path())->makeState();
    const std::string message = ::testing::errorMessage([&] {
        step->prediction(features({{"x", makeArray({1, 4}, {1, 1, 1, 1}, MLMultiArrayDataType::float16)}}),
                         *foreign);
    });
    EXPECT_EQ(message,
              "state 'cache' holds MultiArray (Float16 3 x 4) but function 'step' needs Float16 [2, 4]");
}

// Two programs with correct syntax but faulty use of values. They are caught at different times,
// the first while loading and the second while predicting.
TEST(MLModelTest, ProgramsThatMisuseValuesAreRejected) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter stateAsTensor(tmp.path() / "State.mlmodelc");
    stateAsTensor
        .program(R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [2]> x, state<tensor<fp16, [2]>> s) {
        tensor<fp16, [2]> y = add(x = x, y = s)[name = string("y")];
    } -> (y);
})")
        .write();
    // A state is not a tensor: using it directly as an operand of add is refused when the bundle
    // is loaded, before any input is given.
    std::string message = ::testing::errorMessage([&] { MLModel::load(stateAsTensor.path()); });
    EXPECT_NE(message.find("state 's' can only be read with read_state"), std::string::npos) << message;

    BundleWriter missingOutput(tmp.path() / "Outputs.mlmodelc");
    missingOutput
        .program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2]> x) {
        (tensor<fp32, [2]> y, tensor<fp32, [2]> z) = relu(x = x)[name = string("r")];
    } -> (z);
})")
        .write();
    // This bundle loads. The statement names two results for relu, which yields one, and that
    // comes to light when the op runs.
    auto model = MLModel::load(missingOutput.path());
    message = ::testing::errorMessage([&] { model->prediction(features({{"x", makeArray({2}, {1, 2})}})); });
    EXPECT_NE(message.find("op 'r' (relu) does not produce output 'z'"), std::string::npos) << message;
}

// Feeds a prediction from arrays the caller rewrites in place, without making new feature values.
class ReusedInputProvider : public MLFeatureProvider {
public:
    // Shares ownership of the array with the test, which keeps writing to it between predictions.
    explicit ReusedInputProvider(std::shared_ptr<MLMultiArray> step) : step_(std::move(step)) {}
    std::set<std::string> featureNames() const override { return {"x"}; }
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
        if (name != "x") return std::nullopt;
        // Makes a new feature value on each call, around the same array, so whatever the test
        // wrote last is what the prediction reads.
        return MLFeatureValue(step_);
    }

private:
    std::shared_ptr<MLMultiArray> step_;
};

// Guards against reusing a converted input or an earlier result because the provider and its array
// are the same objects as before.
TEST(MLModelTest, CustomProvidersSeeMemoryWrittenBetweenPredictions) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Affine.mlmodelc");
    writeAffine(bundle);
    bundle.write();
    auto model = MLModel::load(bundle.path());
    auto step = makeArray({2, 4}, std::vector<float>(8, 0));
    ReusedInputProvider provider(step);
    std::vector<std::vector<float>> seen;
    for (int k = 0; k < 3; ++k) {
        // The values are 0 to 1.75 in the first round and 1 to 2.75 in the second, in steps of
        // 0.25. They are exact in single precision, so copying them to another array loses
        // nothing.
        for (std::int64_t i = 0; i < 8; ++i) step->setValue(i, k + 0.25 * static_cast<double>(i));
        seen.push_back(ProgramRunner::values(*model->prediction(provider), "y"));
        // The same numbers in a new array and a new provider give the reference for this round.
        auto fresh = model->prediction(features({{"x", makeArray({2, 4}, step->toFloatVector())}}));
        EXPECT_EQ(seen.back(), ProgramRunner::values(*fresh, "y"));
    }
    // Confirms that the rounds give different results. If they did not, a stale result could have
    // passed the comparisons above.
    EXPECT_NE(seen[0], seen[1]);
}

// The prediction-network step of a transducer: embedding lookup, two LSTM layers whose state comes
// in as [layers, 1, hidden] and goes out the same way, written into the very input arrays.
TEST(MLModelTest, DecoderStepWritesItsStateIntoItsInputArrays) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Decoder.mlmodelc");
    // The program text below spells these sizes out as 8, so hidden cannot be changed here alone.
    const std::int64_t vocab = 5, hidden = 8;
    bundle.weight("embed", ::testing::randomValues(static_cast<std::size_t>(vocab * hidden), 1),
                  {vocab, hidden});
    // Each layer gets its own values and names, wih0, whh0 and b0 and then the same with 1,
    // matching the placeholders. The weights have 4 * 8 = 32 rows, since an LSTM computes four
    // parts (three gates and the candidate) for each hidden unit. They are kept between -0.4 and
    // 0.4.
    for (int layer = 0; layer < 2; ++layer) {
        const std::string n = std::to_string(layer);
        bundle.weight("wih" + n,
                      ::testing::randomValues(static_cast<std::size_t>(4 * hidden * hidden),
                                              10u + static_cast<unsigned>(layer), -0.4f, 0.4f),
                      {4 * hidden, hidden});
        bundle.weight("whh" + n,
                      ::testing::randomValues(static_cast<std::size_t>(4 * hidden * hidden),
                                              20u + static_cast<unsigned>(layer), -0.4f, 0.4f),
                      {4 * hidden, hidden});
        bundle.weight(
            "b" + n,
            ::testing::randomValues(static_cast<std::size_t>(4 * hidden), 30u + static_cast<unsigned>(layer)),
            {4 * hidden});
    }
    // The token picks a row of embed. h_in and c_in of shape [2, 1, 8] are split along the first
    // axis into one part per layer, and squeeze brings each to the [1, 8] that lstm is given here.
    // The output of layer 0 feeds layer 1. At the end the new states are joined in the order of
    // the layers, so h_out and c_out have the layout of the inputs and can be written over them.
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, tensor<fp32, [2, 1, 8]> h_in, tensor<fp32, [2, 1, 8]> c_in) {
        {{embed}}
        {{wih0}}
        {{whh0}}
        {{b0}}
        {{wih1}}
        {{whh1}}
        {{b1}}
        tensor<fp32, [1, 1, 8]> e = gather(x = embed, indices = targets, axis = int32(0))[name = string("e")];
        tensor<fp32, [1, 1, 8]> x0 = transpose(x = e, perm = tensor<int32, [3]>([1, 0, 2]))[name = string("x0")];
        (tensor<fp32, [1, 1, 8]> h0, tensor<fp32, [1, 1, 8]> h1) = split(x = h_in, num_splits = int32(2), axis = int32(0))[name = string("hs")];
        (tensor<fp32, [1, 1, 8]> c0, tensor<fp32, [1, 1, 8]> c1) = split(x = c_in, num_splits = int32(2), axis = int32(0))[name = string("cs")];
        tensor<fp32, [1, 8]> h0s = squeeze(x = h0, axes = tensor<int32, [1]>([0]))[name = string("h0s")];
        tensor<fp32, [1, 8]> c0s = squeeze(x = c0, axes = tensor<int32, [1]>([0]))[name = string("c0s")];
        tensor<fp32, [1, 8]> h1s = squeeze(x = h1, axes = tensor<int32, [1]>([0]))[name = string("h1s")];
        tensor<fp32, [1, 8]> c1s = squeeze(x = c1, axes = tensor<int32, [1]>([0]))[name = string("c1s")];
        (tensor<fp32, [1, 1, 8]> y0, tensor<fp32, [1, 1, 8]> hn0, tensor<fp32, [1, 1, 8]> cn0) = lstm(x = x0, initial_h = h0s, initial_c = c0s, weight_ih = wih0, weight_hh = whh0, bias = b0, output_sequence = bool(true))[name = string("l0")];
        (tensor<fp32, [1, 1, 8]> y1, tensor<fp32, [1, 1, 8]> hn1, tensor<fp32, [1, 1, 8]> cn1) = lstm(x = y0, initial_h = h1s, initial_c = c1s, weight_ih = wih1, weight_hh = whh1, bias = b1, output_sequence = bool(true))[name = string("l1")];
        tensor<fp32, [1, 8, 1]> decoder = transpose(x = y1, perm = tensor<int32, [3]>([1, 2, 0]))[name = string("decoder")];
        tensor<fp32, [2, 1, 8]> h_out = concat(values = (hn0, hn1), axis = int32(0))[name = string("h_out")];
        tensor<fp32, [2, 1, 8]> c_out = concat(values = (cn0, cn1), axis = int32(0))[name = string("c_out")];
    } -> (decoder, h_out, c_out);
})");
    bundle.write();
    auto model = MLModel::load(bundle.path());
    // A token has to be a row of embed, so 0 to 4 with five rows.
    auto targets = ::testing::makeIntArray({1, 1}, {3});
    auto length = ::testing::makeIntArray({1}, {1});
    auto h = makeArray({2, 1, hidden}, ::testing::randomValues(16, 40));
    auto c = makeArray({2, 1, hidden}, ::testing::randomValues(16, 41));
    // Reference run into fresh arrays.
    auto copyH = makeArray({2, 1, hidden}, h->toFloatVector());
    // The copies are taken before anything is written. The run in place overwrites h and c, after
    // which their starting values exist only here.
    auto copyC = makeArray({2, 1, hidden}, c->toFloatVector());
    auto fresh = model->prediction(
        features({{"targets", targets}, {"target_length", length}, {"h_in", copyH}, {"c_in", copyC}}));
    MLPredictionOptions options;
    options.outputBackings["h_out"] = h;
    options.outputBackings["c_out"] = c;
    // h and c are now inputs and backings at once. c_in is still needed after new hidden values
    // exist, so writing an output early would spoil the step.
    auto inPlace = model->prediction(
        features({{"targets", targets}, {"target_length", length}, {"h_in", h}, {"c_in", c}}), options);
    EXPECT_EQ(ProgramRunner::shape(*inPlace, "decoder"), (std::vector<std::int64_t>{1, hidden, 1}));
    EXPECT_EQ(ProgramRunner::values(*inPlace, "decoder"), ProgramRunner::values(*fresh, "decoder"));
    EXPECT_EQ(h->toFloatVector(), ProgramRunner::values(*fresh, "h_out"));
    EXPECT_EQ(c->toFloatVector(), ProgramRunner::values(*fresh, "c_out"));
    // copyH still holds the starting values, so this shows that the step did change h and that the
    // equalities above are not trivial.
    EXPECT_NE(h->toFloatVector(), copyH->toFloatVector());
    // The decoder output of layer 1 is its new hidden state.
    const auto hOut = h->toFloatVector();
    const auto decoder = ProgramRunner::values(*inPlace, "decoder");
    // The second half of h_out, elements 8 to 15, belongs to layer 1. With a single time step the
    // output sequence of that layer is its last hidden state, and the transpose from [1, 1, 8] to
    // [1, 8, 1] keeps the order of the elements.
    EXPECT_EQ(std::vector<float>(hOut.begin() + hidden, hOut.end()), decoder);
}

TEST(MLModelTest, ScalarFeaturesFeedScalarInputs) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Scalar.mlmodelc");
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [3]> x, tensor<int32, [1]> k) {
        tensor<fp32, [1]> kf = cast(x = k, dtype = string("fp32"))[name = string("kf")];
        tensor<fp32, [3]> y = mul(x = x, y = kf)[name = string("y")];
    } -> (y);
})");
    // The schema offers k to callers as a plain Int64 number, while the function takes an int32
    // tensor of one element. The runtime therefore has to convert and check the range. x is not
    // mentioned and is described by the signature.
    bundle.input({"k", "Int64"});
    bundle.write();
    auto model = MLModel::load(bundle.path());
    EXPECT_EQ(model->modelDescription().inputDescriptionsByName.at("k").type, MLFeatureType::int64);
    const auto predict = [&](MLFeatureValue k) {
        return model->prediction(MLDictionaryFeatureProvider(
            {{"x", MLFeatureValue(makeArray({3}, {1, 2, 3}))}, {"k", std::move(k)}}));
    };
    EXPECT_EQ(ProgramRunner::values(*predict(MLFeatureValue::fromInt64(3)), "y"),
              (std::vector<float>{3, 6, 9}));
    // The ends of the input's 32-bit range are taken as they are (2^31 - 1 is 2^31 as a float).
    const auto limit = static_cast<float>(std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(ProgramRunner::values(
                  *predict(MLFeatureValue::fromInt64(std::numeric_limits<std::int32_t>::max())), "y"),
              (std::vector<float>{limit, 2 * limit, 3 * limit}));
    // The lowest int32, given as a double. It equals -limit because limit, 2^31 - 1, has already
    // been rounded to 2^31 as a float.
    EXPECT_EQ(ProgramRunner::values(*predict(MLFeatureValue::fromDouble(-2147483648.0)), "y"),
              (std::vector<float>{-limit, -2 * limit, -3 * limit}));
    // A number the input cannot hold was clamped to its range's end (or NaN to 0), and the model ran
    // on that other value.
    const struct {
        // Each value misses the int32 range in its own way: 2^40, one below the minimum, the
        // largest 64-bit integer, a double above 2147483647, a NaN and an infinity. shown is the
        // value as the message prints it, with integers in full and doubles in short form.
        MLFeatureValue value;
        const char* shown;
    } refused[] = {
        {MLFeatureValue::fromInt64(std::int64_t{1} << 40), "1099511627776"},
        {MLFeatureValue::fromInt64(-(std::int64_t{1} << 31) - 1), "-2147483649"},
        {MLFeatureValue::fromInt64(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {MLFeatureValue::fromDouble(3e9), "3e+09"},
        {MLFeatureValue::fromDouble(std::numeric_limits<double>::quiet_NaN()), "nan"},
        {MLFeatureValue::fromDouble(-std::numeric_limits<double>::infinity()), "-inf"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.shown);
        try {
            predict(c.value);
            // Reached only when the prediction did not throw, so a silently converted value fails
            // the test.
            ADD_FAILURE() << "predicted";
        } catch (const MLModelError& error) {
            EXPECT_EQ(error.code(), MLModelError::Code::featureType);
            EXPECT_EQ(std::string(error.what()), std::string("input feature 'k' value ") + c.shown +
                                                     " does not fit the model's int32 input");
        }
    }
}

// Compiles a package with an ML program and runs it, then swaps the model file for one of another
// kind and expects a refusal by name.
TEST(MLModelTest, PackagesWithAProgramCompileAndOtherModelKindsAreUnsupported) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "unused.mlmodelc");
    writeAffine(bundle);
    const auto package = tmp.path() / "Affine.mlpackage";
    bundle.writePackage(package);
    const auto compiled = MLModel::compileModel(package);
    // The bundle takes its name from the package, with the extension changed.
    EXPECT_EQ(compiled.filename(), "Affine.mlmodelc");
    EXPECT_TRUE(std::filesystem::exists(compiled / "coremldata.bin"));
    EXPECT_TRUE(std::filesystem::exists(compiled / "metadata.json"));
    // Loading and predicting show that the compiled files are complete and not merely present.
    auto model = MLModel::load(compiled);
    auto out = model->prediction(features({{"x", makeArray({2, 4}, std::vector<float>(8, 1))}}));
    EXPECT_EQ(ProgramRunner::shape(*out, "z"), (std::vector<std::int64_t>{2, 3}));
    // compileModel puts the bundle in a new temporary folder of its own, outside tmp, so the test
    // has to remove that folder itself.
    std::filesystem::remove_all(compiled.parent_path());

    // A model description (version 9) whose model is a neural network (field 500, empty).
    std::ofstream(package / "Data" / "com.apple.CoreML" / "model.mlmodel", std::ios::binary | std::ios::trunc)
        << std::string("\x08\x09\xa2\x1f\x00", 5);
    MLModelError::Code code{};
    // The package is the one that compiled above, and only its model file has been replaced, so
    // the error comes from the kind of model.
    const std::string message = ::testing::errorMessage([&] { MLModel::compileModel(package); }, &code);
    EXPECT_EQ(code, MLModelError::Code::unsupported);
    EXPECT_NE(message.find("unsupported model type 'neuralNetwork'"), std::string::npos) << message;
}

// The plan accepts a bundle with an op the runtime does not know, where MLModel::load would throw,
// and reports op by op what can run.
TEST(MLModelTest, ComputePlanPlacesKnownOpsOnTheCpu) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Plan.mlmodelc");
    bundle
        .program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2]> x) {
        tensor<fp32, [2]> y = relu(x = x)[name = string("y")];
        tensor<fp32, [2]> z = mystery(x = y)[name = string("z")];
    } -> (z);
})")
        .write();
    MLModelConfiguration config;
    config.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    auto plan = MLComputePlan::load(bundle.path(), config);
    ASSERT_TRUE(plan->program().has_value());
    const auto& ops = plan->program()->functions.at("main").block.operations;
    // Asserted, because both operations are indexed below.
    ASSERT_EQ(ops.size(), 2u);
    auto usage = plan->deviceUsage(ops[0]);
    ASSERT_TRUE(usage.has_value());
    // The CPU is preferred although the configuration asks for the neural engine as well. That
    // choice is recorded and can be read back, but it does not affect placement.
    EXPECT_EQ(usage->preferredComputeDevice, MLComputeDevice::cpu);
    // For the unknown op the usage is absent, which lets a caller find unsupported ops without
    // catching an error.
    EXPECT_FALSE(plan->deviceUsage(ops[1]).has_value());
    EXPECT_EQ(plan->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_STREQ(computeUnitsName(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
}

}  // namespace
}  // namespace platform::coreml
