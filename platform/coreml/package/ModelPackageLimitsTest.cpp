// Packages whose model file is well formed but asks for too much, holds values its types cannot
// hold, or describes its program wrongly; and packages that are valid although they look odd.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/mil/Numbers.h"
#include "platform/coreml/package/Model.pb.h"
#include "platform/foundation/FileIO.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml {
namespace {

namespace fs = std::filesystem;
namespace proto = CoreML::Specification;
namespace milproto = CoreML::Specification::MILSpec;
using ::testing::BundleWriter;
using ::testing::makeArray;
using ::testing::ProgramRunner;

using Edit = std::function<void(proto::Model&)>;

// Writes `bundle` as a package (its model file in protocol buffer form) and applies `edit` to the
// model description.
fs::path packageOf(const BundleWriter& bundle, const fs::path& package, const Edit& edit = {}) {
    bundle.writePackage(package, BundleWriter::PackageForm::protobuf);
    const fs::path file = package / "Data" / "com.apple.CoreML" / "model.mlmodel";
    // An empty std::function tests false, so without an edit the model file stays as the writer
    // made it. With one, the whole message is parsed, changed and serialized again, which lets an
    // edit reach parts of the description that BundleWriter has no call for.
    if (edit) {
        proto::Model model;
        if (!model.ParseFromString(*foundation::readFileIfPresent(file)))
            throw std::runtime_error("unreadable model description");
        edit(model);
        foundation::writeFileAtomically(file, model.SerializeAsString());
    }
    return package;
}

// The model must already hold a function "main" with at least one block specialization. operator[]
// on a protocol buffer map adds an empty entry for a missing key, and begin() of the then empty
// specializations must not be dereferenced. The programs here declare one opset each, so begin()
// has a single block to find. The reference points into `model`, so edits through it change the
// model itself.
milproto::Block& mainBlock(proto::Model& model) {
    auto& function = (*model.mutable_mlprogram()->mutable_functions())["main"];
    return function.mutable_block_specializations()->begin()->second;
}

milproto::Operation& constNamed(proto::Model& model, const std::string& name) {
    // Only the operations directly in the main block are searched, not blocks nested inside them.
    // The type is compared before outputs(0) is read, so an operation of another type need not
    // have an output.
    for (auto& op : *mainBlock(model).mutable_operations()) {
        if (op.type() == "const" && op.outputs(0).name() == name) return op;
    }
    throw std::runtime_error("no const " + name);
}

// Makes const `name` hold `values` written in the model file, as raw bytes of type `type`.
void setImmediateBytes(proto::Model& model, const std::string& name, milproto::DataType type,
                       const std::vector<std::uint64_t>& dims, std::string bytes) {
    milproto::Operation& op = constNamed(model, name);
    milproto::Value& val = (*op.mutable_attributes())["val"];
    // A const states its type twice, in the value it holds and in the output it defines. Both are
    // set to the same element type and dimensions, because a package in which they differ would be
    // malformed in a way these tests do not mean to check.
    for (milproto::TensorType* t : {val.mutable_type()->mutable_tensortype(),
                                    op.mutable_outputs(0)->mutable_type()->mutable_tensortype()}) {
        t->set_datatype(type);
        t->set_rank(static_cast<std::int64_t>(dims.size()));
        // Dimensions are a repeated field, so add_dimensions() appends. Without the clear, turning
        // [2] into [3000000, 3000000, 0] would leave four dimensions beside a rank of 3.
        t->clear_dimensions();
        for (auto d : dims) t->add_dimensions()->mutable_constant()->set_size(d);
    }
    // Where the value lives and how its tensor is stored are both oneof choices. Taking the
    // mutable immediate value drops a reference to a weight file, and taking the mutable bytes
    // drops a list of ints, bools or other numbers stored before. The byte count is not checked
    // against `dims`; the caller has to make them agree.
    val.mutable_immediatevalue()->mutable_tensor()->mutable_bytes()->set_values(std::move(bytes));
}

milproto::TensorValue& immediateOf(proto::Model& model, const std::string& name) {
    // Gives write access to the stored tensor and leaves the declared type alone, so a test can
    // put values under a type that does not fit them. Choosing another list on the result, such as
    // mutable_longints() after raw bytes, discards the earlier content.
    return *(*constNamed(model, name).mutable_attributes())["val"].mutable_immediatevalue()->mutable_tensor();
}

MLDictionaryFeatureProvider features(std::map<std::string, std::shared_ptr<MLMultiArray>> arrays) {
    std::map<std::string, MLFeatureValue> values;
    for (auto& [name, array] : arrays) values[name] = MLFeatureValue(array);
    return MLDictionaryFeatureProvider(values);
}

// 8 Mi one-bit palette indices written in the model file itself (1 MiB): compiling copies them into a
// weight file as they are, so the program text stays small, and the bundle loads and predicts as
// the same model with the indices in its own weight file does.
TEST(ModelPackageLimitsTest, LargeConstantsOfTheModelFileGoStraightIntoAWeightFile) {
    // 8388608 elements. The program text below spells the same number as the length of `dense`,
    // and 8388607 as the last index it gathers, so the three have to change together.
    constexpr std::size_t kCount = std::size_t{8} << 20;
    std::vector<std::int32_t> bits(kCount);
    std::string packed(kCount / 8, '\0');
    for (std::size_t k = 0; k < kCount; ++k) {
        bits[k] = (k % 3 == 0 || k % 7 == 0) ? 1 : 0;
        // Eight indices share a byte, the lowest index in the lowest bit. Of k = 0 to 7 the
        // pattern sets 0, 3, 6 and 7, so the first byte is 1 + 8 + 64 + 128 = 201.
        if (bits[k]) packed[k / 8] = static_cast<char>(packed[k / 8] | (1 << (k % 8)));
    }
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Bits.mlmodelc");
    bundle.weight("bits", bits, {static_cast<std::int64_t>(kCount)}, BundleWriter::WeightType::uint1);
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [4]> x) {
        {{bits}}
        tensor<fp32, [1, 2, 1]> lut = const()[name = string("lut"), val = tensor<fp32, [1, 2, 1]>([[[0.0], [1.0]]])];
        tensor<fp32, [8388608]> dense = constexpr_lut_to_dense(indices = bits, lut = lut)[name = string("dense")];
        tensor<int32, [4]> at = const()[name = string("at"), val = tensor<int32, [4]>([0, 1, 7, 8388607])];
        tensor<fp32, [4]> picked = gather(x = dense, indices = at, axis = 0)[name = string("picked")];
        tensor<fp32, [4]> y = add(x = x, y = picked)[name = string("y")];
    } -> (y);
})");
    bundle.write();
    const fs::path package = packageOf(bundle, tmp.path() / "Bits.mlpackage", [&](proto::Model& model) {
        // `packed` is passed by value, so the model gets its own copy and the original is still
        // there to compare with the compiled weight file. The edit also replaces the const's
        // reference to a weight file with these bytes.
        setImmediateBytes(model, "bits", milproto::UINT1, {kCount}, packed);
    });
    // After the edit no constant refers to this file any more. Removing it proves that the indices
    // in the compiled bundle come from the model file; were the program still naming weight.bin,
    // writeBundle() would require it to exist.
    fs::remove(package / "Data" / "com.apple.CoreML" / "weights" / "weight.bin");

    const fs::path compiled = MLModel::compileModel(package);
    // Even at one character per index, the indices as text would take 8 MiB, so a limit of 8 KiB
    // can hold only if they were left out of the program.
    EXPECT_LT(fs::file_size(compiled / "model.mil"), 8192u);
    const auto weights = *foundation::readFileIfPresent(compiled / "weights" / "immediates.bin");
    // substr() throws when its start lies past the end of the string, so a file that is too short
    // has to end the test here. The comparison then covers the full 1048576 bytes from offset 128
    // on, bit order included.
    ASSERT_GE(weights.size(), 128 + packed.size());
    EXPECT_EQ(weights.substr(128, packed.size()), packed);

    MLModelConfiguration configuration;
    // 64 MiB leaves room for `dense`, whose 8388608 fp32 values take 32 MiB once expanded.
    configuration.memoryBudgetBytes = 64 << 20;
    const auto input = features({{"x", makeArray({4}, {10, 20, 30, 40})}});
    const auto fromPackage = MLModel::load(compiled, configuration)->prediction(input);
    // The lookup table maps index bit 0 to 0.0 and bit 1 to 1.0. Positions 0, 1, 7 and 8388607
    // hold the bits 1, 0, 1, 0 (8388607 leaves 1 when divided by 3 and 3 when divided by 7), so x
    // = [10, 20, 30, 40] becomes [11, 20, 31, 40].
    EXPECT_EQ(ProgramRunner::values(*fromPackage, "y"), (std::vector<float>{11, 20, 31, 40}));
    EXPECT_EQ(ProgramRunner::values(*MLModel::load(bundle.path())->prediction(input), "y"),
              ProgramRunner::values(*fromPackage, "y"));
    // Removes the folder around the bundle too, which relies on compileModel() giving the bundle a
    // folder of its own. It has to stay behind the last use of `compiled`.
    fs::remove_all(compiled.parent_path());
}

