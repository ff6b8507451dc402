#include "voxtil/desktop/GtkOverlayPanel.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "testing/TemporaryDirectory.h"

namespace voxtil {
namespace {

// Renders the meter at twice its size and reads pixels back (premultiplied ARGB).
struct Picture {
    explicit Picture(const OverlayMeter& meter) {
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 116, 40);
        cairo_t* cr = cairo_create(surface);
        cairo_scale(cr, 2, 2);
        GtkOverlayPanel::draw(meter, cr, 58, 20);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
    }
    ~Picture() { cairo_surface_destroy(surface); }
    std::uint32_t at(int x, int y) const {
        const auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
        return reinterpret_cast<const std::uint32_t*>(row)[x];
    }
    int alpha(int x, int y) const { return static_cast<int>(at(x, y) >> 24); }
    int red(int x, int y) const { return static_cast<int>((at(x, y) >> 16) & 0xFF); }
    cairo_surface_t* surface;
};

TEST(GtkOverlayPanelTest, DrawsADarkCapsuleWithLightBars) {
    OverlayMeter meter;
    meter.push(1.0f);  // the newest, rightmost bar is full
    Picture picture(meter);
    // Outside the rounded ends: transparent.
    EXPECT_EQ(picture.alpha(0, 0), 0);
    // Inside the capsule, away from the bars: the near-black surface.
    EXPECT_GT(picture.alpha(10, 20), 240);
    EXPECT_LT(picture.red(10, 20), 40);
    // The full bar at x = 29 + 15 .. 17 points, from y = 4 to 16 points: warm white.
    EXPECT_GT(picture.red(2 * 45, 2 * 6), 200);
    // The flat bar 0 at x = 12 points is only 2 points tall: light at the middle, dark above it.
    EXPECT_GT(picture.red(2 * 12 + 1, 20), 200);
    EXPECT_LT(picture.red(2 * 12 + 1, 2 * 6), 40);
}

TEST(GtkOverlayPanelTest, WorkingBarsAreDimmed) {
    OverlayMeter meter;
    meter.setMode(OverlayPanel::Mode::working);
    Picture picture(meter);
    const int red = picture.red(2 * 12 + 1, 20);
    EXPECT_GT(red, 80);
    EXPECT_LT(red, 150) << "40 % ink over the dark surface";
}

// Where any surface of ours would take the keyboard focus nothing is shown: the panel takes its
// calls as ever, shows nothing and reads no levels.
TEST(GtkOverlayPanelTest, WithoutASurfaceNothingIsShownOrRefreshed) {
    platform::dispatch::ManualMainLoop loop;
    GtkOverlayPanel overlay(loop, nullptr);
    int reads = 0;
    overlay.setLevelSource([&] {
        ++reads;
        return 0.5f;
    });
    overlay.show(OverlayPanel::Mode::listening);
    EXPECT_FALSE(overlay.isVisible());
    EXPECT_FALSE(overlay.isRefreshing());
    EXPECT_EQ(loop.pendingTimerCount(), 0u);
    overlay.show(OverlayPanel::Mode::working);
    overlay.hide();
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(overlay.surface(), nullptr);
}

}  // namespace
}  // namespace voxtil
