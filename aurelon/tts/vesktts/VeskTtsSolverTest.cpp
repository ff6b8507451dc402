/*
 * Checks the solver's arithmetic against values worked out by hand and, for the update, against
 * the plain Euler formula on random data. Both overloads of the update get the same inputs, so
 * they are held to one reference.
 */
#include "aurelon/tts/vesktts/VeskTtsSolver.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "aurelon/tts/vesktts/VeskTtsError.h"

namespace aurelon {
namespace {

TEST(VeskTtsSolverTest, TheScheduleIsShiftedTowardsTheStart) {
    // With shift 0.5, u = 0.5 gives 0.25 ÷ 0.75 = 1/3 and u = 0.75 gives 0.375 ÷ 0.625 = 0.6.
    const std::vector<double> expected{0.0, 1.0 / 7.0, 1.0 / 3.0, 0.6, 1.0};
    const auto times = VeskTtsSolver::timeSteps(4, 0.5);
    ASSERT_EQ(times.size(), expected.size());
    for (std::size_t j = 0; j < times.size(); ++j) EXPECT_NEAR(times[j], expected[j], 1e-15) << j;
    // A shift of 1 makes the denominator 1, which leaves the even spacing j ÷ numSteps.
    const auto plain = VeskTtsSolver::timeSteps(4, 1.0);
    EXPECT_DOUBLE_EQ(plain[1], 0.25);
}

TEST(VeskTtsSolverTest, TokensShareTheFramesAndTheRestGoesToThePadSlot) {
    EXPECT_EQ(VeskTtsSolver::tokensIndex(3, 10), (std::vector<std::int32_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3}));
    EXPECT_EQ(VeskTtsSolver::tokensIndex(2, 2), (std::vector<std::int32_t>{0, 1}));
    try {
        // 10 ÷ 12 is 0 whole frames per token, so no layout exists.
        VeskTtsSolver::tokensIndex(12, 10);
        FAIL();
    } catch (const VeskTtsError& error) {
        EXPECT_EQ(error.kind(), VeskTtsError::Kind::degenerateDuration);
        EXPECT_EQ(error.featuresLength(), 10);
        EXPECT_EQ(error.tokensCount(), 12);
    }
    // 200 ÷ 40 = 5 frames per token, times 30 is 150; at speed 2 that halves to 75.
    EXPECT_EQ(VeskTtsSolver::featuresLength(200, 40, 30, 1.0), 350);
    EXPECT_EQ(VeskTtsSolver::featuresLength(200, 40, 30, 2.0), 275);
    EXPECT_EQ(VeskTtsSolver::featuresLength(100, 30, 1, 1.0), 104);  // 3.33… rounds up
    // More frames than an integer holds saturate instead of wrapping below zero.
    for (const double speed : {1e-17, 1e-30, 1e-300})
        EXPECT_EQ(VeskTtsSolver::featuresLength(200, 40, 30, speed), std::numeric_limits<std::int64_t>::max())
            << speed;
}

TEST(VeskTtsSolverTest, TheAnchoredUpdateIsAnEulerStep) {
    // The fixed seed gives every run the same data.
    std::mt19937 generator(3);
    std::normal_distribution<double> normal;
    std::vector<double> x(64), v(64);
    for (auto& value : x) value = normal(generator);
    for (auto& value : v) value = normal(generator);
    const auto times = VeskTtsSolver::timeSteps(4, 0.5);
    // x is not advanced between steps, so each pair of times is checked on its own.
    for (std::size_t k = 0; k + 1 < times.size(); ++k) {
        const bool last = k + 2 == times.size();
        const auto next = VeskTtsSolver::anchorEulerUpdate(x, v, times[k], times[k + 1], last);
        std::vector<float> single(x.begin(), x.end());
        const std::vector<float> velocity(v.begin(), v.end());
        VeskTtsSolver::anchorEulerUpdate(single, velocity, static_cast<float>(times[k]),
                                         static_cast<float>(times[k + 1]), last);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double euler = x[i] + ((last ? 1.0 : times[k + 1]) - times[k]) * v[i];
            EXPECT_NEAR(next[i], euler, 1e-12) << k << " " << i;
            // Single precision rounds far more coarsely, hence the wider tolerance.
            EXPECT_NEAR(single[i], euler, 1e-5) << k << " " << i;
        }
    }
}

}  // namespace
}  // namespace aurelon
