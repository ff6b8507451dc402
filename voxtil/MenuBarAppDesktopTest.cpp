/*
 * Runs the whole application twice inside the test process, with faked speech and clean-up
 * services, and checks what a user would see on the desktop. Each test first points the data,
 * config and cache folders and the defaults file into a temporary directory. `MenuBarApp::run`
 * blocks until the application ends. Its first callback swaps in the fakes, and its second gets
 * the delegate and a quit function and plants a GLib source that acts once the loop turns. Results
 * travel through locals of the test, so they are checked after the run returns.
 */
#include "voxtil/MenuBarApp.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>

#include "platform/appkit/StatusItem.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/UserDefaults.h"
#include "testing/TemporaryDirectory.h"
#include "testing/app/FakeCleanup.h"
#include "testing/app/FakeSpeechBackend.h"
#include "testing/desktop/TestWindow.h"
#include "voxtil/desktop/AppDelegate.h"

namespace voxtil {
namespace {

using platform::foundation::Directories;

// Searches this process's own top-level windows for a visible one titled "Voxtil". It asks GTK for
// the widget's visible flag, so a window that was created but is still hidden does not count.
bool dashboardOnScreen() {
    GList* windows = gtk_window_list_toplevels();
    bool found = false;
    for (GList* it = windows; it != nullptr; it = it->next) {
        GtkWindow* window = GTK_WINDOW(it->data);
        // GTK gives null for a window without a title, and a std::string must not be built from
        // null.
        const char* title = gtk_window_get_title(window);
        if (title != nullptr && std::string(title) == "Voxtil" && gtk_widget_get_visible(GTK_WIDGET(window)))
            found = true;
    }
    // The list belongs to the caller but the windows in it do not, so only the list nodes are
    // freed.
    g_list_free(windows);
    return found;
}

// The whole menu-bar application on the test desktop, with the speech and clean-up pieces faked:
// it starts, becomes ready (the icon turns to the plain microphone), shows its menu and quits.
TEST(MenuBarAppDesktopTest, StartsBecomesReadyOpensTheDashboardAndQuits) {
    // Declared before the overrides, so it is destroyed after them and the folders exist for as
    // long as anything points into them.
    testing::TemporaryDirectory home;
    platform::foundation::ScopedDirectoryOverride data(Directories::Kind::dataHome, home / "data");
    platform::foundation::ScopedDirectoryOverride config(Directories::Kind::configHome, home / "config");
    platform::foundation::ScopedDirectoryOverride cache(Directories::Kind::cacheHome, home / "cache");
    platform::foundation::UserDefaults::setStandardFile(home / "config" / "defaults.json");

    testing::app::FakeTextPolisherFactory polishers;
    int defaultsWritten = 0;
    std::string icon;
    platform::appkit::Menu menu;
    // A GLib callback is a plain function pointer with one data pointer, so its lambda can capture
    // nothing. Everything the timer needs, and the places where it leaves its results, are reached
    // through this struct.
    struct Watch {
        AppDelegate* delegate;
        std::function<void()> quit;
        std::string* icon;
        platform::appkit::Menu* menu;
        bool* dashboardShown;
        int ticks = 0;
        bool askedForDashboard = false;
    };
    bool dashboardShown = false;
    // The delegate and the quit function stay empty until the second callback fills them in. The
    // timer is added after that, so it never sees them unset.
    Watch watch{nullptr, {}, &icon, &menu, &dashboardShown};

    const int status = MenuBarApp::run(
        [&](DictationController::Services& services) {
            services.transcriber =
                std::make_shared<Transcriber>(std::make_shared<testing::app::FakeSpeechBackend>());
            services.polish = std::make_shared<testing::app::FakePolishClient>();
            services.cleanupStore = std::make_shared<testing::app::FakeCleanupModelStore>();
            services.cleaner = std::make_shared<testing::app::FakeLocalCleaner>();
            services.makePolisher = polishers.factory();
            // The writer is only counted here and creates no file; the count is checked after the
            // run.
            services.writeDefaultPolishConfig = [&] { ++defaultsWritten; };
        },
        [&](AppDelegate& delegate, std::function<void()> quit) {
            watch.delegate = &delegate;
            watch.quit = std::move(quit);
            // Looks every 10 ms whether the application is ready; gives up after 30 s.
            g_timeout_add(
                10,
                [](gpointer data) -> gboolean {
                    auto* w = static_cast<Watch*>(data);
                    // One counter covers both waits, first for the icon and then for the window.
                    // Tick 3001 ends the loop with `dashboardShown` still false, so the test fails
                    // at its expectations instead of hanging.
                    if (++w->ticks > 3000) {
                        w->quit();
                        return G_SOURCE_REMOVE;
                    }
                    // First phase: wait for the icon. The name is copied on each tick, so after a
                    // time-out the failed expectation prints the last icon seen.
                    if (!w->askedForDashboard) {
                        *w->icon = w->delegate->currentIconName();
                        if (*w->icon != "mic") return G_SOURCE_CONTINUE;
                        *w->menu = w->delegate->currentMenu();
                        // The menu's "Dashboard" item opens the dashboard window.
                        w->delegate->perform(platform::appkit::MenuItem::command("Dashboard", menuaction::openDashboard));
                        // Makes sure the command is performed once. The window is looked for from
                        // the next tick on, which gives the loop a turn to show it.
                        w->askedForDashboard = true;
                        return G_SOURCE_CONTINUE;
                    }
                    if (!dashboardOnScreen()) return G_SOURCE_CONTINUE;
                    *w->dashboardShown = true;
                    // The timer is removed together with the quit, because `watch` lives on the
                    // test's stack and must not be reached after the test returns.
                    w->quit();
                    return G_SOURCE_REMOVE;
                },
                &watch);
        });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(icon, "mic") << "permissions granted and the model ready";
    // Fatal, because the next line indexes the first item. The menu is still empty when time ran
    // out before the microphone icon appeared.
    ASSERT_FALSE(menu.empty());
    EXPECT_EQ(menu[0].title, "Ready. Hold Right Alt and speak.");
    EXPECT_TRUE(dashboardShown) << "the Dashboard menu item shows the dashboard window";
    EXPECT_EQ(defaultsWritten, 1);
    EXPECT_TRUE(std::filesystem::exists(home / "cache" / "voxtil" / "icons" / "voxtil-mic.svg"));
    EXPECT_TRUE(std::filesystem::exists(home / "data" / "Voxtil" / "dictionary.txt"));
}

// The test desktop, like stock GNOME, has no status area: the window stands in for the menu as soon
// as the application has started, before anyone asks for it, and SIGTERM ends the application as
// its Quit item does (the loop returns, the shutdown runs, status 0).
TEST(MenuBarAppDesktopTest, WithoutAStatusAreaTheWindowStandsInAndSigtermQuits) {
    // GTK is started here because the status area is asked about before the application runs. Both
    // checks are fatal: on a desktop with a status area the rest would test a different case.
    ASSERT_TRUE(testing::desktop::initGtk());
    ASSERT_FALSE(platform::appkit::StatusItem::hostAvailable()) << "the test desktop has no status area";
    testing::TemporaryDirectory home;
    platform::foundation::ScopedDirectoryOverride data(Directories::Kind::dataHome, home / "data");
    platform::foundation::ScopedDirectoryOverride config(Directories::Kind::configHome, home / "config");
    platform::foundation::ScopedDirectoryOverride cache(Directories::Kind::cacheHome, home / "cache");
    platform::foundation::UserDefaults::setStandardFile(home / "config" / "defaults.json");

    testing::app::FakeTextPolisherFactory polishers;
    bool shownAtLaunch = false;
    const int status = MenuBarApp::run(
        [&](DictationController::Services& services) {
            services.transcriber =
                std::make_shared<Transcriber>(std::make_shared<testing::app::FakeSpeechBackend>());
            services.polish = std::make_shared<testing::app::FakePolishClient>();
            services.cleanupStore = std::make_shared<testing::app::FakeCleanupModelStore>();
            services.cleaner = std::make_shared<testing::app::FakeLocalCleaner>();
            services.makePolisher = polishers.factory();
        },
        [&](AppDelegate&, std::function<void()> quit) {
            // Read directly in the callback, without a timer, so the window must already be
            // visible by the time the application calls it.
            shownAtLaunch = dashboardOnScreen();
            // Nothing else would end the loop on this path, so it quits by hand and lets the
            // expectation below report the missing window.
            if (!shownAtLaunch) {
                quit();
                return;
            }
            // Delivered to this process as a user's kill would.
            g_idle_add(
                [](gpointer) -> gboolean {
                    // Raised from an idle source, so the loop is already turning when the signal
                    // comes. Left to its default action, SIGTERM would kill the whole test
                    // process.
                    raise(SIGTERM);
                    return G_SOURCE_REMOVE;
                },
                nullptr);
        });
    EXPECT_TRUE(shownAtLaunch);
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace voxtil