// Large constants of every form a model file stores them in (single-precision floats, 32-bit
// integers, raw bytes of half precision, int8 and three-bit codes that cross byte boundaries) load
// from the compiled weight file exactly as the same constants written as program text.
TEST(ModelPackageLimitsTest, ConstantsMovedToTheWeightFileLoadAsTheirTextForm) {
    // Builds a typed [2, 8] literal from the 16 results of `value`, listed flat in row-major
    // order. `value` has to return a std::string, because the separator in front of it is a plain
    // character pointer and two of those cannot be added.
    auto literal = [](const char* type, auto value) {
        std::string text = std::string("tensor<") + type + ", [2, 8]>([";
        for (int k = 0; k < 16; ++k) text += (k ? ", " : "") + value(k);
        return text + "])";
    };
    auto number = [](double v) { return mil::formatNumber(v); };
    // The values reach the edges of their types: q runs from -128 (k = 0) to 127 (k = 15), and idx
    // takes each code from 0 to 7 twice, starting 3, 0, 5, 2. Packed at three bits each, the third
    // code covers bits 6 to 8 and so lies in two bytes. The constants s, n, h, q and idx all feed
    // into y, so one prediction reads every one of them.
    const std::string program =
        "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2, 8]> x) {\n"
        "        tensor<fp32, [2, 8]> s = const()[name = string(\"s\"), val = " +
        literal("fp32", [&](int k) { return number(0.37 * k - 2.1); }) +
        "];\n        tensor<int32, [2, 8]> n = const()[name = string(\"n\"), val = " +
        literal("int32", [](int k) { return std::to_string(k * 1000003 - 7000000); }) +
        "];\n        tensor<fp16, [2, 8]> h = const()[name = string(\"h\"), val = " +
        literal("fp16", [&](int k) { return number(0.1 * k - 0.77); }) +
        "];\n        tensor<int8, [2, 8]> q = const()[name = string(\"q\"), val = " +
        literal("int8", [](int k) { return std::to_string(k * 17 - 128); }) +
        "];\n        tensor<uint3, [2, 8]> idx = const()[name = string(\"idx\"), val = " +
        literal("uint3", [](int k) { return std::to_string((k * 5 + 3) % 8); }) + R"(];
        tensor<fp32, [1, 1, 8, 1]> lut = const()[name = string("lut"), val = tensor<fp32, [1, 1, 8, 1]>([-4, -2.5, -1, 0, 0.5, 1, 2, 3.5])];
        tensor<fp32, [2, 8]> pal = constexpr_lut_to_dense(indices = idx, lut = lut)[name = string("pal")];
        tensor<fp32, [2, 8]> a = mul(x = x, y = s)[name = string("a")];
        tensor<fp32, [2, 8]> nf = cast(x = n, dtype = string("fp32"))[name = string("nf")];
        tensor<fp32, [2, 8]> qf = cast(x = q, dtype = string("fp32"))[name = string("qf")];
        tensor<fp32, [2, 8]> hf = cast(x = h, dtype = string("fp32"))[name = string("hf")];
        tensor<fp32, [2, 8]> b = add(x = a, y = nf)[name = string("b")];
        tensor<fp32, [2, 8]> c = add(x = b, y = qf)[name = string("c")];
        tensor<fp32, [2, 8]> d = add(x = c, y = hf)[name = string("d")];
        tensor<fp32, [2, 8]> y = add(x = d, y = pal)[name = string("y")];
    } -> (y);
})";
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Forms.mlmodelc");
    bundle.program(program);
    bundle.write();
    const fs::path compiled = MLModel::compileModel(packageOf(bundle, tmp.path() / "Forms.mlpackage"));
    const std::string text = *foundation::readFileIfPresent(compiled / "model.mil");
    // -7000000 is the first element of n (k = 0). Its absence shows that the integers left the
    // program text, and the next check that the text names the weight file instead.
    EXPECT_EQ(text.find("-7000000"), std::string::npos) << text;
    EXPECT_NE(text.find("@model_path/weights/immediates.bin"), std::string::npos) << text;
    const auto input = features({{"x", makeArray({2, 8}, ::testing::randomValues(16, 3))}});
    // Compares the outputs as bit patterns. Float equality would take -0.0 for 0.0 and would fail
    // on two identical NaNs, while "exactly as" here means the same 32 bits.
    auto bitsOf = [](const MLFeatureProvider& out) {
        const auto values = ProgramRunner::values(out, "y");
        std::vector<std::uint32_t> bits(values.size());
        std::memcpy(bits.data(), values.data(), values.size() * 4);
        return bits;
    };
    EXPECT_EQ(bitsOf(*MLModel::load(compiled)->prediction(input)),
              bitsOf(*MLModel::load(bundle.path())->prediction(input)));
    fs::remove_all(compiled.parent_path());
}

