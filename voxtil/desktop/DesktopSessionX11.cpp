/*
 * Probes the X server for the XInputExtension and XTEST extensions over a short-lived connection
 * that no other code shares.
 */
#include <X11/Xlib.h>

#include <cstdlib>

#include "voxtil/desktop/DesktopSession.h"

namespace voxtil {

bool x11DisplayUsable() {
    const char* name = std::getenv("DISPLAY");
    // An unset or empty DISPLAY answers false before any connection is tried.
    if (name == nullptr || *name == '\0') return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    int opcode = 0, event = 0, error = 0;
    const bool usable = XQueryExtension(display, "XInputExtension", &opcode, &event, &error) &&
                        XQueryExtension(display, "XTEST", &opcode, &event, &error);
    XCloseDisplay(display);
    return usable;
}

}  // namespace voxtil
