#include "platform/appkit/WaylandLayerOverlay.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <wayland-client.h>

#include "platform/events/WaylandKeyboard.h"
#include "platform/events/WaylandSession.h"
#include "testing/desktop/HeadlessSway.h"
#include "testing/desktop/MainContext.h"
#include "testing/desktop/Subprocess.h"
#include "testing/desktop/WaylandTestWindow.h"

namespace platform::appkit {
namespace {

using testing::desktop::pumpUntil;

class WaylandLayerOverlayTest : public testing::desktop::HeadlessSwayTest {};

// Shown over a focused window the overlay is drawn by the compositor, takes none of the keyboard,
// keeps being drawn at the meter's pace (the compositor gives its buffers back), and shows again
// after it was hidden, as for each dictation.
TEST_F(WaylandLayerOverlayTest, IsDrawnAboveTheFocusedWindowWithoutTakingTheKeyboard) {
    auto session = platform::events::WaylandSession::connect(sway_->display());
    ASSERT_TRUE(session);
    // The seat needs a keyboard for windows to take the keyboard focus.
    auto keyboard = platform::events::WaylandKeyboard::create(session);
    ASSERT_TRUE(keyboard);
    testing::desktop::WaylandTestWindow notes(sway_->display());
    ASSERT_TRUE(notes.usable());
    ASSERT_TRUE(pumpUntil([&] { return notes.focused(); }, std::chrono::seconds(10)));
    int draws = 0;
    int shown = 0;
    auto overlay = WaylandLayerOverlay::create(
        session, 58, 20,
        [&](cairo_t*, int width, int height) {
            ++draws;
            EXPECT_EQ(width, 58);
            EXPECT_EQ(height, 20);
        },
        [&] { ++shown; });
    ASSERT_TRUE(overlay);
    for (int showing = 1; showing <= 2; ++showing) {
        overlay->showAtBottomCentre(28);
        EXPECT_TRUE(overlay->isVisible());
        ASSERT_TRUE(pumpUntil([&] { return overlay->onScreen(); })) << "showing " << showing;
        EXPECT_EQ(shown, showing);
        // More redraws than it has buffers: each is drawn once the compositor has given one back.
        for (int redraw = 0; redraw < 6; ++redraw) {
            const int before = draws;
            overlay->setNeedsDisplay();
            ASSERT_TRUE(pumpUntil([&] { return draws > before; })) << "redraw " << redraw;
        }
        testing::desktop::drainMainContext();
        EXPECT_TRUE(notes.focused()) << "the overlay took the keyboard";
        overlay->hide();
        EXPECT_FALSE(overlay->isVisible());
        EXPECT_FALSE(overlay->onScreen());
    }
}

// On a HiDPI output the overlay is drawn at the output's scale, in the same points, so it is sharp
// and as large as elsewhere.
TEST_F(WaylandLayerOverlayTest, IsDrawnAtTheScaleOfItsOutput) {
    const auto scaleOutputs = [](const char* scale) {
        return testing::desktop::runPumping({"swaymsg", "-s", sway_->ipcSocket(), "output", "*", "scale", scale});
    };
    ASSERT_TRUE(scaleOutputs("2"));
    auto session = platform::events::WaylandSession::connect(sway_->display());
    ASSERT_TRUE(session);
    double lastScale = 0;
    int lastWidth = 0;
    auto overlay = WaylandLayerOverlay::create(session, 58, 20, [&](cairo_t* cr, int width, int) {
        cairo_matrix_t matrix;
        cairo_get_matrix(cr, &matrix);
        lastScale = matrix.xx;
        lastWidth = width;
    });
    ASSERT_TRUE(overlay);
    overlay->showAtBottomCentre(28);
    const bool scaled = pumpUntil([&] { return lastScale == 2.0; }, std::chrono::seconds(10));
    overlay->hide();
    scaleOutputs("1");
    EXPECT_TRUE(scaled) << "drawn at " << lastScale;
    EXPECT_EQ(lastWidth, 58);
}

// An output announcing a density no screen has gets the overlay at the largest density it draws at,
// still in the same points, not in buffers grown with the announced scale.
TEST_F(WaylandLayerOverlayTest, AnOutputScaleBeyondAnyScreenIsDrawnAtTheLargestScale) {
    const auto scaleOutputs = [](const char* scale) {
        return testing::desktop::runPumping(
            {"swaymsg", "-s", sway_->ipcSocket(), "output", "*", "scale", scale});
    };
    ASSERT_TRUE(scaleOutputs("100"));
    auto session = platform::events::WaylandSession::connect(sway_->display());
    ASSERT_TRUE(session);
    double lastScale = 0;
    int lastWidth = 0;
    auto overlay = WaylandLayerOverlay::create(session, 58, 20, [&](cairo_t* cr, int width, int) {
        cairo_matrix_t matrix;
        cairo_get_matrix(cr, &matrix);
        lastScale = matrix.xx;
        lastWidth = width;
    });
    ASSERT_TRUE(overlay);
    overlay->showAtBottomCentre(28);
    const bool scaled = pumpUntil([&] { return lastScale > 1.0; }, std::chrono::seconds(10));
    const bool lost = session->lost();
    overlay->hide();
    scaleOutputs("1");
    EXPECT_TRUE(scaled) << "never drawn at the output's density";
    EXPECT_EQ(lastScale, 8.0);
    EXPECT_EQ(lastWidth, 58);
    EXPECT_FALSE(lost);
}

// Buffers past what a shared-memory pool can address (its size is 32-bit) are not asked for: the
// compositor would end the whole connection over them, and the keyboard and clipboard with it.
TEST_F(WaylandLayerOverlayTest, AnOverlayTooLargeForASharedMemoryPoolIsNotMade) {
    auto session = platform::events::WaylandSession::connect(sway_->display());
    ASSERT_TRUE(session);
    EXPECT_EQ(WaylandLayerOverlay::create(session, 30000, 20000, [](cairo_t*, int, int) {}), nullptr);
    EXPECT_GE(wl_display_roundtrip(session->display()), 0);
    EXPECT_EQ(wl_display_get_error(session->display()), 0);
}

}  // namespace
}  // namespace platform::appkit
