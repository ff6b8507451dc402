/*
 * Runs the panel in a real GTK window next to another focused window and checks its place, focus,
 * refreshes and restart. The refresh timer hangs on a manual loop while GTK's events are pumped
 * separately, so levels scroll only when the test advances that loop.
 */
#include "voxtil/desktop/GtkOverlayPanel.h"

#include <gtest/gtest.h>

#include "platform/appkit/OverlayWindow.h"
#include "testing/desktop/TestWindow.h"

namespace voxtil {
namespace {

using namespace std::chrono_literals;
using testing::desktop::pumpUntil;

TEST(GtkOverlayPanelDesktopTest, FloatsAtTheBottomCentreWithoutTakingTheFocus) {
    ASSERT_TRUE(testing::desktop::initGtk());
    testing::desktop::TestWindow front;
    ASSERT_TRUE(front.waitForFocus());

    platform::dispatch::ManualMainLoop loop;
    GtkOverlayPanel overlay(loop);
    float level = 0.5f;
    overlay.setLevelSource([&] { return level; });
    overlay.show(OverlayPanel::Mode::listening);
    overlay.show(OverlayPanel::Mode::listening);
    EXPECT_EQ(loop.pendingTimerCount(), 1u) << "showing twice keeps one refresh timer";

    ASSERT_NE(overlay.surface(), nullptr);
    GtkWidget* window = static_cast<platform::appkit::OverlayWindow*>(overlay.surface())->widget();
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(window); }));
    int x = 0, y = 0;
    ASSERT_TRUE(pumpUntil([&] {
        gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
        // The middle of a screen 1280 wide less half the 58-point capsule: 640 - 29 = 611.
        return x == 1280 / 2 - 29;
    })) << x;
    // The 28-point margin and the 20-point capsule height come off a 1024-high screen, giving 976.
    EXPECT_EQ(y, 1024 - 28 - 20);
    EXPECT_FALSE(gtk_window_get_accept_focus(GTK_WINDOW(window)));

    // Four refreshes scroll four levels in.
    loop.advance(GtkOverlayPanel::refreshInterval * 4);
    // New levels enter at index 8, so four pushes fill 5 to 8 and index 4 is still flat.
    EXPECT_DOUBLE_EQ(overlay.meter().levels()[8], 1.0);
    EXPECT_DOUBLE_EQ(overlay.meter().levels()[5], 1.0);
    EXPECT_DOUBLE_EQ(overlay.meter().levels()[4], 0.0);

    overlay.show(OverlayPanel::Mode::working);
    // Six refresh intervals fit into 200 ms, so a level accepted in this mode would have reached
    // index 4.
    loop.advance(200ms);
    EXPECT_DOUBLE_EQ(overlay.meter().levels()[4], 0.0) << "working ignores new levels";

    testing::desktop::drainMainContext();
    EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(front.window()))) << "the frontmost window keeps the focus";

    overlay.hide();
    EXPECT_FALSE(overlay.isRefreshing());
    EXPECT_FALSE(overlay.isVisible());
    overlay.hide();
    overlay.show(OverlayPanel::Mode::listening);
    for (double v : overlay.meter().levels()) EXPECT_EQ(v, 0) << "a new showing starts flat";
    overlay.hide();
}

}  // namespace
}  // namespace voxtil
