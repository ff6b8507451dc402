#include <gtest/gtest.h>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;

TEST(QuantizeOpsTest, QuantizeRoundsAndSaturatesAndDequantizeInverts) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const std::vector<float> x = {-1.0f, 0.26f, 0.5f, 100.0f, 0.1f, -0.1f, 0.3f, -100.0f};
    auto out = runner.run(R"(
        tensor<int8, [2, 4]> q = quantize(input = x, scale = fp32(0.25), zero_point = int8(2), output_dtype = string("int8"))[name = string("q")];
        tensor<fp32, [2, 4]> d = dequantize(input = q, scale = fp32(0.25), zero_point = int8(2))[name = string("d")];
        tensor<uint8, [2, 4]> p = quantize(input = x, scale = s, zero_point = z, axis = int32(0), output_dtype = string("uint8"))[name = string("p")];)",
                          {"q", "d", "p"},
                          {{"x", ::testing::makeArray({2, 4}, x)},
                           {"s", ::testing::makeArray({2}, {0.5f, 0.1f})},
                           {"z", ::testing::makeIntArray({2}, {10, 128})}});
    EXPECT_EQ(ProgramRunner::values(*out, "q"), (std::vector<float>{-2, 3, 4, 127, 2, 2, 3, -128}));
    EXPECT_EQ(ProgramRunner::values(*out, "d"),
              (std::vector<float>{-1, 0.25f, 0.5f, 31.25f, 0, 0, 0.25f, -32.5f}));
    EXPECT_EQ(ProgramRunner::values(*out, "p"), (std::vector<float>{8, 11, 11, 210, 129, 127, 131, 0}));
}

}  // namespace
}  // namespace platform::coreml::mil
