/*
 * Builds small models with a BundleWriter, writes them as a compiled bundle and as packages, and
 * checks that MLModel::compileModel turns a package into a model that describes itself and
 * predicts like the bundle it came from. The first three tests go round the whole way: write,
 * compile, load, predict, then compare with the directly loaded bundle or with fixed numbers. The
 * last two alter the bytes of a written package before compiling and expect a particular error
 * message. Files are written under a temporary directory of each test, while compiled results are
 * removed by hand.
 */
#include "platform/coreml/package/ModelPackage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "platform/foundation/FileIO.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml {
namespace {

namespace fs = std::filesystem;
using ::testing::BundleWriter;
using ::testing::makeArray;
using ::testing::makeIntArray;
using ::testing::ProgramRunner;
using Form = BundleWriter::PackageForm;

// Wraps each array in a feature value under the same name, so a test can write its inputs as one
// braced list.
MLDictionaryFeatureProvider features(std::map<std::string, std::shared_ptr<MLMultiArray>> arrays) {
    std::map<std::string, MLFeatureValue> values;
    for (auto& [name, array] : arrays) values[name] = MLFeatureValue(array);
    return MLDictionaryFeatureProvider(values);
}

// Every output's values and shape, as raw bits.
std::map<std::string, std::pair<std::vector<std::int64_t>, std::vector<std::uint32_t>>> bitsOf(
    const MLFeatureProvider& out) {
    // Comparing bits is stricter than comparing floats: 0.0 and -0.0 count as different, and a NaN
    // equals a NaN with the same bits. Keeping the shape beside the bits also tells apart outputs
    // such as [2, 3] and [3, 2] that hold the same six values.
    std::map<std::string, std::pair<std::vector<std::int64_t>, std::vector<std::uint32_t>>> result;
    for (const auto& name : out.featureNames()) {
        const auto values = ProgramRunner::values(out, name);
        std::vector<std::uint32_t> bits(values.size());
        // Copies the representation without converting any number; the factor 4 is the size of one
        // float, matching the uint32 elements of the target.
        std::memcpy(bits.data(), values.data(), values.size() * 4);
        result[name] = {ProgramRunner::shape(out, name), bits};
    }
    return result;
}

// A program that uses what a package must carry: weights from the weight file in half precision and
// int8, immediate constants of several types (fp16, fp32, int32, bool, string), tuple arguments,
// multi-output ops, a nested loop with a cond in it, and an op name with characters of its own.
const char* kProgram = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2, 8]> x, tensor<int32, [1]> rounds) {
        {{w}}
        {{q}}
        tensor<fp32, [4]> qscale = const()[name = string("qscale"), val = tensor<fp32, [4]>([0.5, 0.25, 0.125, 2.0])];
        tensor<fp16, [4, 8]> qw = constexpr_affine_dequantize(quantized_data = q, zero_point = int8(1), scale = tensor<fp16, [4]>([0.5, 0.25, 0.125, 2.0]), axis = int32(0))[name = string("qw")];
        tensor<fp16, [4]> bias = const()[name = string("bias"), val = tensor<fp16, [4]>([0.1, -0.2, 0x1.8p-3, 1e-3])];
        tensor<fp32, [2, 4]> a = linear(x = x, weight = w, bias = bias)[name = string("layer 1/linear")];
        tensor<fp32, [2, 4]> b = linear(x = x, weight = qw)[name = string("b")];
        tensor<fp32, [2, 8]> ab = concat(values = (a, b), axis = 1, interleave = false)[name = string("ab")];
        (tensor<fp32, [2, 3]> p, tensor<fp32, [2, 5]> r) = split(x = ab, split_sizes = [3, 5], axis = -1)[name = string("sp")];
        tensor<bool, []> yes = const()[name = string("yes"), val = bool(true)];
        tensor<fp32, [2, 5]> padded = pad(x = r, pad = [0, 0, 0, 0], mode = string("constant"), constant_val = fp32(0.0))[name = string("padded")];
        tensor<int32, []> zero = const()[name = string("zero"), val = int32(0)];
        tensor<int32, []> one = const()[name = string("one"), val = int32(1)];
        tensor<fp32, []> half = const()[name = string("half"), val = fp32(0.5)];
        tensor<int32, []> n = reduce_sum(x = rounds, axes = [0], keep_dims = false)[name = string("n")];
        (tensor<int32, []> i_end, tensor<fp32, [2, 3]> acc) = while_loop(loop_vars = (zero, p))[name = string("loop")] {
            cond_block(tensor<int32, []> i, tensor<fp32, [2, 3]> v) {
                tensor<bool, []> go = less(x = i, y = n)[name = string("go")];
            } -> (go);
            body_block(tensor<int32, []> j, tensor<fp32, [2, 3]> u) {
                tensor<int32, []> j_next = add(x = j, y = one)[name = string("j_next")];
                tensor<fp32, [2, 3]> u_next = cond(pred = yes)[name = string("c")] {
                    () {
                        tensor<fp32, [2, 3]> scaled = mul(x = u, y = half)[name = string("scaled")];
                        tensor<fp32, [2, 3]> shifted = add(x = scaled, y = half)[name = string("shifted")];
                    } -> (shifted);
                    () {
                    } -> (u);
                };
            } -> (j_next, u_next);
        };
    } -> (acc, padded);
})";

