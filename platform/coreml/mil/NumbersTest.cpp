/*
 * Tests the number conversions in two ways: directly, with tables of texts and expected values,
 * and through a whole model that is loaded, run and described under a locale with a decimal comma.
 * The direct tests use an empty optional as the expected result for text that must be refused. The
 * model test first proves that the locale is in force, since its later checks would otherwise pass
 * without showing anything.
 */
#include "platform/coreml/mil/Numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>

#include "platform/coreml/MLModel.h"
#include "platform/coreml/mil/Program.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"
#include "testing/locale/CommaDecimalLocale.h"

namespace platform::coreml::mil {
namespace {

TEST(NumbersTest, ReadsEverySpellingOfProgramNumbers) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // The refused texts each stop the parser at a different point: a comma, a second dot, no text,
    // a second sign, an exponent without digits, and a prefix without digits.
    const Case cases[] = {
        {"0.5", 0.5},          {"-2e-3", -0.002},       {"+1.25", 1.25},    {"1e-05", 1e-05},
        {"0x1.8p+1", 3.0},     {"-0x1p-3", -0.125},     {"inf", inf},       {"-inf", -inf},
        {"1e400", inf},        {"-1e400", -inf},        {"1e-400", 0.0},    {"3", 3.0},
        {"0,5", std::nullopt}, {"1.2.3", std::nullopt}, {"", std::nullopt}, {"--1", std::nullopt},
        {"1e", std::nullopt},  {"0x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseFloatingNumber(c.text), c.value);
    }
    // NaN compares unequal to itself, so it cannot sit in the table above.
    EXPECT_TRUE(std::isnan(*parseFloatingNumber("nan")));
}

TEST(NumbersTest, ReadsWholeNumbersInBothBasesAndKeepsUnsignedBits) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // The limits come in pairs: the last value accepted on each side is followed further down by
    // the first one refused.
    const Case cases[] = {
        {"42", 42},
        {"-7", -7},
        {"0x1F", 31},
        {"-0x10", -16},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"18446744073709551615", -1},  // uint64 max, bit for bit
        {"18446744073709551616", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"1.5", std::nullopt},
        {"12a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseWholeNumber(c.text), c.value);
    }
}

TEST(NumbersTest, FormattedNumbersReadBackExactly) {
    // The values include magnitudes that need an exponent, floats widened to double, whose
    // shortest text has many digits, and both zeros.
    const double values[] = {0.1,
                             -2.5e-38,
                             1e300,
                             65504.0,
                             static_cast<double>(0.1f),
                             static_cast<double>(std::numeric_limits<float>::denorm_min()),
                             0.0,
                             -0.0};
    for (double v : values) {
        const std::string text = formatNumber(v);
        SCOPED_TRACE(text);
        const auto back = parseFloatingNumber(text);
        ASSERT_TRUE(back.has_value());
        // 0.0 == -0.0 holds, so the comparison of values alone would miss a lost sign.
        EXPECT_EQ(std::signbit(*back), std::signbit(v));
        EXPECT_EQ(*back, v);
    }
    EXPECT_EQ(formatNumber(0.5), "0.5");
    EXPECT_EQ(formatNumber(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(formatNumber(std::nan("")), "nan");
}

// A process whose locale writes "0,5" and groups thousands still reads and reports the program's
// numbers as written: literals, hexadecimal floats, dimensions and line numbers in errors.
TEST(NumbersTest, ModelsLoadAndReportTheSameUnderACommaDecimalLocale) {
    ::testing::TemporaryDirectory tmp;
    ::testing::BundleWriter bundle(tmp.path() / "Scale.mlmodelc");
    // The three constants use different spellings: plain decimal, decimal exponent and
    // hexadecimal. 0x1.8p+1 is 1.5 * 2 = 3.
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 1200]> x) {
        tensor<fp32, []> half = const()[name = string("half"), val = fp32(0.5)];
        tensor<fp32, []> tiny = const()[name = string("tiny"), val = fp32(1.25e-1)];
        tensor<fp32, []> three = const()[name = string("three"), val = fp32(0x1.8p+1)];
        tensor<fp32, [1, 1200]> a = mul(x = x, y = half)[name = string("a")];
        tensor<fp32, [1, 1200]> b = add(x = a, y = tiny)[name = string("b")];
        tensor<fp32, [1, 1200]> y = mul(x = b, y = three)[name = string("y")];
    } -> (y);
})");
    // The bundle is written before the locale changes, so the files on disk cannot be affected by
    // it.
    bundle.write();
    std::string padding;
    for (int line = 0; line < 1500; ++line) padding += "\n";
    const std::string broken =
        "program(1.3)\n{" + padding + "    func main<ios18>(tensor<fp32, [2]> x) { oops } -> (x);\n}\n";

    ::testing::CommaDecimalLocale locale;
    // The C library's locale is checked only where it could be switched; the stream check further
    // down runs either way.
    if (locale.cLocaleActive()) {
        // The C library now reads and writes the comma; the runtime must not notice.
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 0.5);
        ASSERT_STREQ(text, "0,5");
        // Under a decimal comma strtod stops at the dot and returns the 0 before it.
        ASSERT_EQ(std::strtod("0.5", nullptr), 0.0);
    }
    // A stream takes the global C++ locale when it is constructed, so it has to be created after
    // the switch.
    std::ostringstream grouped;
    grouped << 1200;
    ASSERT_EQ(grouped.str(), "1.200");

    auto model = MLModel::load(bundle.path());
    const std::vector<float> x = ::testing::randomValues(1200, 7);
    auto out = model->prediction(
        MLDictionaryFeatureProvider({{"x", MLFeatureValue(::testing::makeArray({1, 1200}, x))}}));
    const auto y = ::testing::ProgramRunner::values(*out, "y");
    ASSERT_EQ(y.size(), x.size());
    // Exact equality works because 0.5, 0.125 and 3 have exact binary forms, and the expression
    // applies the operations in the program's order.
    for (std::size_t k = 0; k < x.size(); ++k) EXPECT_EQ(y[k], (x[k] * 0.5f + 0.125f) * 3.0f) << k;
    EXPECT_EQ(model->modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint->shape,
              (std::vector<std::int64_t>{1, 1200}));
    // With grouping the dimension would read "1.200" here and in the type text below.
    EXPECT_EQ(out->featureValue("y")->multiArrayValue()->description(), "MultiArray (Float32 1 x 1200)");
    EXPECT_EQ(parseProgram("program(1.3) { func f(tensor<fp32, [1200, 3]> x) { } -> (x); }")
                  .functions[0]
                  .inputs[0]
                  .second.toString(),
              "tensor<fp32, [1200, 3]>");
    const std::string message = ::testing::errorMessage([&] { parseProgram(broken, "model.mil"); });
    // The colon after the number makes sure that the line was written whole and without a
    // separator.
    EXPECT_NE(message.find("model.mil:1502:"), std::string::npos) << message;
}

}  // namespace
}  // namespace platform::coreml::mil