// Float constants whose shortest text is digits alone (magnitudes of 2^63 and more, and negative
// zero) compile to text that loads as the same floats: -1e20 and 2^64 as themselves, and -0.0 with
// its sign, so dividing by it gives -inf.
TEST(ModelPackageLimitsTest, FloatsWrittenAsDigitsCompileToTheSameValues) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Digits.mlmodelc");
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2]> x) {
        tensor<fp32, []> big = const()[name = string("big"), val = fp32(-1e+20)];
        tensor<fp32, []> huge = const()[name = string("huge"), val = fp32(0x1p+64)];
        tensor<fp32, []> nz = const()[name = string("nz"), val = fp32(-0.0)];
        tensor<fp32, [2]> a = mul(x = x, y = big)[name = string("a")];
        tensor<fp32, [2]> b = mul(x = x, y = huge)[name = string("b")];
        tensor<fp32, [2]> c = real_div(x = x, y = nz)[name = string("c")];
    } -> (a, b, c);
})");
    bundle.write();
    const fs::path compiled = MLModel::compileModel(packageOf(bundle, tmp.path() / "Digits.mlpackage"));
    // Written so that any reader sees floats, not integers.
    const std::string text = *foundation::readFileIfPresent(compiled / "model.mil");
    // The fp32 value nearest to -1e20 is -100000002004087734272, so those digits appear rather
    // than a 1 with twenty zeros. 2^64 is exact. The trailing ".0" marks each as a float; as an
    // integer, -0 would lose its sign, and the other two lie outside the int64 range.
    for (const char* written : {"(-100000002004087734272.0)", "(18446744073709551616.0)", "(-0.0)"})
        EXPECT_NE(text.find(written), std::string::npos) << written << "\n" << text;
    const auto input = features({{"x", makeArray({2}, {1, -2})}});
    const auto fromText = MLModel::load(bundle.path())->prediction(input);
    const auto fromPackage = MLModel::load(compiled)->prediction(input);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* output;
        std::vector<float> expected;
    };
    // With x = [1, -2]: a is -1e20 times x, b is 2^64 times x, and c divides by -0.0, which turns
    // 1 into -inf and -2 into +inf. Multiplying by 1 or -2 changes only sign and exponent, so no
    // rounding occurs and the results can be compared with ==.
    const Case cases[] = {
        {"a", {-1e20f, 2e20f}},
        {"b", {0x1p+64f, -0x1p+65f}},
        {"c", {-inf, inf}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // Both forms are held against fixed numbers, not merely against each other, so a
        // misreading that the text and the package share would still show.
        EXPECT_EQ(ProgramRunner::values(*fromText, c.output), c.expected);
        EXPECT_EQ(ProgramRunner::values(*fromPackage, c.output), c.expected);
    }
    fs::remove_all(compiled.parent_path());
}

