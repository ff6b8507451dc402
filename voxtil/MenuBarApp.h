#pragma once

#include <functional>

#include "voxtil/dashboard/DashboardServices.h"
#include "voxtil/dictation/DictationController.h"

namespace voxtil {

struct DesktopRouting;

// The menu-bar mode of the executable on a GTK desktop: initialises GTK, builds the desktop pieces,
// the controller and the shell, runs the main loop until "Quit Voxtil", then shuts down in order.
class MenuBarApp {
public:
    // Fills in what the desktop does not provide: the transcriber, the cloud polish client, the
    // clean-up model store and cleaner, the polisher factory, the provider-defaults writer.
    using ServiceFactory = std::function<void(DictationController::Services& services)>;

    // Returns the process exit status: 0 after a normal quit, 1 without a display.
    // `afterLaunch` runs once the shell has started (tests use it to look and to quit).
    static int run(const ServiceFactory& fillApplicationServices,
                   std::function<void(class AppDelegate&, std::function<void()> quit)> afterLaunch = {});

    // The dashboard's hooks on this desktop: the keyring's API key, the autostart login item, the
    // provider-defaults writer and the hold keys the route `routing` took can see (the X keyboard
    // map's without it).
    static DashboardServices dashboardServices(std::function<void()> writeDefaultProvider,
                                               const DesktopRouting* routing = nullptr);

private:
    MenuBarApp() = delete;
};

}  // namespace voxtil
