#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch/MainLoop.h"
#include "voxtil/desktop/AppDelegate.h"
#include "voxtil/dictation/DictationController.h"

namespace platform::appkit {
class StatusItem;
}

namespace voxtil {

// The desktop pieces of the application on a Linux (X11) session with GTK: the clipboard inserter
// with XTest paste, the PortAudio microphone, the overlay, the XInput2 key tap, the AT-SPI field
// reader, the active-window workspace and the permissions (always granted). GTK must be initialised.
void fillDesktopServices(DictationController::Services& services, platform::dispatch::MainLoop& loop);

// The menu-bar shell's desktop: the status item, the dialogs, opening files, the login item.
// `activate` receives the chosen menu items (the delegate's perform); `quit` ends the main loop.
AppDelegate::Desktop gtkDesktop(platform::appkit::StatusItem& statusItem,
                                std::function<void(const platform::appkit::MenuItem&)> activate,
                                std::function<void()> quit);

// Where the status icons are written for the status item to find.
std::filesystem::path statusIconDirectory();
// Where `cmake --install` puts the executable (which may not be there).
std::filesystem::path installedExecutable();

}  // namespace voxtil