// Constants that no weight file can hold become program text; how many there may be is checked
// against the budget before any is expanded. 4 Mi bools take 4 MiB in the model file.
TEST(ModelPackageLimitsTest, ConstantsThatWouldExpandPastTheBudgetAreRefused) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Flags.mlmodelc");
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2]> x) {
        tensor<bool, [2]> flags = const()[name = string("flags"), val = tensor<bool, [2]>([true, false])];
        tensor<fp32, [2]> y = relu(x = x)[name = string("y")];
    } -> (y);
})");
    const fs::path package = packageOf(bundle, tmp.path() / "Flags.mlpackage", [](proto::Model& model) {
        constexpr std::uint64_t kCount = std::uint64_t{4} << 20;
        // `flags` feeds no other operation, so its length can grow from 2 to 4194304 without
        // breaking the shapes of the rest of the program. The size is set in the value's type and
        // in the output's type, and the list below is filled to the same count, so the budget is
        // the only thing left to object to.
        milproto::Operation& op = constNamed(model, "flags");
        for (milproto::TensorType* t :
             {(*op.mutable_attributes())["val"].mutable_type()->mutable_tensortype(),
              op.mutable_outputs(0)->mutable_type()->mutable_tensortype()})
            t->mutable_dimensions(0)->mutable_constant()->set_size(kCount);
        auto* values = immediateOf(model, "flags").mutable_bools()->mutable_values();
        values->Resize(static_cast<int>(kCount), true);
    });
    // No budget stands for the default of 256 MiB, the other case is 1 MiB, and the message must
    // name the one in force: 268435456 or 1048576. For the default to be exceeded, each of the
    // 4194304 bools must be counted at more than 64 bytes (268435456 / 4194304). If that estimate
    // shrinks, kCount has to grow with it.
    for (const std::optional<std::int64_t> budget :
         {std::optional<std::int64_t>{}, std::optional<std::int64_t>{1 << 20}}) {
        MLModelConfiguration configuration;
        configuration.memoryBudgetBytes = budget;
        const std::string expected = "need more than the memory budget of " +
                                     std::to_string(budget.value_or(256 << 20)) + " bytes to compile";
        const std::string message =
            ::testing::errorMessage([&] { MLModel::compileModel(package, configuration); });
        EXPECT_NE(message.find(expected), std::string::npos) << message;
    }
}