void writeModel(BundleWriter& bundle) {
    // Supplies the constants that the program uses as w and q. The 32 values fill the 4 by 8
    // weight shape: 8 input features of x mapped to 4 outputs.
    bundle.weight("w", ::testing::randomValues(32, 11), {4, 8});
    std::vector<std::int32_t> q(32);
    // Spreads the values over the int8 range without leaving it: the remainder is 0 to 254, so the
    // result is -127 to 127. For example k = 0 gives -127, k = 7 gives 259 % 255 - 127 = -123, and
    // k = 31 gives 0. As 37 and 255 share no factor, the 32 values all differ, so a misplaced
    // element would show.
    for (int k = 0; k < 32; ++k) q[static_cast<std::size_t>(k)] = (k * 37) % 255 - 127;
    bundle.weight("q", q, {4, 8}, BundleWriter::WeightType::int8);
    bundle.program(kProgram);
    bundle.userMetadata("com.example.note", "round trip").author("tests");
}

// Runs one model by three routes: the bundle loaded directly, a package holding program text, and
// a package holding the protobuf form. The direct route serves as the reference, so a lost digit
// in a constant or a reordered weight on either package route appears as a bit difference.
TEST(ModelPackageTest, TextBundleAndBothPackageFormsPredictBitIdentically) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Mixed.mlmodelc");
    writeModel(bundle);
    bundle.write();
    bundle.writePackage(tmp.path() / "Text.mlpackage", Form::milText);
    bundle.writePackage(tmp.path() / "Proto.mlpackage", Form::protobuf);

    auto text = MLModel::load(bundle.path());
    const auto compiledText = MLModel::compileModel(tmp.path() / "Text.mlpackage");
    const auto compiledProto = MLModel::compileModel(tmp.path() / "Proto.mlpackage");
    auto fromText = MLModel::load(compiledText);
    auto fromProto = MLModel::load(compiledProto);
    // Metadata and output names do not affect the predictions, so they need checks of their own.
    // The order of the output names is compared too.
    EXPECT_EQ(fromProto->modelDescription().metadata.creatorDefined.at("com.example.note"), "round trip");
    EXPECT_EQ(fromProto->modelDescription().metadata.author, "tests");
    EXPECT_EQ(fromProto->modelDescription().outputNames, text->modelDescription().outputNames);

    // With 0 rounds the loop condition 0 < 0 fails at once and acc is p unchanged. With 3 rounds
    // the body runs three times, each turning u into u * 0.5 + 0.5, so acc becomes p / 8 + 0.875.
    // Both the skipped and the repeated loop are therefore covered.
    for (int rounds : {0, 3}) {
        SCOPED_TRACE(rounds);
        // The seed depends on rounds, 5 for the first pass and 8 for the second, so the two passes
        // use different inputs.
        auto input = features({{"x", makeArray({2, 8}, ::testing::randomValues(16, 5 + rounds))},
                               {"rounds", makeIntArray({1}, {rounds})}});
        const auto expected = bitsOf(*text->prediction(input));
        EXPECT_EQ(bitsOf(*fromText->prediction(input)), expected);
        EXPECT_EQ(bitsOf(*fromProto->prediction(input)), expected);
    }
    // compileModel is given no destination and picks the place itself, so the test removes the
    // directory around each result. A failed EXPECT does not end the test, so this is still
    // reached after a mismatch.
    fs::remove_all(compiledText.parent_path());
    fs::remove_all(compiledProto.parent_path());
}

