/*
 * Runs short programs holding resize, crop and fill_like statements through ProgramRunner and
 * compares what comes back with hand-worked numbers or a plain reference computation. Each test
 * gives the program text, the names of the wanted outputs and an array for x, then reads an output
 * by name as a flat row-major list. The expected values pin down where each sampling mode places
 * its output samples on the input axis. Two of the tests end with a program that must fail, and
 * look for parts of the message it fails with.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::makeArray;
using ::testing::ProgramRunner;

// One axis of two samples [0, 10] resized to four (or one) in each sampling mode.
TEST(ResizeOpsTest, SamplingModesPlaceTheOutputSamples) {
    ::testing::TemporaryDirectory tmp;
    // tmp is declared before runner, so it is destroyed after it and the directory outlives the
    // runner that was given its path.
    ProgramRunner runner(tmp.path());
    struct Case {
        const char* op;  // the statement's right-hand side after "y = "
        // Length of the output's last axis, spliced into the declared type of y. It has to agree
        // with the shape or scale written in op and with the length of expected.
        int size;
        std::vector<float> expected;
    };
    // With input positions 0 and 1 holding 0 and 10, each expected value is ten times the sampled
    // position. DEFAULT samples i * 2 / 4, giving 0, 0.5, 1 and 1.5 held to 1. ALIGN_CORNERS
    // samples i * 1 / 3, so both ends meet. UNALIGN_CORNERS samples (i + 0.5) / 2 - 0.5, which is
    // -0.25, 0.25, 0.75, 1.25 before clamping. OFFSET_CORNERS gives 0.125, 0.375, 0.625, 0.875.
    // For a single output sample, STRICT_ALIGN_CORNERS takes the middle and ALIGN_CORNERS the
    // first element.
    const Case cases[] = {
        {"resize(x = x, shape = [1, 1, 4], resized_dims = uint32(1), sampling_mode = string(\"DEFAULT\"))",
         4,
         {0, 5, 10, 10}},
        {"resize(x = x, shape = [4], sampling_mode = string(\"ALIGN_CORNERS\"))",
         4,
         {0, 10.0f / 3, 20.0f / 3, 10}},
        {"resize(x = x, shape = [1], sampling_mode = string(\"STRICT_ALIGN_CORNERS\"))", 1, {5}},
        {"resize(x = x, shape = [1], sampling_mode = string(\"ALIGN_CORNERS\"))", 1, {0}},
        {"resize(x = x, shape = [4], sampling_mode = string(\"UNALIGN_CORNERS\"))", 4, {0, 2.5f, 7.5f, 10}},
        {"resize(x = x, shape = [4], sampling_mode = string(\"OFFSET_CORNERS\"))",
         4,
         {1.25f, 3.75f, 6.25f, 8.75f}},
        {"resize(x = x, shape = [4], interpolation_mode = string(\"NEAREST_NEIGHBOR\"))", 4, {0, 0, 10, 10}},
        // Without align_corners, half-pixel centres unless they are turned off: then output i samples
        // i / scale.
        {"upsample_bilinear(x = x, scale_factor_width = fp32(2))", 4, {0, 10.0f / 3, 20.0f / 3, 10}},
        {"upsample_bilinear(x = x, scale_factor_width = fp32(2), align_corners = false)",
         4,
         {0, 2.5f, 7.5f, 10}},
        {"upsample_bilinear(x = x, scale_factor_width = fp32(2), align_corners = false, half_pixel_centers = "
         "true)",
         4,
         {0, 2.5f, 7.5f, 10}},
        {"upsample_bilinear(x = x, scale_factor_width = fp32(2), align_corners = false, half_pixel_centers = "
         "false)",
         4,
         {0, 5, 10, 10}},
    };
    // The trace adds the op text to a failure, since the cases share the same assertions.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        auto out = runner.run("        tensor<fp32, [1, 1, " + std::to_string(c.size) + "]> y = " + c.op +
                                  "[name = string(\"y\")];",
                              {"y"}, {{"x", makeArray({1, 1, 2}, {0, 10})}});
        const auto y = ProgramRunner::values(*out, "y");
        // Stops the test on a length mismatch, because the loop below indexes expected by
        // positions of y.
        ASSERT_EQ(y.size(), c.expected.size());
        for (std::size_t k = 0; k < y.size(); ++k) EXPECT_NEAR(y[k], c.expected[k], 1e-5) << k;
    }
    // This statement leaves align_corners out. The first upsample_bilinear case above does too and
    // expects 10/3 steps, so the default is true, and asking for half-pixel centres as well is a
    // conflict that must be reported.
    const std::string message = ::testing::errorMessage([&] {
        runner.run(
            R"(tensor<fp32, [1, 1, 4]> y = upsample_bilinear(x = x, scale_factor_width = fp32(2), half_pixel_centers = true)[name = string("y")];)",
            {"y"}, {{"x", makeArray({1, 1, 2}, {0, 10})}});
    });
    // The message has to name the op as well as the conflict.
    EXPECT_NE(message.find("upsample_bilinear"), std::string::npos) << message;
    EXPECT_NE(message.find("align_corners and half_pixel_centers cannot both be true"), std::string::npos)
        << message;
}

// Bilinear resizing of the last two axes against a direct two-dimensional interpolation, in single
// and half precision, for each op that does it.
TEST(ResizeOpsTest, BilinearResizingMatchesADirectInterpolation) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // Height grows from 3 to 7 while width shrinks from 5 to 4, so one run covers both directions.
    // The 7 and 4 are repeated as literals in the op texts and the declared type below and must
    // change together with oh and ow.
    const std::int64_t h = 3, w = 5, oh = 7, ow = 4;
    struct Case {
        std::string op;
        // alignCorners picks the coordinate formula of the reference; half picks the element type
        // of x and y and the tolerance.
        bool alignCorners, half;
    };
    const Case cases[] = {
        {"resize_bilinear(x = x, target_size_height = int32(7), target_size_width = int32(4), sampling_mode "
         "= string(\"ALIGN_CORNERS\"))",
         true, false},
        {"resize(x = x, shape = [2, 2, 7, 4], resized_dims = uint32(2), sampling_mode = "
         "string(\"ALIGN_CORNERS\"))",
         true, true},
        {"resize_bilinear(x = x, target_size_height = int32(7), target_size_width = int32(4))", false, false},
    };
    // One x serves the cases of both element types and is also what the reference interpolation
    // reads.
    const auto x = ::testing::toHalf(::testing::randomValues(static_cast<std::size_t>(2 * 2 * h * w), 3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        const char* element = c.half ? "fp16" : "fp32";
        auto out = runner.run(
            std::string("        tensor<") + element + ", [2, 2, 7, 4]> y = " + c.op +
                "[name = string(\"y\")];",
            {"y"},
            {{"x", makeArray({2, 2, h, w}, x,
                             c.half ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32)}});
        const auto y = ProgramRunner::values(*out, "y");
        // Maps output index i to a position on an input axis of length in. Aligned, the ends meet:
        // row 6 of 7 samples 6 * 2 / 6 = 2, the last of 3 rows. This form divides by size - 1 and
        // so needs at least two output samples. Otherwise the step is in / size, held to the last
        // element: row 6 gives 6 * 3 / 7 = 2.57, clamped to 2.
        auto coordinate = [&](std::int64_t i, std::int64_t in, std::int64_t size) {
            const double v =
                c.alignCorners
                    ? static_cast<double>(i) * static_cast<double>(in - 1) / static_cast<double>(size - 1)
                    : std::min(static_cast<double>(in - 1),
                               static_cast<double>(i) * static_cast<double>(in) / static_cast<double>(size));
            return v;
        };
        // The two leading axes of 2 are walked as four consecutive planes.
        for (std::int64_t p = 0; p < 4; ++p) {
            for (std::int64_t i = 0; i < oh; ++i) {
                for (std::int64_t j = 0; j < ow; ++j) {
                    const double sy = coordinate(i, h, oh), sx = coordinate(j, w, ow);
                    // The floor is the neighbour before the sample and the fraction is the weight
                    // of the one after it. Unaligned column 3 samples 3 * 5 / 4 = 3.75, so it
                    // blends columns 3 and 4 with weights 0.25 and 0.75.
                    const auto y0 = static_cast<std::int64_t>(std::floor(sy)),
                               x0 = static_cast<std::int64_t>(std::floor(sx));
                    // A sample on the last row or column has no neighbour after it. The index is
                    // held inside the plane, and the weight there is 0, so the repeated element
                    // changes nothing.
                    const std::int64_t y1 = std::min(y0 + 1, h - 1), x1 = std::min(x0 + 1, w - 1);
                    const double ty = sy - static_cast<double>(y0), tx = sx - static_cast<double>(x0);
                    auto at = [&](std::int64_t r, std::int64_t q) {
                        return static_cast<double>(x[static_cast<std::size_t>((p * h + r) * w + q)]);
                    };
                    const double expected = (1 - ty) * ((1 - tx) * at(y0, x0) + tx * at(y0, x1)) +
                                            ty * ((1 - tx) * at(y1, x0) + tx * at(y1, x1));
                    // Half precision keeps far fewer bits, so its results are allowed a wider
                    // error.
                    const double tolerance = c.half ? 2e-3 : 1e-5;
                    EXPECT_NEAR(y[static_cast<std::size_t>((p * oh + i) * ow + j)], expected, tolerance)
                        << p << " " << i << " " << j;
                }
            }
        }
    }
}

// Checks four ops on one input in a single program, then a crop that asks for too much.
TEST(ResizeOpsTest, UpsampleNearestCropAndFillLike) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    std::vector<float> x(2 * 3 * 4);
    // Each element holds its own flat index, so an expected value can be read as plane * 12 + row
    // * 4 + column.
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = static_cast<float>(k);
    auto out = runner.run(R"(
        tensor<fp32, [2, 1, 2]> c = crop(x = x, crop_height = [1, 1], crop_width = [2, 0])[name = string("c")];
        tensor<fp32, [2, 6, 2]> n = resize_nearest_neighbor(x = x, target_size_height = int32(6), target_size_width = int32(2))[name = string("n")];
        tensor<fp32, [2, 3, 8]> u = upsample_bilinear(x = x, scale_factor_height = fp32(1.0), scale_factor_width = fp32(2.0), align_corners = false)[name = string("u")];
        tensor<int32, [2, 3, 4]> f = fill_like(ref_tensor = x, value = int32(7))[name = string("f")];)",
                          {"c", "n", "u", "f"}, {{"x", makeArray({2, 3, 4}, x)}});
    // Cropping one row from each side leaves row 1, and two columns from the left leaves columns 2
    // and 3: 1 * 4 + 2 = 6 and 7 in the first plane, 12 more in the second.
    EXPECT_EQ(ProgramRunner::values(*out, "c"), (std::vector<float>{6, 7, 18, 19}));
    // Rows repeat twice; columns take every other source column.
    const auto n = ProgramRunner::values(*out, "n");
    // For example, output row 5, column 1 of plane 0 reads source row 5 / 2 = 2, column 2, which
    // holds 10.
    for (std::int64_t p = 0; p < 2; ++p)
        for (std::int64_t i = 0; i < 6; ++i)
            for (std::int64_t j = 0; j < 2; ++j)
                EXPECT_EQ(n[static_cast<std::size_t>((p * 6 + i) * 2 + j)],
                          x[static_cast<std::size_t>((p * 3 + i / 2) * 4 + j * 2)]);
    // Half-pixel centres at scale 2: output column j samples (j + 0.5) / 2 - 0.5, clamped.
    const auto u = ProgramRunner::values(*out, "u");
    // Only the first row of the first plane is compared. Column 0 falls at -0.25 and is clamped to
    // 0, column 1 at 0.25, and column 7 at 3.25 is clamped to 3.
    for (std::int64_t j = 0; j < 8; ++j) {
        const double s = std::clamp((static_cast<double>(j) + 0.5) / 2 - 0.5, 0.0, 3.0);
        const double expected = s;  // row 0 of plane 0 holds 0, 1, 2, 3
        EXPECT_NEAR(u[static_cast<std::size_t>(j)], expected, 1e-6) << j;
    }
    // The int32 result is read back as floats, one 7 for each of the 2 * 3 * 4 elements of x.
    EXPECT_EQ(ProgramRunner::values(*out, "f"), std::vector<float>(24, 7));
    // Two rows off each side makes four, but x has three.
    const std::string message = ::testing::errorMessage([&] {
        runner.run(
            R"(tensor<fp32, [2, 0, 4]> c = crop(x = x, crop_height = [2, 2], crop_width = [0, 0])[name = string("c")];)",
            {"c"}, {{"x", makeArray({2, 3, 4}, x)}});
    });
    EXPECT_NE(message.find("crop removes more than [2, 3, 4] holds"), std::string::npos) << message;
}

}  // namespace
}  // namespace platform::coreml::mil