// Integers in the model file beyond what the constant's type holds are refused; values at the edges
// of the 64-bit range compile exactly.
TEST(ModelPackageLimitsTest, ValuesTheirTypeCannotHoldAreRefused) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Values.mlmodelc");
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2]> x) {
        tensor<int8, [2]> c = const()[name = string("c"), val = tensor<int8, [2]>([1, 2])];
        tensor<fp32, [2]> y = relu(x = x)[name = string("y")];
    } -> (y);
})");
    // Appends each value as its eight bytes in the machine's own order. Signed values are passed
    // as the unsigned number with the same bits.
    auto bytesOf = [](std::initializer_list<std::uint64_t> values) {
        std::string bytes;
        for (std::uint64_t v : values) bytes.append(reinterpret_cast<const char*>(&v), 8);
        return bytes;
    };
    struct Case {
        const char* label;
        Edit edit;
        const char* error;  // nothing: compiles, and the program text holds `text`
        const char* text;
    };
    const Case cases[] = {
        {"uint64 above the int64 range",
         [&](proto::Model& m) {
             // ~0 is 2^64 - 1. Its bits read as a signed number would be -1, so the expected
             // message, with 18446744073709551615, also checks that the value is reported as
             // unsigned.
             setImmediateBytes(m, "c", milproto::UINT64, {2}, bytesOf({1, ~std::uint64_t{0}}));
         },
         "holds the uint64 value 18446744073709551615, which a program constant cannot hold", nullptr},
        {"negative uint64",
         [&](proto::Model& m) {
             // This call is here for the type: it makes the const a uint64 of length 2. The empty
             // bytes are dropped as soon as the long integer list is chosen below. That list holds
             // signed numbers, which is how a -1 can stand under an unsigned type.
             setImmediateBytes(m, "c", milproto::UINT64, {2}, "");
             auto& t = immediateOf(m, "c");
             t.mutable_longints()->add_values(5);
             t.mutable_longints()->add_values(-1);
         },
         "holds the value -1, which its type tensor<uint64, [2]> cannot hold", nullptr},
        {"int8 written as 300",
         [&](proto::Model& m) {
             // The type stays int8, which ends at 127, while the list stores wider integers and
             // can carry 300. Cut to eight bits it would turn into 44, so it has to be checked
             // before it is narrowed.
             auto& t = immediateOf(m, "c");
             t.mutable_ints()->add_values(300);
             t.mutable_ints()->add_values(1);
         },
         "holds the value 300, which its type tensor<int8, [2]> cannot hold", nullptr},
        {"int64 extremes",
         [&](proto::Model& m) {
             // The bit patterns of the smallest and the largest int64: 2^63 read as signed is
             // -9223372036854775808, and 2^63 - 1 is 9223372036854775807. Both have to appear
             // digit for digit, which a detour through double would not manage for the second.
             setImmediateBytes(m, "c", milproto::INT64, {2},
                               bytesOf({std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - 1}));
         },
         nullptr, "[-9223372036854775808, 9223372036854775807]"},
        // Empty whatever its other axes, as in program text: it was refused as too large.
        {"empty after long axes",
         [&](proto::Model& m) {
             // Multiplied from the left, the element count reaches 9000000000000 before the last
             // axis makes it 0. A limit applied along the way would refuse a constant that holds
             // nothing, and for which zero bytes are the right amount.
             setImmediateBytes(m, "c", milproto::INT8, {3000000, 3000000, 0}, "");
         },
         nullptr, "tensor<int8, [3000000, 3000000, 0]>"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The running index gives each case a package folder of its own, so no case finds files
        // that an earlier one wrote.
        const fs::path package =
            packageOf(bundle, tmp.path() / ("Values" + std::to_string(index++) + ".mlpackage"), c.edit);
        fs::path compiled;
        // errorMessage() returns "<no error>" when nothing is thrown. `compiled` is assigned only
        // in that case and stays empty after a refusal, which is why the loop moves on before
        // touching it.
        const std::string message =
            ::testing::errorMessage([&] { compiled = MLModel::compileModel(package); });
        if (c.error) {
            EXPECT_NE(message.find(c.error), std::string::npos) << message;
            continue;
        }
        // An ASSERT, because everything below needs a compiled bundle. It leaves the whole test,
        // so the cases after a failing one do not run.
        ASSERT_EQ(message, "<no error>");
        const std::string text = *foundation::readFileIfPresent(compiled / "model.mil");
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        fs::remove_all(compiled.parent_path());
    }
}

