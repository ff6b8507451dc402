/*
 * Checks the meter's arithmetic without a window: level to bar value, scrolling, the two modes and
 * the capsule outline.
 */
#include "voxtil/desktop/OverlayMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace voxtil {
namespace {

TEST(OverlayMeterTest, LevelsBecomeBarHeights) {
    struct Case {
        float level;
        double value;
        double barHeight;  // in the 58 x 20 view
    };
    const Case cases[] = {
        {0.0f, 0.0, 2.0},
        {0.05f, std::pow(0.7, 0.7), 12 * std::pow(0.7, 0.7)},  // about 0.779 and 9.3 points
        {1.0f / 14, 1.0, 12.0},
        {0.5f, 1.0, 12.0},
        {0.001f, std::pow(0.014, 0.7), 2.0},  // too small a bar is drawn 2 points tall
        {-1.0f, 0.0, 2.0},
        {std::numeric_limits<float>::quiet_NaN(), 0.0, 2.0},
    };
    // A fresh meter for each case gets a single push, so only bar 8 carries the level and bar 0
    // must still have the flat height of 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        // The levels are floats, so 0.05f and 1.0f / 14 are slightly off their decimal values;
        // hence a tolerance and not equality.
        EXPECT_NEAR(OverlayMeter::barValue(c.level), c.value, 1e-6);
        OverlayMeter meter;
        meter.push(c.level);
        const auto bars = meter.bars(OverlayMeter::width, OverlayMeter::height);
        EXPECT_NEAR(bars[8].height, c.barHeight, 1e-5);
        EXPECT_NEAR(bars[8].y, 10 - c.barHeight / 2, 1e-5) << "centred vertically";
        EXPECT_DOUBLE_EQ(bars[0].height, 2.0);
    }
    EXPECT_NEAR(OverlayMeter::barValue(0.05f) * 12, 9.35, 0.01);
}

TEST(OverlayMeterTest, BarsScrollFromRightToLeftAndSpan34Points) {
    OverlayMeter meter;
    // Ten pushes into nine slots: 0.001 drops out, leaving 0.002 at index 0 and 0.010 at index 8.
    for (int i = 1; i <= 10; ++i) meter.push(static_cast<float>(i) / 1000);
    const auto& levels = meter.levels();
    EXPECT_DOUBLE_EQ(levels[8], OverlayMeter::barValue(0.010f)) << "newest on the right";
    EXPECT_DOUBLE_EQ(levels[0], OverlayMeter::barValue(0.002f)) << "the oldest fell off";
    const auto bars = meter.bars(58, 20);
    EXPECT_DOUBLE_EQ(bars[0].x, 29 - 17);
    EXPECT_DOUBLE_EQ(bars[8].x, 29 - 17 + 32);
    EXPECT_DOUBLE_EQ(bars[8].x + bars[8].width - bars[0].x, 34);
    for (const auto& bar : bars) EXPECT_DOUBLE_EQ(bar.width, 2);
    meter.reset();
    for (double v : meter.levels()) EXPECT_EQ(v, 0);
}

TEST(OverlayMeterTest, WorkingFreezesTheBarsFlatAndDimmed) {
    OverlayMeter meter;
    meter.push(0.5f);
    meter.setMode(OverlayPanel::Mode::working);
    // The refused push leaves the stored levels alone. Working mode only draws them flat, which is
    // why the 0.5 pushed earlier is back at full height, 20 - 8 = 12, after the switch to
    // listening.
    EXPECT_FALSE(meter.push(0.5f));
    for (const auto& bar : meter.bars(58, 20)) EXPECT_DOUBLE_EQ(bar.height, 2);
    EXPECT_DOUBLE_EQ(meter.barAlpha(), 0.4);
    meter.setMode(OverlayPanel::Mode::listening);
    EXPECT_DOUBLE_EQ(meter.barAlpha(), 1.0);
    EXPECT_DOUBLE_EQ(meter.bars(58, 20)[8].height, 12) << "the frozen level shows again";
}

TEST(OverlayMeterTest, TheCapsuleIsInsetByHalfAPointWithRoundEnds) {
    double radius = 0;
    const auto r = OverlayMeter::capsule(58, 20, &radius);
    EXPECT_EQ(r, (OverlayMeter::Rect{0.5, 0.5, 57, 19}));
    // Half of the inset height, 19 / 2, not half of the full 20.
    EXPECT_DOUBLE_EQ(radius, 9.5);
}

}  // namespace
}  // namespace voxtil
