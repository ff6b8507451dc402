#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/MainLoop.h"
#include "voxtil/desktop/AppDelegate.h"
#include "voxtil/desktop/DesktopSession.h"
#include "voxtil/dictation/DictationController.h"

namespace platform::appkit {
class StatusItem;
}
namespace platform::events {
class DesktopPortal;
class PortalRemoteDesktop;
enum class PortalState;
class WaylandSession;
}

namespace voxtil {

class DictationCommandServer;
class HoldCommands;

// The routes the desktop pieces took at start-up, and the command interface that feeds the hold
// key from desktop shortcuts; lives as long as the controller.
struct DesktopRouting {
    DesktopRoutes routes;
    std::shared_ptr<HoldCommands> commands;
    std::unique_ptr<DictationCommandServer> server;
    // The connection to the Wayland compositor the clipboard and the keys go through, when they do.
    std::shared_ptr<platform::events::WaylandSession> wayland;
    // The desktop portal and its remote-desktop session (the paste keys, the clipboard), when a
    // route goes through them.
    std::shared_ptr<platform::events::DesktopPortal> portal;
    std::shared_ptr<platform::events::PortalRemoteDesktop> remoteDesktop;
    // How each portal route came out once the desktop answered, by route ("Paste"), as the menu
    // shows it under the start-up lines.
    std::shared_ptr<std::map<std::string, std::string>> portalOutcomes =
        std::make_shared<std::map<std::string, std::string>>();

    DesktopRouting();
    ~DesktopRouting();
};

// The desktop pieces of the application on a Linux session with GTK: the clipboard inserter with
// XTest paste (in a Wayland session the data-control clipboard and the virtual keyboard, where the
// compositor offers them), the PortAudio microphone, the overlay, the hold key (the XInput2 key tap where an X
// display answers, and always the commands on the session bus), the AT-SPI field reader, the
// active-window workspace and the permissions (always granted). The routes follow the session the
// environment names; one that is not there is reported, never fatal. GTK must be initialised.
std::unique_ptr<DesktopRouting> fillDesktopServices(DictationController::Services& services,
                                                    platform::dispatch::MainLoop& loop);

// The menu-bar shell's desktop: the status item, the dialogs, opening files, the login item.
// `activate` receives the chosen menu items (the delegate's perform); `quit` ends the main loop.
// `routing` (kept alive by the caller) gives the menu its route lines.
AppDelegate::Desktop gtkDesktop(platform::appkit::StatusItem& statusItem,
                                std::function<void(const platform::appkit::MenuItem&)> activate,
                                std::function<void()> quit, const DesktopRouting* routing = nullptr);

// What the log and the menu say of a portal route (`route`: "Hold key", "Paste") once the desktop
// has answered: granted, or unavailable with the reason. Nothing while it waits.
std::optional<std::string> portalOutcomeLine(const std::string& route, platform::events::PortalState state,
                                             const std::string& reason);

// The hold keys the menu and the dashboard offer, for the route the key is watched through (the X
// keyboard map's without `routing`).
std::function<std::vector<HoldKey>()> holdKeyList(const DesktopRouting* routing);

// Where the status icons are written for the status item to find.
std::filesystem::path statusIconDirectory();
// Where `cmake --install` puts the executable (which may not be there).
std::filesystem::path installedExecutable();

}  // namespace voxtil
