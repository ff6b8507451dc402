#include "voxtil/MenuBarApp.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/appkit/StatusItem.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/servicemanagement/LoginItem.h"
#include "voxtil/cleanup/PolishKey.h"
#include "voxtil/dashboard/DashboardWindow.h"
#include "voxtil/desktop/AppDelegate.h"
#include "voxtil/desktop/DesktopServices.h"
#include "voxtil/desktop/RoutedHotkeyTap.h"
#include "voxtil/desktop/StatusIcons.h"
#include "voxtil/dictation/WorkQueue.h"

namespace voxtil {
namespace {

// Why GTK could not start: no display named at all, or one that could not be opened.
void sayWhyThereIsNoDisplay() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool named = (x11 && *x11) || (wayland && *wayland);
    if (!named) {
        std::fprintf(stderr,
                     "voxtil: no graphical display to run on (DISPLAY is not set); the diagnostic options "
                     "run without one (see --help)\n");
    } else {
        std::fprintf(stderr, "voxtil: could not open the display %s\n", x11 && *x11 ? x11 : wayland);
    }
}

// A line for the system log and standard error (where a session's journal keeps it).
void say(const std::string& line) {
    platform::foundation::SystemLog::write(platform::foundation::SystemLog::Level::info, "Voxtil", "App", line);
    std::fprintf(stderr, "voxtil: %s\n", line.c_str());
}

gboolean quitOnSignal(gpointer data) {
    static_cast<platform::dispatch::GLibMainLoop*>(data)->quit();
    return G_SOURCE_CONTINUE;
}

}  // namespace

DashboardServices MenuBarApp::dashboardServices(std::function<void()> writeDefaultProvider,
                                                const DesktopRouting* routing) {
    DashboardServices services;
    services.saveKey = [](const std::string& key) { return PolishKey::save(key); };
    services.deleteKey = [] { PolishKey::remove(); };
    services.loginItemEnabled = [] {
        return platform::servicemanagement::LoginItem::mainApp(installedExecutable()).status() ==
               platform::servicemanagement::LoginItem::Status::enabled;
    };
    services.setLoginItem = [](bool enabled) {
        auto item = platform::servicemanagement::LoginItem::mainApp(installedExecutable());
        return enabled ? item.registerItem() : item.unregisterItem();
    };
    services.writeDefaultProvider = std::move(writeDefaultProvider);
    services.holdKeysOnKeyboard = holdKeyList(routing);
    return services;
}