// Two functions share one state buffer (a cache written by one and read by the other) and have their
// own descriptions; the package lists them per function.
TEST(ModelPackageTest, MultifunctionPackagesKeepPerFunctionDescriptionsAndSharedState) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Cache.mlmodelc");
    bundle.program(R"(program(1.3)
{
    func prefill<ios18>(tensor<fp16, [1, 4]> x, state<tensor<fp16, [1, 4]>> cache) {
        tensor<fp16, [1, 4]> doubled = add(x = x, y = x)[name = string("doubled")];
        tensor<fp16, [1, 4]> written = coreml_update_state(state = cache, value = doubled)[name = string("written")];
    } -> (written);
    func step<ios18>(tensor<fp16, [1, 4]> y, state<tensor<fp16, [1, 4]>> cache) {
        tensor<fp16, [1, 4]> old = read_state(input = cache)[name = string("old")];
        tensor<fp16, [1, 4]> sum = add(x = old, y = y)[name = string("sum")];
        tensor<fp16, [1, 4]> kept = coreml_update_state(state = cache, value = sum)[name = string("kept")];
        tensor<fp32, [1, 4]> out = cast(x = kept, dtype = string("fp32"))[name = string("out")];
    } -> (out);
})");
    bundle.write();
    const auto package = tmp.path() / "Cache.mlpackage";
    bundle.writePackage(package, Form::protobuf);
    const auto compiled = MLModel::compileModel(package);

    // The same checks run on the bundle as written and on the one compiled from the package; the
    // trace names the path that failed.
    for (const auto& path : {bundle.path(), compiled}) {
        SCOPED_TRACE(path.string());
        MLModelConfiguration prefillConfig, stepConfig;
        prefillConfig.functionName = "prefill";
        stepConfig.functionName = "step";
        auto prefill = MLModel::load(path, prefillConfig);
        auto step = MLModel::load(path, stepConfig);
        // Both functions are listed even though the configuration selected only step, while the
        // inputs below belong to step alone: y is present and x, an input of prefill, is not.
        EXPECT_EQ(step->modelDescription().functionNames, (std::vector<std::string>{"prefill", "step"}));
        EXPECT_EQ(step->modelDescription().inputDescriptionsByName.count("y"), 1u);
        EXPECT_EQ(step->modelDescription().inputDescriptionsByName.count("x"), 0u);
        // The cache is fp16 but step casts its result, so the output has to be described as
        // float32 and the state as float16.
        EXPECT_EQ(step->modelDescription().outputDescriptionsByName.at("out").multiArrayConstraint->dataType,
                  MLMultiArrayDataType::float32);
        const auto& cache = step->modelDescription().stateDescriptionsByName.at("cache");
        EXPECT_EQ(cache.stateConstraint->bufferShape, (std::vector<std::int64_t>{1, 4}));
        EXPECT_EQ(cache.stateConstraint->dataType, MLMultiArrayDataType::float16);
        // The state is made by one model and handed to both. That works only if the two functions
        // describe the cache alike, and it is the only way the numbers from prefill can reach
        // step.
        auto state = prefill->makeState();
        // The returned output is ignored; this call is made for what it leaves in the cache, the
        // doubled input 2, 4, 6, 8.
        prefill->prediction(features({{"x", makeArray({1, 4}, {1, 2, 3, 4}, MLMultiArrayDataType::float16)}}),
                            *state);
        auto out = step->prediction(
            features({{"y", makeArray({1, 4}, {0.5f, 0.5f, 0.5f, 0.5f}, MLMultiArrayDataType::float16)}}),
            *state);
        // step adds 0.5 to each cached value: 2 + 0.5 = 2.5, up to 8 + 0.5 = 8.5. These numbers
        // are exact in half precision, so plain equality is enough.
        EXPECT_EQ(ProgramRunner::values(*out, "out"), (std::vector<float>{2.5f, 4.5f, 6.5f, 8.5f}));
    }
    fs::remove_all(compiled.parent_path());
}

