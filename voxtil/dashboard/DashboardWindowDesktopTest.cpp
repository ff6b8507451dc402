/*
 * Drives the dashboard in a real GTK window: it clicks chips at their place on the screen and
 * checks that the choices arrive in the settings store and the controller. Clicks and closing take
 * effect as events are pumped, so the test waits for a condition after them before it reads a
 * result. The steps build on one another: the page chosen by the first click is the one the
 * reshown window must still have.
 */
#include "voxtil/dashboard/DashboardWindow.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/ui/Window.h"
#include "testing/app/DictationRig.h"
#include "testing/ui/DesktopPointer.h"

namespace voxtil {
namespace {

using namespace platform::ui;

// Before the window is mapped, active and at its full size, the frames and the screen origin that
// clickView() adds up may not be final, and a click could land elsewhere.
bool settled(DashboardWindow& dashboard) {
    Window* w = dashboard.window();
    return w && gtk_widget_get_mapped(w->widget()) && gtk_window_is_active(GTK_WINDOW(w->widget())) &&
           w->scene().size() == DashboardWindow::contentSize;
}

// Clicks the view with the identifier where it is on the screen.
bool clickView(DashboardWindow& dashboard, const std::string& identifier) {
    Window* w = dashboard.window();
    View* v = findView(w->scene().root(), identifier);
    if (!v) return false;
    // Frames count from the content's corner, the pointer from the screen's: a view centred at 100
    // in content that starts at 300 is clicked at 400.
    const Point origin = w->contentOriginOnScreen();
    return testing::ui::clickOnScreen({origin.x + v->frame().midX(), origin.y + v->frame().midY()});
}

TEST(DashboardWindowDesktopTest, ASettingChangedInTheWindowReachesTheSettingsStore) {
    ASSERT_TRUE(Window::initialize());
    testing::app::DictationRig app;
    app.startReady();
    DashboardWindow dashboard({}, app.settings);
    EXPECT_EQ(dashboard.window(), nullptr);

    dashboard.show(app.controller, DashboardModel::Page::activity);
    ASSERT_NE(dashboard.window(), nullptr);
    ASSERT_TRUE(testing::ui::pumpUntil([&] { return settled(dashboard); }));
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dashboard.window()->widget())), std::string("Voxtil"));
    ASSERT_NE(findView(dashboard.window()->scene().root(), "session.empty"), nullptr);

    // The page chip switches pages inside the same window.
    ASSERT_TRUE(clickView(dashboard, "chip.Settings"));
    ASSERT_TRUE(
        testing::ui::pumpUntil([&] { return dashboard.model().page() == DashboardModel::Page::settings; }));

    // Counted before the click, so that the check below sees only what the new hold key adds.
    const std::size_t taps = app.taps.taps.size();
    ASSERT_TRUE(clickView(dashboard, "option.Hold to talk.Fn"));
    ASSERT_TRUE(testing::ui::pumpUntil([&] { return app.defaults.string("holdKey").has_value(); }));
    EXPECT_EQ(app.defaults.string("holdKey"), std::optional<std::string>("fn"));
    EXPECT_EQ(app.settings.holdKey(), HoldKey::fn);
    EXPECT_EQ(app.taps.taps.size(), taps + 1);

    ASSERT_TRUE(clickView(dashboard, "option.Microphone.Always ready"));
    ASSERT_TRUE(testing::ui::pumpUntil([&] { return app.defaults.string("micReadiness").has_value(); }));
    EXPECT_EQ(app.settings.micReadiness(), MicReadiness::always);

    // Closing hides the window; showing it again reuses it on the page shown last.
    Window* first = dashboard.window();
    gtk_window_close(GTK_WINDOW(first->widget()));
    ASSERT_TRUE(testing::ui::pumpUntil([&] { return !dashboard.isVisible(); }));
    // Hidden, the window's model does not follow the controller; the next show catches up.
    platform::foundation::writeFileAtomically(
        app.supportFile("timings.log"), "2025-03-07T09:41:05Z audio_s=1.00 total_ms=80 words=3 app=x\n");
    // The log now has one line, but the hidden window ignores this call and the count stays at 0.
    dashboard.refreshIfVisible(app.controller);
    EXPECT_EQ(dashboard.model().stats().all.dictations, 0);
    dashboard.show(app.controller);
    // show() refreshes within the call, so nothing is pumped before this check.
    EXPECT_EQ(dashboard.model().stats().all.dictations, 1);
    EXPECT_EQ(dashboard.window(), first);
    EXPECT_EQ(dashboard.model().page(), DashboardModel::Page::settings);
    ASSERT_TRUE(testing::ui::pumpUntil([&] { return dashboard.isVisible(); }));
}

}  // namespace
}  // namespace voxtil
