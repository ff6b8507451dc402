/*
 * Pins l2Normalize and logSumExp on small inputs with hand-worked answers, on inputs longer than a
 * handful of values, and on empty, zero, infinite and NaN edges. Edge results are compared
 * exactly, while results that gather rounding get a tolerance.
 */
#include "aurelon/diarizer/offline/utils/VDSPOperations.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

TEST(VDSPOperationsTest, L2NormalizeScalesToUnitLength) {
    // The norm is 5, so the scale is 0.2.
    EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>{3, 4}), (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
    EXPECT_TRUE(VDSPOperations::l2Normalize(std::vector<float>{}).empty());
    EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>{-2, 0, 0, 0}),
              (std::vector<float>{-1, 0, 0, 0}));

    // A norm below the 1e-12 floor is divided by the floor instead: tiny vectors stay tiny.
    const auto tiny = VDSPOperations::l2Normalize(std::vector<float>{1e-20f, 0});
    // The norm is about 1e-20, so the floor wins: 1e-20 / 1e-12 = 1e-8.
    EXPECT_NEAR(tiny[0], 1e-8f, 1e-14f);

    std::vector<float> long256(256);
    for (std::size_t i = 0; i < long256.size(); ++i) long256[i] = std::sin(static_cast<float>(i)) + 0.25f;
    const auto unit = VDSPOperations::l2Normalize(long256);
    ASSERT_EQ(unit.size(), 256u);
    // Summing in double keeps the check's own rounding well below the tolerance.
    double sum = 0;
    for (const float v : unit) sum += double(v) * v;
    EXPECT_NEAR(sum, 1.0, 1e-6);
    // Squares hide a flipped sign, so one value known to be positive is checked as well.
    EXPECT_GT(unit[1], 0.0f);
}

TEST(VDSPOperationsTest, LogSumExpStaysFiniteForLargeValues) {
    const float ln2 = std::log(2.0f);
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{0, 0}), ln2);
    // exp(1000) overflows a float: only the shift by the largest value keeps this finite.
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{1000, 1000}), 1000.0f + ln2);
    EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{}), -std::numeric_limits<float>::infinity());
    // exp(-1005) underflows to 0, leaving 5 + ln(1).
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{-1000, 5}), 5.0f);
    EXPECT_NEAR(VDSPOperations::logSumExp(std::vector<float>{std::log(0.25f), std::log(0.75f)}), 0.0f, 1e-6f);

    // More values than one stack block: every block counts once.
    std::vector<float> many(200, std::log(0.5f));
    // The 200 values fill blocks of 64, 64, 64 and 8, and 200 * 0.5 = 100.
    EXPECT_NEAR(VDSPOperations::logSumExp(many), std::log(100.0f), 1e-5f);
    // Index 150 lies in the third block, so the shift must use the largest value of the whole
    // input, not of the first block.
    many[150] = 10.0f;
    EXPECT_NEAR(VDSPOperations::logSumExp(many), 10.0f + std::log1p(199.0f * 0.5f * std::exp(-10.0f)), 1e-5f);

    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{-inf, -inf}), -inf);
    EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{-3, inf}), inf);
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{-inf, 2}), 2.0f);
    // No comparison with NaN is true, so a NaN in front stays the largest value and reaches the
    // result.
    EXPECT_TRUE(std::isnan(VDSPOperations::logSumExp(std::vector<float>{std::nanf(""), 1})));
}

}  // namespace
}  // namespace aurelon