// The program text only says that a dimension is unknown, with a question mark. The limits come
// from the feature descriptions, so this test shows that those limits pass through the protobuf
// form and back.
TEST(ModelPackageTest, FlexibleShapesSurviveTheRoundTrip) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Flexible.mlmodelc");
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, ?]> audio, tensor<fp32, [?, 3]> frames) {
        tensor<fp32, [1, ?]> a = relu(x = audio)[name = string("a")];
        tensor<fp32, [?, 3]> f = relu(x = frames)[name = string("f")];
    } -> (a, f);
})");
    BundleWriter::Feature audio{"audio"};
    audio.shape = {1, 16000};
    // One pair of lowest and highest size for each dimension: the first is fixed at 1 and the
    // second runs from 160 to 480000. The default length 16000 lies inside.
    audio.ranges = {{1, 1}, {160, 480000}};
    BundleWriter::Feature frames{"frames"};
    frames.shape = {2, 3};
    // A list of whole shapes instead of ranges; the default shape {2, 3} is one of them.
    frames.enumeratedShapes = {{2, 3}, {5, 3}};
    bundle.input(audio).input(frames);
    bundle.write();
    bundle.writePackage(tmp.path() / "Flexible.mlpackage", Form::protobuf);
    const auto compiled = MLModel::compileModel(tmp.path() / "Flexible.mlpackage");
    auto original = MLModel::load(bundle.path());
    auto roundTrip = MLModel::load(compiled);
    // Compares every part of the constraint with that of the directly loaded bundle. This alone
    // would also pass if both sides had lost the limits, which is why fixed expectations follow.
    for (const char* name : {"audio", "frames"}) {
        SCOPED_TRACE(name);
        const auto& a = *original->modelDescription().inputDescriptionsByName.at(name).multiArrayConstraint;
        const auto& b = *roundTrip->modelDescription().inputDescriptionsByName.at(name).multiArrayConstraint;
        EXPECT_EQ(b.shape, a.shape);
        EXPECT_EQ(b.shapeConstraint.type, a.shapeConstraint.type);
        EXPECT_EQ(b.shapeConstraint.sizeRangeForDimension, a.shapeConstraint.sizeRangeForDimension);
        EXPECT_EQ(b.shapeConstraint.enumeratedShapes, a.shapeConstraint.enumeratedShapes);
    }
    const auto& range =
        roundTrip->modelDescription().inputDescriptionsByName.at("audio").multiArrayConstraint;
    EXPECT_EQ(range->shapeConstraint.type, MLMultiArrayShapeConstraintType::range);
    // A length of 200 is inside 160 to 480000, and 100 is below the minimum.
    EXPECT_TRUE(range->allows({1, 200}));
    EXPECT_FALSE(range->allows({1, 100}));
    const auto& listed =
        roundTrip->modelDescription().inputDescriptionsByName.at("frames").multiArrayConstraint;
    // Four rows lie between the listed two and five, so refusing them shows that the shapes were
    // kept as a list and not widened into a range.
    EXPECT_TRUE(listed->allows({5, 3}));
    EXPECT_FALSE(listed->allows({4, 3}));
    // Neither input has its default shape, so the prediction must follow the actual sizes. relu
    // leaves the 2s of frames as they are; for audio only the shape is checked.
    auto out = roundTrip->prediction(features({{"audio", makeArray({1, 200}, std::vector<float>(200, -1))},
                                               {"frames", makeArray({5, 3}, std::vector<float>(15, 2))}}));
    EXPECT_EQ(ProgramRunner::shape(*out, "a"), (std::vector<std::int64_t>{1, 200}));
    EXPECT_EQ(ProgramRunner::values(*out, "f"), std::vector<float>(15, 2));
    fs::remove_all(compiled.parent_path());
}