int MenuBarApp::run(const ServiceFactory& fillApplicationServices,
                    std::function<void(AppDelegate&, std::function<void()>)> afterLaunch) {
    // The application's own windows go through X11 where there is a display (Xwayland, in a Wayland
    // session): the overlay is a popup, which a Wayland toolkit can only place beside a window of
    // its own and which a compositor like sway would hand the keyboard focus, so the paste would
    // land in it. The text itself reaches Wayland windows through the compositor (DesktopServices).
    // Without Xwayland the overlay is a layer surface of the compositor's instead, or not shown.
    gdk_set_allowed_backends("x11,*");
    if (!gtk_init_check(nullptr, nullptr)) {
        sayWhyThereIsNoDisplay();
        return 1;
    }
    platform::dispatch::GLibMainLoop loop;
    // SIGTERM (the session ending, a service manager, kill) and SIGINT (Control+C where it was
    // started) end the application the way its Quit item does: the loop returns and the shutdown
    // below runs, closing the microphone.
    const guint onTerm = g_unix_signal_add(SIGTERM, quitOnSignal, &loop);
    const guint onInterrupt = g_unix_signal_add(SIGINT, quitOnSignal, &loop);
    ThreadWorkQueue work;
    DictationController::Services services{loop, platform::dispatch::SystemClock::shared(),
                                           Settings::shared(), work};
    const auto routing = fillDesktopServices(services, loop);
    for (const auto& line : routeLines(routing->routes)) say(line);
    for (const auto& line : routeAdvice(routing->routes)) say(line);
    if (fillApplicationServices) fillApplicationServices(services);
    auto writeDefaultPolishConfig = services.writeDefaultPolishConfig;
    auto audio = services.audio;
    auto controller = std::make_shared<DictationController>(std::move(services));
    // "--toggle" and "--press" start a dictation only when the controller takes the press; the
    // commands ask it rather than counting what they sent.
    if (routing->commands) routing->commands->follow(controller);

    StatusIcons::install(statusIconDirectory());
    platform::appkit::StatusItem statusItem("voxtil", statusIconDirectory(),
                                            StatusIcons::fileName("mic.slash"));
    std::unique_ptr<AppDelegate> delegate;
    auto quit = [&loop] { loop.quit(); };
    auto desktop = gtkDesktop(
        statusItem,
        [&delegate](const platform::appkit::MenuItem& item) {
            if (delegate) delegate->perform(item);
        },
        quit, routing.get());
    desktop.writeDefaultPolishConfig = writeDefaultPolishConfig;
    desktop.saveKey = [](const std::string& key) { return PolishKey::save(key); };
    desktop.deleteKey = [] { PolishKey::remove(); };

    // Without a status area (stock GNOME has none) the window stands in for the menu: it carries the
    // status line, the model and settings, and a Quit button.
    const bool standIn = !platform::appkit::StatusItem::hostAvailable();
    auto dashboardHooks = dashboardServices(writeDefaultPolishConfig, routing.get());
    if (standIn) dashboardHooks.quit = quit;
    DashboardWindow dashboard(dashboardHooks, Settings::shared());
    desktop.showDashboard = [&dashboard, controller](std::optional<std::string> page) {
        std::optional<DashboardModel::Page> shown;
        if (page == "activity") shown = DashboardModel::Page::activity;
        if (page == "settings") shown = DashboardModel::Page::settings;
        dashboard.show(controller, shown);
    };
    desktop.controllerChanged = [&dashboard, controller] { dashboard.refreshIfVisible(controller); };
    delegate = std::make_unique<AppDelegate>(controller, Settings::shared(), loop, std::move(desktop));
    statusItem.onMenuWillOpen([&delegate] {
        if (delegate) delegate->menuNeedsUpdate();
    });
    delegate->applicationDidFinishLaunching();
    if (standIn) {
        const char* said =
            "no status area on this desktop (no StatusNotifier host and no system tray): the Voxtil "
            "window stands in for the menu";
        platform::foundation::SystemLog::write(platform::foundation::SystemLog::Level::info, "Voxtil", "App", said);
        std::fprintf(stderr, "voxtil: %s\n", said);
        dashboard.show(controller, DashboardModel::Page::settings);
    }
    if (afterLaunch) afterLaunch(*delegate, quit);
    loop.run();
    // The same SIGTERM often arrives twice (`timeout` and service managers send it to the process
    // and to its group): a second one during the shutdown below would kill the process halfway
    // through it, so the signals are ignored from here. Removing the last watch of a signal gives
    // it its default action back, and a second SIGTERM between that and the ignoring would end the
    // process there: a watch that does nothing keeps GLib's handler in place meanwhile.
    const auto absorb = [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; };
    g_unix_signal_add(SIGTERM, absorb, nullptr);
    g_unix_signal_add(SIGINT, absorb, nullptr);
    g_source_remove(onTerm);
    g_source_remove(onInterrupt);
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    delegate->applicationWillTerminate();
    if (audio) audio->stop();
    // Background jobs (a model load, a field read) still running would go on using the main loop
    // below and the libraries' static tables, which ending the process tears down under them. A
    // model download was told to stop above (the delegate's shutdown), so it ends at once. Those
    // that end soon are waited for; one that does not is left by ending the process at once,
    // without the teardown it would trip over.
    if (!work.waitIdle(std::chrono::seconds(10))) {
        say("ending while background work (a model load, say) still runs; it starts afresh next time");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace voxtil