// Values whose names program text cannot spell are renamed; the new names must not be ones the
// program already uses, or a valid package would define a value twice.
TEST(ModelPackageLimitsTest, RenamedValuesTakeNamesTheProgramLeavesFree) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Names.mlmodelc");
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2]> x) {
        tensor<fp32, [2]> odd = relu(x = x)[name = string("odd")];
        tensor<fp32, [2]> renamed_value_0 = add(x = odd, y = x)[name = string("a")];
        tensor<fp32, [2]> renamed_value_1 = add(x = renamed_value_0, y = odd)[name = string("b")];
        tensor<fp32, [2]> y = mul(x = renamed_value_1, y = odd)[name = string("y")];
    } -> (y);
})");
    const fs::path package = packageOf(bundle, tmp.path() / "Names.mlpackage", [](proto::Model& model) {
        // "odd" becomes "odd value", which program text cannot spell.
        for (auto& op : *mainBlock(model).mutable_operations()) {
            for (auto& out : *op.mutable_outputs()) {
                // The new name has to be set where the value is defined and, in the loop below,
                // wherever it is used; otherwise an operation would refer to a value that does not
                // exist.
                if (out.name() == "odd") out.set_name("odd value");
            }
            for (auto& [argument, bound] : *op.mutable_inputs()) {
                for (auto& binding : *bound.mutable_arguments()) {
                    // A binding holds either a name or a value, and set_name() would throw a value
                    // away, so only bindings that already name "odd" are touched.
                    if (binding.has_name() && binding.name() == "odd") binding.set_name("odd value");
                }
            }
        }
    });
    const fs::path compiled = MLModel::compileModel(package);
    auto out = MLModel::load(compiled)->prediction(features({{"x", makeArray({2}, {-1, 2})}}));
    // odd = [0, 2]; a = [-1, 4]; b = [-1, 6]; y = [0, 12]
    EXPECT_EQ(ProgramRunner::values(*out, "y"), (std::vector<float>{0, 12}));
    fs::remove_all(compiled.parent_path());
}