// Damage done to a written package, and what compiling it must say. None may crash (the test build
// runs under the address sanitizer).
TEST(ModelPackageTest, DamagedPackagesAreClearErrors) {
    using Damage = std::function<void(const fs::path&)>;
    const auto modelFile = [](const fs::path& p) {
        return p / "Data" / "com.apple.CoreML" / "model.mlmodel";
    };
    // Turns an edit of the bytes into a Damage that reads the model file, applies the edit and
    // writes the result back. The captures are copies because the returned function runs later,
    // when the arguments of this call are gone.
    auto editModel = [modelFile](std::function<void(std::string&)> edit) -> Damage {
        return [modelFile, edit](const fs::path& p) {
            std::string bytes = *foundation::readFileIfPresent(modelFile(p));
            edit(bytes);
            foundation::writeFileAtomically(modelFile(p), bytes);
        };
    };
    // Replaces the first occurrence of a text in the manifest; an empty replacement deletes it.
    // The ASSERT stops a case whose text is not there, since an unchanged manifest would test
    // nothing. It leaves only this lambda, not the whole test.
    auto editManifest = [](std::string from, std::string to) -> Damage {
        return [from, to](const fs::path& p) {
            std::string text = *foundation::readFileIfPresent(p / "Manifest.json");
            const auto at = text.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
            foundation::writeFileAtomically(p / "Manifest.json", text);
        };
    };
    // The author's string sits inside the metadata message, inside the description.
    auto authorAt = [](const std::string& bytes) {
        // Protocol buffers store a string as tag, length, then characters. The mark has 11
        // characters, so its length takes one byte: position - 1 is the length and position - 2 is
        // the tag. The cases below overwrite these two bytes.
        const auto at = bytes.find("AUTHOR-MARK");
        EXPECT_NE(at, std::string::npos);
        return at;
    };
    // One way to damage a package, with the error code it must give and a piece of text that the
    // message must contain.
    struct Case {
        const char* label;
        Damage damage;
        MLModelError::Code code;
        const char* message;
    };
    // The length case changes 11 to 127, more than the enclosing message holds. The group case
    // writes the tag (3 << 3) | 3 = 27, field 3 with the wire type that starts a group. The noise
    // is eleven bytes that each announce another one, while a varint has at most ten. Manifest
    // paths are relative to Data, so it takes two steps up to leave the package; one would only
    // reach its root.
    const Case cases[] = {
        {"truncated message", editModel([](std::string& b) { b.resize(b.size() / 2); }),
         MLModelError::Code::parameters, "damaged protocol buffer"},
        {"length past its parent", editModel([&](std::string& b) { b[authorAt(b) - 1] = 0x7f; }),
         MLModelError::Code::parameters, "damaged protocol buffer"},
        {"group wire type",
         editModel([&](std::string& b) { b[authorAt(b) - 2] = static_cast<char>((3 << 3) | 3); }),
         MLModelError::Code::parameters, "damaged protocol buffer"},
        {"nothing but noise",
         editModel([](std::string& b) { b.assign("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11); }),
         MLModelError::Code::parameters, "damaged protocol buffer"},
        {"missing weight file",
         [](const fs::path& p) { fs::remove(p / "Data" / "com.apple.CoreML" / "weights" / "weight.bin"); },
         MLModelError::Code::io, "is missing weight file weights/weight.bin"},
        {"missing model file", [modelFile](const fs::path& p) { fs::remove(modelFile(p)); },
         MLModelError::Code::io, "has no model file"},
        {"newer manifest", editManifest("\"1.0.0\"", "\"1.0.1\""), MLModelError::Code::unsupported,
         "fileFormatVersion 1.0.1; only 1.0.0 is supported"},
        {"path leaving the package", editManifest("com.apple.CoreML/model.mlmodel", "../../model.mlmodel"),
         MLModelError::Code::parameters, "outside the package"},
        {"absolute path", editManifest("com.apple.CoreML/model.mlmodel", "/etc/passwd"),
         MLModelError::Code::parameters, "outside the package"},
        {"entry without its keys", editManifest("\"author\": \"com.apple.CoreML\",", ""),
         MLModelError::Code::parameters, "has no 'author'"},
    };
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "unused.mlmodelc");
    writeModel(bundle);
    // Must follow writeModel, which sets the author to "tests"; the edits search for this mark.
    bundle.author("AUTHOR-MARK");
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a newly written package under its own number, so damage from one case
        // cannot reach the next.
        const auto package = tmp.path() / ("Damaged" + std::to_string(index++) + ".mlpackage");
        bundle.writePackage(package, Form::protobuf);
        c.damage(package);
        MLModelError::Code code{};
        const std::string message = ::testing::errorMessage([&] { MLModel::compileModel(package); }, &code);
        // Checking code and text together makes sure the package failed for the intended reason,
        // not through some other error on the way.
        EXPECT_EQ(code, c.code) << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// A specification whose parts are well formed but do not fit together.
TEST(ModelPackageTest, SpecificationsThatContradictThemselvesAreRefused) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "unused.mlmodelc");
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2]> x) {
        tensor<fp32, [2]> y = relu(x = x)[name = string("y")];
    } -> (y);
})");
    const auto package = tmp.path() / "Odd.mlpackage";
    bundle.writePackage(package, Form::protobuf);
    const auto model = package / "Data" / "com.apple.CoreML" / "model.mlmodel";
    std::string bytes = *foundation::readFileIfPresent(model);
    // The input's name in the program's function (NamedValueType) and in the description are both "x";
    // renaming every occurrence to a name program text cannot spell leaves a feature it cannot use.
    std::size_t renamed = 0;
    // The pattern is a whole field: tag 0x0a (field 1, length-delimited), length 1, then the name
    // x. Only the character changes, so every enclosing length stays right and the message still
    // parses; the failure has to come from the meaning. The search resumes 3 bytes on, just past
    // the match.
    for (auto at = bytes.find("\x0a\x01x"); at != std::string::npos; at = bytes.find("\x0a\x01x", at + 3)) {
        bytes[at + 2] = '-';
        ++renamed;
    }
    // At least the two names described above must have changed; otherwise the test would not be
    // looking at the intended case.
    ASSERT_GE(renamed, 2u);
    foundation::writeFileAtomically(model, bytes);
    const std::string message = ::testing::errorMessage([&] { MLModel::compileModel(package); });
    EXPECT_NE(message.find("is not a usable feature name"), std::string::npos) << message;
}

}  // namespace
}  // namespace platform::coreml
