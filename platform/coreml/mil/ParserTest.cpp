/*
 * Checks how MIL program text becomes a loaded model, from syntax up to the range and shape rules
 * for constants. The syntax tests call parseProgram and inspect the returned Program tree, or
 * catch MLModelError and compare its text, which carries the line and column. The constant tests
 * go further: they build a small program around one literal, run it through ProgramRunner, and
 * compare either the error text or the output values. Two tests also write bundles to disk, so
 * that compiled packages and weight files meet the same range rule. Most tests walk a table of
 * cases in which a null error or refusal means the input must load.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/mil/Program.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

// The tests below address operations by position, so the order of statements here matters: in
// main, pt is 1, m is 3, eps is 4, w is 6, the concat is 7 and the split is 8. Names and values
// appear both as string("s") and as tensor<string, []>("pt"), which is what exercises the two
// literal spellings.
const char* kProgram = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremlc-component-MIL", "3500.14.1"}, {"coremlc-version", "3500.32.1"}})]
{
    func main<ios18>(tensor<fp32, [1, ?]> audio_signal, tensor<int32, [1]> audio_length, state<tensor<fp16, [2, 1, 640]>> cache) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"audio_signal", [1, 16000]}}), ("RangeDims", {{"audio_signal", [[1, 1], [1, 480000]]}})))] {
        tensor<int32, []> one = const()[name = string("one"), val = int32(1)];
        tensor<string, []> pt = const()[name = tensor<string, []>("pt"), val = tensor<string, []>("same")];
        tensor<int32, [2]> s = const()[name = string("s"), val = tensor<int32, [2]>([1, -1])];
        tensor<fp16, [2, 2]> m = const()[name = string("m"), val = tensor<fp16, [2, 2]>([[0x1p-3, -0x1.8p+1], [1e-05, -inf]])];
        tensor<fp32, []> eps = const()[name = string("eps"), val = fp32(0x1.4f8b58p-17)];
        tensor<bool, []> t = const()[name = string("t"), val = bool(true)];
        tensor<fp16, [512, 128, 3]> w = const()[name = string("w"), val = tensor<fp16, [512, 128, 3]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
        tensor<fp32, [?, ?]> c = concat(values = (audio_signal, audio_signal), axis = one, interleave = bool(false))[name = string("c")];
        (tensor<fp32, [1, ?]> a, tensor<fp32, [1, ?]> b) = split(x = c, num_splits = int32(2), axis = int32(0))[name = string("sp")];
    } -> (a, b);
    func enc_500ms<ios18>(tensor<fp32, [1, 8000]> audio_signal) {
        tensor<fp32, [1, 8000]> y = identity(x = audio_signal)[name = string("y")];
    } -> (y);
}
)";

TEST(ParserTest, ReadsFunctionsStatementsAndBothLiteralSpellings) {
    const Program program = parseProgram(kProgram);
    EXPECT_EQ(program.version, "1.3");
    ASSERT_EQ(program.functions.size(), 2u);
    const Function& main = *program.function("main");
    EXPECT_EQ(main.opset, "ios18");
    ASSERT_EQ(main.inputs.size(), 3u);
    // Printing the type back checks the element type, the rank and the unknown dimension at once,
    // since the text must match the source spelling, including the question mark.
    EXPECT_EQ(main.inputs[0].second.toString(), "tensor<fp32, [1, ?]>");
    EXPECT_EQ(main.inputs[2].second.kind, Type::Kind::state);
    EXPECT_EQ(main.inputs[2].second.toString(), "state<tensor<fp16, [2, 1, 640]>>");
    EXPECT_TRUE(main.attributes.count("FlexibleShapeInformation"));
    EXPECT_EQ(main.outputs, (std::vector<std::string>{"a", "b"}));
    // A fatal assertion, because the indexes up to 8 used below would read past the end if a
    // statement were lost. Constants count as operations, so seven const statements plus concat
    // and split give 9.
    ASSERT_EQ(main.operations.size(), 9u);

    // The value is a typed wrapper whose items[0] holds the literal itself, so the string is read
    // one level down. The same wrapper explains the items[0] steps for m, eps and the blob.
    const Value& pt = main.operations[1].attributes.at("val");
    ASSERT_EQ(pt.kind, Value::Kind::typed);
    EXPECT_EQ(pt.items[0].text, "same");
    EXPECT_EQ(main.operations[1].displayName(), "pt");

    const Value& m = main.operations[3].attributes.at("val");
    const Value& rows = m.items[0];
    ASSERT_EQ(rows.kind, Value::Kind::list);
    // Hexadecimal floats are mantissa times a power of two: 0x1p-3 is 1/8 = 0.125, and -0x1.8p+1
    // is -1.5 * 2 = -3.
    EXPECT_DOUBLE_EQ(rows.items[0].items[0].number, 0.125);
    EXPECT_DOUBLE_EQ(rows.items[0].items[1].number, -3.0);
    // The declared type is fp16, which has no exact 1e-05, yet the tree must still hold it to
    // double precision. Parsing does not round to the element type; a parser that did would fail
    // here.
    EXPECT_DOUBLE_EQ(rows.items[1].items[0].number, 1e-05);
    EXPECT_TRUE(std::isinf(rows.items[1].items[1].number) && rows.items[1].items[1].number < 0);
    // The hexadecimal literal is the exact value of the float nearest 1e-5, so the comparison is
    // made in float; as doubles the two numbers differ.
    EXPECT_FLOAT_EQ(static_cast<float>(main.operations[4].attributes.at("val").items[0].number), 1e-5f);

    // A file reference stays symbolic after parsing: the path keeps its @model_path prefix as
    // written, and the offset is kept in integer rather than in a separate field.
    const Value& blob = main.operations[6].attributes.at("val").items[0];
    EXPECT_EQ(blob.kind, Value::Kind::blob);
    EXPECT_EQ(blob.text, "@model_path/weights/weight.bin");
    EXPECT_EQ(blob.integer, 64);

    const Operation& concat = main.operations[7];
    const Argument* values = concat.argument("values");
    ASSERT_NE(values, nullptr);
    // Parentheses give a tuple, while the square brackets of m gave a list. Code that walks
    // argument values has to tell the two kinds apart.
    EXPECT_EQ(values->value.kind, Value::Kind::tuple);
    EXPECT_EQ(values->value.items.size(), 2u);

    const Operation& split = main.operations[8];
    ASSERT_EQ(split.outputs.size(), 2u);
    EXPECT_EQ(split.outputs[1].first, "b");
    // The display name comes from the name attribute, not from an output: this operation yields a
    // and b but is called sp.
    EXPECT_EQ(split.displayName(), "sp");
}

TEST(ParserTest, ErrorsNameTheLineAndColumn) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n        tensor<fp32, [1]> y = relu(x "
         "= x)[name = string(\"y\")]\n    } -> (y);\n}\n",
         "model.mil:5:5: expected ';' but found '}'"},
        {"program(1.3)\n{\n    func main<ios18>(tensor<fp99, [1]> x) {\n    } -> ();\n}\n",
         "model.mil:3:29: unknown element type 'fp99'"},
        {"program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n        tensor<fp32, [1]> y = relu(x "
         "= x, alpha = \"open\n",
         "model.mil:4:51: unterminated string"},
        {"program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n        tensor<fp32, [1]> y = relu(x "
         "= x)[name = string(\"y\")];\n    } -> (y);\n",
         "model.mil:6:1: expected '}' closing the program"},
        {"program(1.3)\n{\n  func main(tensor<fp32, [1]> x) {\n    tensor<fp32, [1]> y = relu(x = x) $;\n  } "
         "-> (y);\n}\n",
         "model.mil:4:39: unexpected character '$'"},
        {"program(1.3)\n{\n  func main(tensor<fp32, [1]> x) {\n    tensor<fp32, [1]> y = relu(x = "
         "1.5.5)[name = string(\"y\")];\n  } -> (y);\n}\n",
         "model.mil:4:36: malformed number '1.5.5'"},
        {"", "model.mil:1:1: expected 'program' but found end of file"},
        // A name given twice: all but one of its values would be dropped.
        {"program(1.3)\n{\n  func main(tensor<fp32, [1]> x, tensor<fp32, [1]> z) {\n    tensor<fp32, [1]> y "
         "= "
         "add(x = x, y = x, y = z)[name = string(\"y\")];\n  } -> (y);\n}\n",
         "model.mil:4:45: argument 'y' of 'add' is given twice"},
        {"program(1.3)\n{\n  func main(tensor<fp32, [1]> x) {\n    tensor<fp32, [1]> y = relu(x = x)[name = "
         "string(\"y\"), name = string(\"z\")];\n  } -> (y);\n}\n",
         "model.mil:4:59: attribute 'name' is given twice"},
        {"program(1.3)\n{\n  func main(tensor<fp32, [1]> x) {\n  } -> (x);\n  func main(tensor<fp32, [2]> x) "
         "{\n  "
         "} -> (x);\n}\n",
         "model.mil:5:3: function 'main' is defined twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            parseProgram(c.text);
            // Records a failure without leaving the loop, so one input that parses by mistake does
            // not hide the results of the cases after it.
            ADD_FAILURE() << "no error";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.code(), MLModelError::Code::parameters);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Strings take the escapes the program writer uses (and \'), and UTF-8 text. Any other escape was
// taken as its letter ("\x41" read as "x41"), and bytes that are not UTF-8 went into names and
// options; both are refused at their place.
TEST(ParserTest, StringsHoldKnownEscapesAndUtf8Only) {
    // Ends just after the opening quote of the operation's name, so the bytes under test are the
    // name itself and can be read back through displayName.
    const std::string prefix =
        "program(1.3)\n{\n  func main(tensor<fp32, [1]> x) {\n    tensor<fp32, [1]> y = "
        "relu(x = x)[name = string(\"";
    // The distance from the last newline to the end counts that newline, which makes it the
    // 1-based column of the next character. With n characters on the line so far, the result is n
    // + 1, the first byte inside the quotes.
    const auto first = static_cast<int>(prefix.size() - prefix.rfind('\n'));  // the string's first column
    struct Case {
        std::string written;
        std::string value;  // empty: refused with `error` at `offset` bytes into the string
        const char* error;
        int offset;
    };
    // The NUL in the first expected value is appended as a char because a C string literal would
    // end there. The refused sequences cover a byte that can never start a character (\xFF),
    // sequences cut short by the closing quote (\xC3, \xE2\x82), an overlong form (\xC0\xAF) and a
    // surrogate (\xED\xA0\x80). The reported offset is that of the sequence's first byte:
    // x\xED\xA0\x80 fails at 1, not at a continuation byte.
    const Case cases[] = {
        {R"(a\"b\\c\'d\n\t\r\0e)", std::string("a\"b\\c'd\n\t\r") + '\0' + "e", nullptr, 0},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", nullptr,
         0},
        {R"(\q)", "", "unknown escape '\\q' in a string", 0},
        {R"(ab\x41)", "", "unknown escape '\\x' in a string", 2},
        {"ab\\\xC3\xA9", "", "unknown escape '\\\\xc3' in a string", 2},
        {"a\xFF", "", "a string holds a byte that is not UTF-8 (\\xff)", 1},
        {"ab\xC3", "", "a string holds a byte that is not UTF-8 (\\xc3)", 2},
        {"\xC0\xAF", "", "a string holds a byte that is not UTF-8 (\\xc0)", 0},
        {"x\xED\xA0\x80", "", "a string holds a byte that is not UTF-8 (\\xed)", 1},
        {"\xE2\x82", "", "a string holds a byte that is not UTF-8 (\\xe2)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const std::string text = prefix + c.written + "\")];\n  } -> (y);\n}\n";
        try {
            const Program program = parseProgram(text);
            EXPECT_EQ(c.error, nullptr) << "no error";
            EXPECT_EQ(program.functions[0].operations[0].displayName(), c.value);
        } catch (const MLModelError& e) {
            // Must be fatal: the comparison below appends c.error to a string, which is undefined
            // for a null pointer.
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()),
                      "model.mil:4:" + std::to_string(first + c.offset) + ": " + c.error);
        }
    }
}

// Floats that earlier compiles wrote as digits alone read back as the float they were: past the
// 64-bit range as a floating number, and "-0" as negative zero. Integers keep reading as integers.
TEST(ParserTest, DigitsAloneReadAsTheFloatsEarlierCompilesWrote) {
    struct Case {
        const char* text;
        double number;
        bool isInteger;
    };
    // The edge lies at 2^64: 18446744073709551615 is the last value read as an integer, and one
    // more becomes a floating number. As doubles both are 2^64, so only isInteger tells them
    // apart. The first case spells out the exact value of the float nearest -1e20.
    const Case cases[] = {
        {"-100000002004087734272", static_cast<double>(-1e20f), false},
        {"18446744073709551616", 18446744073709551616.0, false},
        {"-0", -0.0, true},
        {"0", 0.0, true},
        {"-9223372036854775808", -9223372036854775808.0, true},
        {"18446744073709551615", 18446744073709551615.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Program program = parseProgram(
            std::string(
                "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n        tensor<fp32, []> c = "
                "const()[name = string(\"c\"), val = fp32(") +
            c.text + ")];\n    } -> (c);\n}\n");
        const Value& v = program.functions[0].operations[0].attributes.at("val").items[0];
        EXPECT_EQ(v.isInteger, c.isInteger);
        EXPECT_EQ(v.number, c.number);
        // Zero and negative zero compare equal, so the check above would accept a lost sign on
        // "-0".
        EXPECT_EQ(std::signbit(v.number), std::signbit(c.number));
    }
}

// A constant holds only values of its type, as a package's constant does: integer digits past the
// type's range (those past the signed 64-bit range are positive, up to 2^64 - 1), and a bool other
// than 0 or 1, are refused at the value's place. They were taken to the nearest value the type holds
// (int8(300) as 127, bool(2) and bool(0.5) as true). Values at the ends of the range load as written.
TEST(ParserTest, ConstantsRefuseValuesTheirTypeCannotHold) {
    ::testing::TemporaryDirectory tmp;
    ::testing::ProgramRunner runner(tmp.path());
    struct Case {
        const char* type;
        const char* literal;
        const char* refused;  // the value the message shows; nullptr: loads as `expected`
        float expected;
    };
    // Pairs of cases sit on both sides of a limit: int8 takes -128 and refuses -129, uint8 takes
    // 255 and refuses 256. The 64-bit extremes guard against a check that wraps first:
    // 18446744073709551615 would turn into -1 in a signed 64-bit integer. A bool accepts 1.0
    // because its value is exactly 1, while 0.5 is refused.
    const Case cases[] = {
        {"int32", "9223372036854775808", "9223372036854775808", 0},
        {"int32", "18446744073709551615", "18446744073709551615", 0},
        {"int32", "9223372036854775807", "9223372036854775807", 0},
        {"int32", "-9223372036854775808", "-9223372036854775808", 0},
        {"int32", "2147483648", "2147483648", 0},
        {"int32", "-2147483649", "-2147483649", 0},
        {"uint8", "18446744073709551615", "18446744073709551615", 0},
        {"uint8", "256", "256", 0},
        {"uint8", "-1", "-1", 0},
        {"int8", "9223372036854775809", "9223372036854775809", 0},
        {"int8", "300", "300", 0},
        {"int8", "-129", "-129", 0},
        {"uint16", "65536", "65536", 0},
        {"int16", "-32769", "-32769", 0},
        {"uint32", "4294967296", "4294967296", 0},
        {"int64", "9223372036854775808", "9223372036854775808", 0},
        {"bool", "2", "2", 0},
        {"bool", "-1", "-1", 0},
        {"bool", "0.5", "0.5", 0},
        {"int32", "2147483647", nullptr, 2147483647.0f},
        {"int32", "-2147483648", nullptr, -2147483648.0f},
        {"uint8", "255", nullptr, 255.0f},
        {"int8", "-128", nullptr, -128.0f},
        {"int16", "-32768", nullptr, -32768.0f},
        {"uint16", "65535", nullptr, 65535.0f},
        {"bool", "1", nullptr, 1.0f},
        {"bool", "1.0", nullptr, 1.0f},
        {"bool", "0", nullptr, 0.0f},
        {"bool", "true", nullptr, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.literal);
        const std::string type = std::string("tensor<") + c.type + ", [1]>";
        const std::string constant = "        " + type + " v = const()[name = string(\"v\"), val = " + type +
                                     "([" + c.literal + "])];";
        // The cast makes v readable as floats whatever its type. It also limits what the values
        // can show: 2147483647 becomes 2147483648 in fp32, so the exact upper limit is established
        // by the refusal of 2147483648 and not by the output.
        const std::string body =
            constant +
            "\n        tensor<fp32, [1]> y = cast(x = v, dtype = string(\"fp32\"))[name = string(\"y\")];";
        std::vector<float> values;
        // errorMessage yields the text of the exception, or "<no error>" if the call returns. On a
        // throw the assignment never happens and values stays empty.
        const std::string message = ::testing::errorMessage([&] {
            values = ::testing::ProgramRunner::values(
                *runner.run(body, {"y"}, {{"x", ::testing::makeArray({1}, {0})}}), "y");
        });
        if (c.refused) {
            // find gives the 0-based index of the parenthesis, so adding 3 skips the parenthesis
            // and the bracket and converts to a 1-based column, that of the literal's first
            // character. The earlier "const()[" does not match, because its bracket follows a
            // closing parenthesis. The line is 4 because constant is the first line of the body.
            const std::string place = "model.mil:4:" + std::to_string(constant.find("([") + 3) + ": ";
            EXPECT_NE(message.find(place + "constant 'v': holds the value " + c.refused +
                                   ", which its type " + type + " cannot hold"),
                      std::string::npos)
                << message;
        } else {
            EXPECT_EQ(message, "<no error>");
            EXPECT_EQ(values, std::vector<float>{c.expected});
        }
    }
}

// A half-precision literal a little off a tie between two halves loads as the nearer half: through
// the nearest float it would land on the tie itself and round to the even one.
TEST(ParserTest, HalfPrecisionLiteralsRoundOnceToTheNearestHalf) {
    ::testing::TemporaryDirectory tmp;
    ::testing::ProgramRunner runner(tmp.path());
    // Near 1, halves are 2^-10 apart, so 1.00048828125 is midway between 1 and 1 + 2^-10. The
    // first literal lies just above that tie and must go up; as a float it would become the tie
    // and fall to 1. The second lies just below the tie 1.00146484375 and must go down to 1 +
    // 2^-10, where the float route would give 1 + 2^-9. The third is a true tie and goes to the
    // even half, 1. Since x is all zeros, the sum shows v unchanged.
    auto out = runner.run(
        R"(
        tensor<fp16, [4]> v = const()[name = string("v"), val = tensor<fp16, [4]>([1.00048828125001, 1.00146484374999, 1.00048828125, 0.1])];
        tensor<fp16, [4]> y = add(x = x, y = v)[name = string("y")];)",
        {"y"}, {{"x", ::testing::makeArray({4}, std::vector<float>(4), MLMultiArrayDataType::float16)}});
    EXPECT_EQ(::testing::ProgramRunner::values(*out, "y"),
              (std::vector<float>{1 + 0x1p-10f, 1 + 0x1p-10f, 1, ::testing::toHalf(0.1f)}));
}

// Integers are computed in 32 bits: an int64, uint32 or uint64 constant past them was held as the
// nearest 32-bit value, so a model computed with 2147483647 where it gives 4294967295. Reading such a
// constant is refused at load, naming it and its reader; as a slice bound it is read as it is held,
// since a slice clamps its bounds to the axis (the end of a slice is often written as the largest
// int64). Values inside the 32-bit range load as written, and one unread constant is no error.
TEST(ParserTest, IntegersPastTheirStorageAreRefusedWhereRead) {
    ::testing::TemporaryDirectory tmp;
    ::testing::ProgramRunner runner(tmp.path());
    const std::string cast =
        "        tensor<fp32, [1]> y = cast(x = v, dtype = string(\"fp32\"))[name = string(\"y\")];";
    // With x = 1, 2, 3, 4 and begin 1, an end clamped to the axis length 4 gives 2, 3, 4. An end
    // of 18446744073709551615 that wrapped to -1 would instead count from the back and lose the 4.
    const std::string slice =
        "        tensor<fp32, [?]> y = slice_by_index(x = x, begin = tensor<int32, [1]>([1]), end = v)"
        "[name = string(\"y\")];";
    const std::string unread = "        tensor<fp32, [4]> y = relu(x = x)[name = string(\"y\")];";
    struct Case {
        const char* type;
        const char* literal;
        // A reference, so the strings named in the table must outlive it. The three readers are
        // locals declared before the cases, which satisfies that.
        const std::string& reader;
        const char* output;   // what the function returns
        const char* refused;  // how the message ends; nullptr: y holds `expected`
        std::vector<float> expected;
    };
    // The same literal changes outcome with its reader: int64 3000000000 is refused when cast
    // reads it or the function returns it, and loads when y is returned and nothing reads v. The
    // limits are those of a signed 32-bit integer even for unsigned types, so uint32 2147483648 is
    // already refused.
    const Case cases[] = {
        {"uint32", "4294967295", cast, "y", "op 'y' (cast) reads it as 'x'", {}},
        {"uint32", "2147483648", cast, "y", "op 'y' (cast) reads it as 'x'", {}},
        {"int64", "3000000000", cast, "y", "op 'y' (cast) reads it as 'x'", {}},
        {"int64", "-2147483649", cast, "y", "op 'y' (cast) reads it as 'x'", {}},
        {"int64", "9223372036854775807", cast, "y", "op 'y' (cast) reads it as 'x'", {}},
        {"uint64", "18446744073709551615", cast, "y", "op 'y' (cast) reads it as 'x'", {}},
        {"int64", "3000000000", unread, "v", "function 'main' returns it", {}},
        {"uint32", "2147483647", cast, "y", nullptr, {2147483647.0f}},
        {"int64", "-2147483648", cast, "y", nullptr, {-2147483648.0f}},
        {"uint64", "7", cast, "y", nullptr, {7}},
        {"int64", "9223372036854775807", slice, "y", nullptr, {2, 3, 4}},
        {"uint64", "18446744073709551615", slice, "y", nullptr, {2, 3, 4}},
        {"int64", "3000000000", unread, "y", nullptr, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.literal + " returning " + c.output);
        const std::string type = std::string("tensor<") + c.type + ", [1]>";
        const std::string constant = "        " + type + " v = const()[name = string(\"v\"), val = " + type +
                                     "([" + c.literal + "])];";
        std::vector<float> values;
        const std::string message = ::testing::errorMessage([&] {
            values = ::testing::ProgramRunner::values(
                *runner.run(constant + "\n" + c.reader, {c.output},
                            {{"x", ::testing::makeArray({4}, {1, 2, 3, 4})}}),
                c.output);
        });
        if (c.refused) {
            const std::string place = "model.mil:4:" + std::to_string(constant.find("([") + 3) + ": ";
            // Compares the whole message, so the place, the value as written and the reader must
            // all be right, with nothing before or after them.
            EXPECT_EQ(message, place + "constant 'v': holds the value " + c.literal +
                                   ", past the 32-bit integers the runtime computes with; " + c.refused);
        } else {
            EXPECT_EQ(message, "<no error>");
            EXPECT_EQ(values, c.expected);
        }
    }

    // A literal written in place of a variable is a constant as well.
    const std::string message = ::testing::errorMessage([&] {
        runner.run(
            "        tensor<fp32, [1]> y = cast(x = tensor<int64, [1]>([3000000000]), "
            "dtype = string(\"fp32\"))[name = string(\"y\")];",
            {"y"}, {{"x", ::testing::makeArray({1}, {0})}});
    });
    // A literal without a name of its own is reported under the operation's name and the parameter
    // it fills, here y.x.
    EXPECT_NE(message.find("constant 'y.x': holds the value 3000000000, past the 32-bit integers the runtime "
                           "computes with; op 'y' (cast) reads it as 'x'"),
              std::string::npos)
        << message;

    // A package's constant (a protocol buffer's 64-bit integers) as well, once compiled.
    ::testing::BundleWriter written(tmp.path() / "Packaged.mlmodelc");
    // This bundle is only the source for the package written next. The model that gets loaded is
    // the one compileModel produces from that package, so the constant passes through the protocol
    // buffer form before it is checked.
    written.program(
        "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n"
        "        tensor<int64, [1]> v = const()[name = string(\"v\"), val = tensor<int64, "
        "[1]>([3000000000])];\n" +
        cast + "\n    } -> (y);\n}\n");
    const auto package = tmp.path() / "Packaged.mlpackage";
    written.writePackage(package, ::testing::BundleWriter::PackageForm::protobuf);
    const auto compiled = platform::coreml::MLModel::compileModel(package);
    const std::string packaged = ::testing::errorMessage([&] { platform::coreml::MLModel::load(compiled); });
    // Has to follow the load, which reads the compiled files. It deletes the parent directory and
    // everything in it, so it relies on compileModel giving its result a directory of its own.
    std::filesystem::remove_all(compiled.parent_path());
    EXPECT_NE(packaged.find("constant 'v': holds the value 3000000000, past the 32-bit integers the runtime "
                            "computes with; op 'y' (cast) reads it as 'x'"),
              std::string::npos)
        << packaged;
}

// The same for uint32 weights: a value past 2^31 - 1 was held as 2^31 - 1. Each function of a
// bundle is checked, also when the weight's converted values come from a function loaded before.
TEST(ParserTest, Uint32WeightsPastTheirStorageAreRefusedWhereRead) {
    ::testing::TemporaryDirectory tmp;
    ::testing::BundleWriter bundle(tmp.path() / "Wide.mlmodelc");
    // The values are passed as signed integers but declared uint32, so the bits of -1 mean
    // 4294967295, the value the message reports at element 1, counting from 0.
    bundle.weight("w", std::vector<std::int32_t>{7, -1}, {2}, ::testing::BundleWriter::WeightType::uint32);
    // Both functions use the same weight and differ in the reader. In bounds it is a slice end:
    // [7, 4294967295] is clamped to the shape [2, 4], which loads. In main a cast reads the value
    // itself, which is refused.
    bundle.program(R"(program(1.3)
{
    func bounds<ios18>(tensor<fp32, [2, 4]> x) {
        {{w}}
        tensor<fp32, [?, ?]> y = slice_by_index(x = x, begin = tensor<int32, [2]>([0, 1]), end = w)[name = string("y")];
    } -> (y);
    func main<ios18>(tensor<fp32, [4]> x) {
        {{w}}
        tensor<fp32, [2]> y = cast(x = w, dtype = string("fp32"))[name = string("y")];
    } -> (y);
})");
    bundle.write();
    auto load = [&](const char* function) {
        platform::coreml::MLModelConfiguration configuration;
        configuration.functionName = function;
        return platform::coreml::MLModel::load(bundle.path(), configuration);
    };
    // Declared outside the loop so that the model loaded in the first round is still alive in the
    // second. Inside the loop it would be released at the end of the round, and main would be
    // checked only with no other function loaded.
    std::shared_ptr<platform::coreml::MLModel> bounds;
    // The first round loads main before any other function of the bundle, the second while bounds
    // holds the converted weight. The refusal must be the same in both.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string message = ::testing::errorMessage([&] { load("main"); });
        EXPECT_NE(message.find(": constant 'w': holds the value 4294967295 at element 1, past the 32-bit "
                               "integers the runtime computes with; op 'y' (cast) reads it as 'x'"),
                  std::string::npos)
            << message;
        if (bounds) continue;
        bounds = load("bounds");  // keeps the converted weight alive for the second round
        const auto y = ::testing::ProgramRunner::values(
            *bounds->prediction(platform::coreml::MLDictionaryFeatureProvider(
                {{"x", platform::coreml::MLFeatureValue(
                           ::testing::makeArray({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}))}})),
            "y");
        // Rows 0 and 1 with columns 1 to 3 of the 2 by 4 input: 2, 3, 4 from the first row and 6,
        // 7, 8 from the second.
        EXPECT_EQ(y, (std::vector<float>{2, 3, 4, 6, 7, 8}));
    }
}

// A constant written nested must be nested as its type's shape: a literal with the right number of
// values in other rows loaded as if written flat, each value landing where the writer did not put it.
// A flat literal fills the shape in order, as before.
TEST(ParserTest, ConstantsNestedOtherThanTheirShapeAreRefused) {
    ::testing::TemporaryDirectory tmp;
    ::testing::ProgramRunner runner(tmp.path());
    struct Case {
        const char* type;
        const char* literal;
        const char* error;  // nullptr: loads as 1, 2, 3, 4, 5, 6
    };
    // All the literals hold the same six values in the same order, so a check on the count alone
    // would accept every row. A shape is only named in the error when the nesting is regular: [[1,
    // 2], [3, 4], [5, 6]] is [3, 2], whereas rows of 4 and 2 values, or rows mixed with bare
    // numbers, have none and are called uneven.
    const Case cases[] = {
        {"[2, 3]", "[[1, 2, 3], [4, 5, 6]]", nullptr},
        {"[2, 3]", "[1, 2, 3, 4, 5, 6]", nullptr},
        {"[1, 2, 3]", "[[[1, 2, 3], [4, 5, 6]]]", nullptr},
        {"[2, 3]", "[[1, 2, 3, 4], [5, 6]]",
         "its values are nested unevenly for its type tensor<fp32, [2, 3]>"},
        {"[2, 3]", "[[1, 2], 3, 4, [5, 6]]", "its values are nested unevenly"},
        {"[2, 3]", "[[1, 2], [3, 4], [5, 6]]",
         "its values are nested as [3, 2], not as its type tensor<fp32, [2, 3]>"},
        {"[6]", "[[1, 2, 3], [4, 5, 6]]",
         "its values are nested as [2, 3], not as its type tensor<fp32, [6]>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.literal);
        const std::string type = std::string("tensor<fp32, ") + c.type + ">";
        const std::string body =
            "        " + type + " y = const()[name = string(\"y\"), val = " + type + "(" + c.literal + ")];";
        std::vector<float> values;
        const std::string message = ::testing::errorMessage([&] {
            values = ::testing::ProgramRunner::values(
                *runner.run(body, {"y"}, {{"x", ::testing::makeArray({1}, {0})}}), "y");
        });
        if (c.error) {
            EXPECT_NE(message.find("constant 'y': " + std::string(c.error)), std::string::npos) << message;
        } else {
            EXPECT_EQ(message, "<no error>");
            EXPECT_EQ(values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
        }
    }
}

TEST(ParserTest, DeepNestingIsAnErrorNotAStackOverflow) {
    std::string text =
        "program(1.3)\n{\n    func main(tensor<fp32, [1]> x) {\n        tensor<fp32, [1]> y = relu(x = ";
    // The brackets are never closed, so the depth limit has to act while they are being opened.
    // Without a limit, a parser that recurses per bracket could exhaust the stack, which ends the
    // process and cannot be caught below.
    text += std::string(100000, '[');
    try {
        parseProgram(text);
        ADD_FAILURE() << "no error";
    } catch (const MLModelError& e) {
        EXPECT_NE(std::string(e.what()).find("values are nested too deeply"), std::string::npos) << e.what();
    }
}

TEST(ParserTest, SkipsCommentsAndAcceptsSymbolicDimensions) {
    const Program program = parseProgram(R"(program(1.0)
// a comment line
{
    func main<ios15>(tensor<fp32, [is0, 3]> x) {  // trailing comment
        tensor<fp32, [is0, 3]> y = relu(x = x)[name = string("y")];
    } -> (y);
}
)");
    // The named dimension is0 is stored as -1 and its name is not part of the shape, while the
    // fixed 3 is kept. Code that reads a shape must treat -1 as unknown and not as a size.
    EXPECT_EQ(program.functions[0].inputs[0].second.shape, (std::vector<std::int64_t>{-1, 3}));
}

}  // namespace
}  // namespace platform::coreml::mil