// A description must take only what its function takes: the same names, feature types and element
// kinds as the program's signature, a fixed shape it declares, flexible shapes of its rank. A package
// that disagrees is refused when compiled; flexible shapes are kept.
TEST(ModelPackageLimitsTest, DescriptionsThatDisagreeWithTheProgramAreRefused) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Described.mlmodelc");
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 4]> x, tensor<fp32, [?, 4]> frames, tensor<int32, [1]> count, state<tensor<fp16, [1, 4]>> cache) {
        tensor<fp16, [1, 4]> old = read_state(input = cache)[name = string("old")];
        tensor<fp32, [1, 4]> wide = cast(x = old, dtype = string("fp32"))[name = string("wide")];
        tensor<fp32, [1, 4]> y = add(x = x, y = wide)[name = string("y")];
        tensor<fp32, [?, 4]> f = relu(x = frames)[name = string("f")];
        tensor<int32, [1]> n = add(x = count, y = count)[name = string("n")];
    } -> (y, f, n);
})");
    // The return type is spelled out because plain deduction would return a copy, and the edits
    // below would then be lost. The first feature with the name is returned.
    auto input = [](proto::Model& m, const std::string& name) -> proto::FeatureDescription& {
        for (auto& feature : *m.mutable_description()->mutable_input()) {
            if (feature.name() == name) return feature;
        }
        throw std::runtime_error("no input " + name);
    };
    auto setShape = [](proto::ArrayFeatureType* array, std::vector<std::int64_t> shape) {
        // add_shape() appends, so without the clear a new shape would follow the old one and
        // change the rank instead of the sizes.
        array->clear_shape();
        for (auto d : shape) array->add_shape(d);
    };
    struct Case {
        const char* label;
        Edit edit;
        const char* error;  // nothing: compiles and predicts
    };
    const Case cases[] = {
        {"as written", [](proto::Model&) {}, nullptr},
        {"an input twice",
         [&](proto::Model& m) {
             // The twin is appended without a name, so input() still finds the original x to copy
             // from. Adding an element to a repeated message field does not move the others, so
             // both stay valid during the copy.
             auto* twin = m.mutable_description()->add_input();
             *twin = input(m, "x");
             setShape(twin->mutable_type()->mutable_multiarraytype(), {9, 9});
         },
         "inputSchema lists 'x' twice"},
        {"another shape",
         [&](proto::Model& m) {
             // Same rank and element type as the program's [1, 4]; only one size differs, so the
             // shape alone can be the cause of the refusal.
             setShape(input(m, "x").mutable_type()->mutable_multiarraytype(), {2, 4});
         },
         "input 'x' of function 'main' (tensor<fp32, [1, 4]>) is described with shapes it does not take ([2, "
         "4])"},
        {"a number for a tensor", [&](proto::Model& m) { input(m, "x").mutable_type()->mutable_int64type(); },
         "input 'x' of function 'main' (tensor<fp32, [1, 4]>) is described as an Int64 number"},
        {"integers for floats",
         [&](proto::Model& m) {
             input(m, "x").mutable_type()->mutable_multiarraytype()->set_datatype(
                 proto::ArrayFeatureType::INT32);
         },
         "is described as holding Int32"},
        {"enumerated shapes it takes",
         [&](proto::Model& m) {
             // Enumerated shapes and a shape range are alternatives of one oneof, so asking for
             // the first drops a range already described for `frames`. Both shapes fit [?, 4].
             auto* array = input(m, "frames").mutable_type()->mutable_multiarraytype();
             for (std::vector<std::int64_t> s : {std::vector<std::int64_t>{1, 4}, {3, 4}}) {
                 auto* shape = array->mutable_enumeratedshapes()->add_shapes();
                 for (auto d : s) shape->add_shape(d);
             }
         },
         nullptr},
        // Flexible shapes are the model's word that the program runs on other sizes; they keep the rank.
        {"a range over a fixed dimension",
         [&](proto::Model& m) {
             auto* ranges = input(m, "frames").mutable_type()->mutable_multiarraytype()->mutable_shaperange();
             // The writer may have described ranges already; these two must be the only ones, one
             // for each axis. An upper bound of -1 means no limit, and the second range allows 4
             // to 8 where the program declares 4.
             ranges->clear_sizeranges();
             auto* first = ranges->add_sizeranges();
             first->set_lowerbound(1);
             first->set_upperbound(-1);
             auto* second = ranges->add_sizeranges();
             second->set_lowerbound(4);
             second->set_upperbound(8);
         },
         nullptr},
        {"enumerated shapes of another rank",
         [&](proto::Model& m) {
             auto* array = input(m, "frames").mutable_type()->mutable_multiarraytype();
             // [1, 4] would fit; the rank of [3, 4, 1] alone is enough for a refusal, and the
             // message lists both shapes.
             for (std::vector<std::int64_t> s : {std::vector<std::int64_t>{1, 4}, {3, 4, 1}}) {
                 auto* shape = array->mutable_enumeratedshapes()->add_shapes();
                 for (auto d : s) shape->add_shape(d);
             }
         },
         "input 'frames' of function 'main' (tensor<fp32, [?, 4]>) is described with shapes it does not take "
         "(one of [1, 4], [3, 4, 1])"},
        {"a state of another shape",
         [&](proto::Model& m) {
             // The description keeps states in a list of their own, while the program takes
             // `cache` as a parameter of main. That is why the expected message calls it an input.
             setShape(m.mutable_description()
                          ->mutable_state(0)
                          ->mutable_type()
                          ->mutable_statetype()
                          ->mutable_arraytype(),
                      {1, 8});
         },
         "input 'cache' of function 'main' (state<tensor<fp16, [1, 4]>>) is described with the buffer shape "
         "[1, 8]"},
        {"an output of another kind",
         [&](proto::Model& m) {
             // Output 0 has to be y, so this relies on the description listing the outputs in the
             // order in which the program returns them.
             m.mutable_description()
                 ->mutable_output(0)
                 ->mutable_type()
                 ->mutable_multiarraytype()
                 ->set_datatype(proto::ArrayFeatureType::INT32);
         },
         "output 'y' of function 'main' (tensor<fp32, [1, 4]>) is described as holding Int32"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path package =
            packageOf(bundle, tmp.path() / ("D" + std::to_string(index++) + ".mlpackage"), c.edit);
        fs::path compiled;
        const std::string message =
            ::testing::errorMessage([&] { compiled = MLModel::compileModel(package); });
        if (c.error) {
            EXPECT_NE(message.find(c.error), std::string::npos) << message;
            continue;
        }
        ASSERT_EQ(message, "<no error>");
        auto model = MLModel::load(compiled);
        auto state = model->makeState();
        // One set of inputs serves each case that compiles, so every accepted description must
        // allow frames of [3, 4]: the enumerated shapes list it, and the ranges include it. A new
        // accepted case has to do the same.
        auto out = model->prediction(features({{"x", makeArray({1, 4}, {1, 2, 3, 4})},
                                               {"frames", makeArray({3, 4}, std::vector<float>(12, -1))},
                                               {"count", ::testing::makeIntArray({1}, {3})}}),
                                     *state);
        // y is x plus the content of `cache`. Nothing has written to the new state, so y equals x
        // only if its buffer starts out as zeros.
        EXPECT_EQ(ProgramRunner::values(*out, "y"), (std::vector<float>{1, 2, 3, 4}));
        EXPECT_EQ(ProgramRunner::shape(*out, "f"), (std::vector<std::int64_t>{3, 4}));
        fs::remove_all(compiled.parent_path());
    }
}

// The same check holds for a compiled bundle whose metadata.json lists an input twice: the second
// entry once let a [1, 4] program take 81 values.
TEST(ModelPackageLimitsTest, BundleDescriptionsThatDisagreeWithTheProgramAreRefused) {
    ::testing::TemporaryDirectory tmp;
    BundleWriter bundle(tmp.path() / "Twice.mlmodelc");
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 4]> x) {
        tensor<fp32, [1, 4]> y = relu(x = x)[name = string("y")];
    } -> (y);
})");
    bundle.metadataJson(R"([{"inputSchema": [
        {"name": "x", "type": "MultiArray", "dataType": "Float32", "shape": "[1, 4]"},
        {"name": "x", "type": "MultiArray", "dataType": "Float32", "shape": "[9, 9]"}]}])");
    bundle.write();
    // No package is compiled here, so load() has to make the check itself when it reads
    // metadata.json; the expected words are the same as for a package.
    const std::string message = ::testing::errorMessage([&] { MLModel::load(bundle.path()); });
    EXPECT_NE(message.find("inputSchema lists 'x' twice"), std::string::npos) << message;
}

}  // namespace
}  // namespace platform::coreml
