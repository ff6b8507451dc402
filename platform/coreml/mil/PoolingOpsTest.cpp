/*
 * Runs small pooling and upsampling programs through ProgramRunner and compares the results with
 * answers the tests work out themselves. The first test recomputes pooling windows with plain
 * loops, the second uses a one-pixel input whose answers follow from arithmetic, and the last
 * compares with written-out pixel lists. Each test builds its program as text, binds the input
 * under the name x and reads results back by output name. The second test also expects one program
 * to be refused with a particular message.
 */
#include <gtest/gtest.h>

#include <limits>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;

TEST(PoolingOpsTest, PoolsMatchTheWindowReference) {
    struct Case {
        const char* op;
        const char* args;
        // These repeat in numbers what args says in program text. The program sees args and the
        // reference loops see these, so a change to one needs the same change to the other.
        std::int64_t kh, kw, sh, sw, ph, pw;  // begin padding; end padding equals it here
        bool excludePad;
        bool max;
    };
    const Case cases[] = {
        {"max_pool",
         "kernel_sizes = tensor<int32, [2]>([2, 2]), strides = tensor<int32, [2]>([2, 2]), pad_type = "
         "string(\"valid\")",
         2, 2, 2, 2, 0, 0, false, true},
        {"max_pool",
         "kernel_sizes = tensor<int32, [2]>([3, 3]), strides = tensor<int32, [2]>([1, 1]), pad_type = "
         "string(\"custom\"), pad = tensor<int32, [4]>([1, 1, 1, 1])",
         3, 3, 1, 1, 1, 1, false, true},
        {"avg_pool",
         "kernel_sizes = tensor<int32, [2]>([3, 3]), strides = tensor<int32, [2]>([2, 1]), pad_type = "
         "string(\"custom\"), pad = tensor<int32, [4]>([1, 1, 1, 1]), exclude_padding_from_average = "
         "bool(true)",
         3, 3, 2, 1, 1, 1, true, false},
        {"avg_pool",
         "kernel_sizes = tensor<int32, [2]>([3, 3]), strides = tensor<int32, [2]>([2, 1]), pad_type = "
         "string(\"custom\"), pad = tensor<int32, [4]>([1, 1, 1, 1]), exclude_padding_from_average = "
         "bool(false)",
         3, 3, 2, 1, 1, 1, false, false},
    };
    // Height and width differ, so a result with its axes swapped fails the shape check.
    const std::int64_t h = 5, w = 6;
    const auto x = ::testing::randomValues(2 * h * w, 9);
    ::testing::TemporaryDirectory tmp;
    // tmp is declared first and is therefore destroyed after the runner that was given its path.
    ProgramRunner runner(tmp.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto out = runner.run(std::string("        tensor<fp32, [?]> y = ") + c.op + "(x = x, " + c.args +
                                  ")[name = string(\"y\")];",
                              {"y"}, {{"x", ::testing::makeArray({1, 2, h, w}, x)}});
        // The division drops a window that does not fit completely: kernel 2, stride 2 on 5 rows
        // gives (5 - 2) / 2 + 1 = 2 and leaves the last row unread. Kernel 3, strides 2 and 1,
        // padding 1 gives 3 x 6.
        const std::int64_t oh = (h + 2 * c.ph - c.kh) / c.sh + 1, ow = (w + 2 * c.pw - c.kw) / c.sw + 1;
        EXPECT_EQ(ProgramRunner::shape(*out, "y"), (std::vector<std::int64_t>{1, 2, oh, ow}));
        const auto y = ProgramRunner::values(*out, "y");
        for (std::int64_t ch = 0; ch < 2; ++ch) {
            for (std::int64_t i = 0; i < oh; ++i) {
                for (std::int64_t j = 0; j < ow; ++j) {
                    // Minus infinity loses to any finite value, so a window holding nothing but
                    // negative numbers still yields its true maximum; zero is the neutral start
                    // for a sum.
                    float acc = c.max ? -std::numeric_limits<float>::infinity() : 0.0f;
                    int counted = 0;
                    for (std::int64_t a = 0; a < c.kh; ++a) {
                        for (std::int64_t b = 0; b < c.kw; ++b) {
                            const std::int64_t r = i * c.sh + a - c.ph, q = j * c.sw + b - c.pw;
                            // Padded positions add neither a value nor a count. With padding 1,
                            // the first window starts at row -1.
                            if (r < 0 || r >= h || q < 0 || q >= w) continue;
                            const float v = x[static_cast<std::size_t>((ch * h + r) * w + q)];
                            acc = c.max ? std::max(acc, v) : acc + v;
                            ++counted;
                        }
                    }
                    // Padding adds nothing to the sum, so the two averages differ in the divisor
                    // alone. The top left 3 x 3 window covers 4 real pixels: it divides by 4 when
                    // padding is excluded and by 9 otherwise.
                    if (!c.max) acc /= static_cast<float>(c.excludePad ? counted : c.kh * c.kw);
                    EXPECT_NEAR(y[static_cast<std::size_t>((ch * oh + i) * ow + j)], acc, 1e-6)
                        << ch << "," << i << "," << j;
                }
            }
        }
    }
}

