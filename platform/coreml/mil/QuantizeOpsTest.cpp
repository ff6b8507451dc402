/*
 * Runs small MIL programs through ProgramRunner and compares what quantize and dequantize return,
 * or the error they raise, with values worked out by hand. One test covers rounding, saturation
 * and the way back, per tensor and per channel. The parameterised test feeds one unfit argument at
 * a time and looks for the exact wording of the message. Both use the same [2, 4] input shape and
 * the names x, s and z, and each test gives its runner a temporary directory of its own.
 */
#include <gtest/gtest.h>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;

TEST(QuantizeOpsTest, QuantizeRoundsAndSaturatesAndDequantizeInverts) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // The values are picked so that each row has one entry far outside the 8-bit range, while the
    // others land on or between integer steps.
    const std::vector<float> x = {-1.0f, 0.26f, 0.5f, 100.0f, 0.1f, -0.1f, 0.3f, -100.0f};
    auto out = runner.run(R"(
        tensor<int8, [2, 4]> q = quantize(input = x, scale = fp32(0.25), zero_point = int8(2), output_dtype = string("int8"))[name = string("q")];
        tensor<fp32, [2, 4]> d = dequantize(input = q, scale = fp32(0.25), zero_point = int8(2))[name = string("d")];
        tensor<uint8, [2, 4]> p = quantize(input = x, scale = s, zero_point = z, axis = int32(0), output_dtype = string("uint8"))[name = string("p")];)",
                          {"q", "d", "p"},
                          {{"x", ::testing::makeArray({2, 4}, x)},
                           {"s", ::testing::makeArray({2}, {0.5f, 0.1f})},
                           {"z", ::testing::makeIntArray({2}, {10, 128})}});
    // With scale 0.25 and zero point 2, 0.26 gives 3.04 and so 3, 0.1 gives 2.4 and so 2, and the
    // values of ±100 stop at 127 and -128.
    EXPECT_EQ(ProgramRunner::values(*out, "q"), (std::vector<float>{-2, 3, 4, 127, 2, 2, 3, -128}));
    // What rounding and saturation took away does not come back: 100 returns as (127 - 2) * 0.25 =
    // 31.25, and both 0.1 and -0.1 return as 0.
    EXPECT_EQ(ProgramRunner::values(*out, "d"),
              (std::vector<float>{-1, 0.25f, 0.5f, 31.25f, 0, 0, 0.25f, -32.5f}));
    // Along axis 0 each row has its own pair. Row 0 uses 0.5 and 10, so 100 gives 210; row 1 uses
    // 0.1 and 128, so 0.3 gives 131 and -100 stops at 0.
    EXPECT_EQ(ProgramRunner::values(*out, "p"), (std::vector<float>{8, 11, 11, 210, 129, 127, 131, 0}));
}

// Parameters that do not fit: each error names the op, the argument that is wrong and what it needs
// (once both scale and zero_point were blamed for either, and a scale of one value was said to do
// where a zero_point per channel needs one per channel).
struct QuantizeErrorCase {
    const char* name;
    const char* statement;  // makes "q" from x [2, 4], s and z
    // Lengths of `scale` and `zero` become the shapes of s and z. Both are passed in every case,
    // also where the statement uses a literal or leaves the argument out.
    std::vector<float> scale;
    std::vector<std::int32_t> zero;
    const char* error;
};

class QuantizeErrorTest : public testing::TestWithParam<QuantizeErrorCase> {};

TEST_P(QuantizeErrorTest, ErrorNamesTheArgumentAndWhatItNeeds) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const auto& param = GetParam();
    const std::string message = ::testing::errorMessage([&] {
        runner.run(
            std::string("\n        ") + param.statement, {"q"},
            {{"x", ::testing::makeArray({2, 4}, std::vector<float>(8, 0.5f))},
             {"s", ::testing::makeArray({static_cast<std::int64_t>(param.scale.size())}, param.scale)},
             {"z", ::testing::makeIntArray({static_cast<std::int64_t>(param.zero.size())}, param.zero)}});
    });
    EXPECT_NE(message.find(param.error), std::string::npos) << message;
}

// The cases follow the order of the checks: output type, then zero_point, then scale. In the
// zero_point case the scale has the four values that axis -1 asks for, so only one argument is at
// fault, and the message shows the axis counted from the front, as 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuantizeErrorTest,
    testing::Values(
        QuantizeErrorCase{
            "OutputTypeOfOtherBits",
            R"(tensor<int16, [2, 4]> q = quantize(input = x, scale = fp32(0.5), output_dtype = string("int16"))[name = string("q")];)",
            {1},
            {0},
            "op 'q' (quantize, line 5): output_dtype must be \"int8\" or \"uint8\", not \"int16\""},
        QuantizeErrorCase{
            "ScaleOfAnotherLength",
            R"(tensor<int8, [2, 4]> q = quantize(input = x, scale = s, zero_point = z, axis = int32(0), output_dtype = string("int8"))[name = string("q")];)",
            {1, 2, 3},
            {0},
            "op 'q' (quantize, line 5): scale of shape [3] needs one value or one per channel (2 channels of "
            "axis 0 of input [2, 4])"},
        QuantizeErrorCase{
            "ZeroPointOfAnotherLength",
            R"(tensor<int8, [2, 4]> q = quantize(input = x, scale = s, zero_point = z, axis = int32(-1), output_dtype = string("int8"))[name = string("q")];)",
            {1, 2, 3, 4},
            {0, 1, 2},
            "op 'q' (quantize, line 5): zero_point of shape [3] needs one value or one per channel (4 "
            "channels of axis 1 of input [2, 4])"},
        QuantizeErrorCase{
            "ZeroPointPerChannelWithOneScale",
            R"(tensor<int8, [2, 4]> q = quantize(input = x, scale = fp32(0.5), zero_point = z, axis = int32(0), output_dtype = string("int8"))[name = string("q")];)",
            {1},
            {0, 1},
            "op 'q' (quantize, line 5): scale of shape [] needs one value per channel (2 channels of axis 0 "
            "of input [2, 4]) as zero_point has one per channel"},
        QuantizeErrorCase{
            "DequantizeScaleOfAnotherLength",
            R"(tensor<int32, [2, 4]> i = cast(x = x, dtype = string("int32"))[name = string("i")];
        tensor<fp32, [2, 4]> q = dequantize(input = i, scale = s, axis = int32(1))[name = string("q")];)",
            {1, 2},
            {0},
            "op 'q' (dequantize, line 6): scale of shape [2] needs one value or one per channel (4 channels "
            "of axis 1 of input [2, 4])"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::coreml::mil