// A kernel of 2^31 x 2^31 padded to fit one pixel once walked 2^62 window positions (a load that
// never ended): the windows visit only real input.
TEST(PoolingOpsTest, HugeKernelsCostWhatTheInputCosts) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // The padding stands before the pixel on both axes: 2147483646 + 1 equals the kernel size, so
    // exactly one window fits and the real pixel is its last position.
    const std::string huge =
        "kernel_sizes = tensor<int32, [2]>([2147483647, 2147483647]), strides = tensor<int32, [2]>([1, 1]), "
        "pad_type = string(\"custom\"), pad = tensor<int32, [4]>([2147483646, 0, 2147483646, 0])";
    const struct {
        std::string op;
        float expected;
    } cases[] = {
        {"max_pool(x = x, " + huge + ")", 3.0f},
        {"avg_pool(x = x, " + huge + ", exclude_padding_from_average = bool(true))", 3.0f},
        {"avg_pool(x = x, " + huge + ", exclude_padding_from_average = bool(false))",
         static_cast<float>(3.0 / (2147483647.0 * 2147483647.0))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        auto out = runner.run("        tensor<fp32, [?]> y = " + c.op + "[name = string(\"y\")];", {"y"},
                              {{"x", ::testing::makeArray({1, 1, 1, 1}, {3.0f})}});
        EXPECT_EQ(ProgramRunner::shape(*out, "y"), (std::vector<std::int64_t>{1, 1, 1, 1}));
        // The comparison is relative to the value's size, which matters for the third case: its
        // result is about 6.5e-19, and a fixed tolerance such as 1e-6 would accept zero there.
        EXPECT_FLOAT_EQ(ProgramRunner::values(*out, "y")[0], c.expected);
    }
    // Negative padding would shrink the input under the windows' feet.
    try {
        runner.run(
            "        tensor<fp32, [?]> y = avg_pool(x = x, kernel_sizes = tensor<int32, [2]>([1, 1]), "
            "pad_type = string(\"custom\"), pad = tensor<int32, [4]>([0, -1, 0, 0]))[name = string(\"y\")];",
            {"y"}, {{"x", ::testing::makeArray({1, 1, 2, 2}, {1, 2, 3, 4})}});
        // Reached only when the run returns instead of throwing.
        ADD_FAILURE() << "ran";
    } catch (const std::exception& error) {
        // The text is checked so that an unrelated exception, such as one about the program's
        // syntax, does not pass for the expected refusal.
        EXPECT_NE(std::string(error.what()).find("pad values must be non-negative"), std::string::npos)
            << error.what();
    }
}

TEST(PoolingOpsTest, NearestUpsamplingRepeatsPixels) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    auto out = runner.run(R"(
        tensor<fp32, [1, 1, 4, 6]> y = upsample_nearest_neighbor(x = x, scale_factor_height = fp32(2), scale_factor_width = fp32(3))[name = string("y")];
        tensor<fp32, [1, 1, 3, 3]> h = upsample_nearest_neighbor(x = x, scale_factor_height = fp32(1.5), scale_factor_width = fp32(1.5))[name = string("h")];)",
                          {"y", "h"}, {{"x", ::testing::makeArray({1, 1, 2, 2}, {1, 2, 3, 4})}});
    EXPECT_EQ(ProgramRunner::values(*out, "y"),
              (std::vector<float>{1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 3, 3, 3, 4, 4, 4}));
    // A factor of 1.5 turns 2 pixels into 3, and output index i reads source index floor(i / 1.5):
    // 0, 0, 1. The first pixel of each axis is therefore repeated and the second is not.
    EXPECT_EQ(ProgramRunner::values(*out, "h"), (std::vector<float>{1, 1, 2, 1, 1, 2, 3, 3, 4}));
}

}  // namespace
}  // namespace platform::coreml::mil
