/*
 * Turns the session's environment and a set of probe results into the routes for the hold key, the
 * paste and the clipboard, then puts those routes into words. Nothing here opens a device or a
 * connection: detectSession reads through the lookup it is given, and chooseRoutes works on flags
 * the caller has already gathered. The caller then records in the same DesktopRoutes what happened
 * when the routes were set up, such as problems, the overlay and a paste route that fell back.
 * routeLines and routeAdvice therefore belong after that set-up, since they report the struct
 * exactly as they find it.
 */
#include "voxtil/desktop/DesktopSession.h"

#include <string_view>

namespace voxtil {
namespace {

// A variable set to the empty string counts as unset, so an empty WAYLAND_DISPLAY does not make a
// Wayland session.
bool named(const EnvironmentLookup& environment, const char* name) {
    const char* value = environment(name);
    return value != nullptr && *value != '\0';
}

// The null test has to come first: building a string_view from a null pointer is undefined.
bool equals(const EnvironmentLookup& environment, const char* name, std::string_view expected) {
    const char* value = environment(name);
    return value != nullptr && std::string_view(value) == expected;
}

}  // namespace

// Wayland is tested first because a Wayland session running Xwayland usually sets DISPLAY too.
// With WAYLAND_DISPLAY=wayland-0 and DISPLAY=:0 the answer is wayland; the other order would call
// it X11.
SessionType detectSession(const EnvironmentLookup& environment) {
    if (named(environment, "WAYLAND_DISPLAY") || equals(environment, "XDG_SESSION_TYPE", "wayland")) {
        return SessionType::wayland;
    }
    if (named(environment, "DISPLAY") || equals(environment, "XDG_SESSION_TYPE", "x11")) return SessionType::x11;
    return SessionType::none;
}

// Works by overwriting: the X11 routes go in first, and better ones replace them further down, so
// the order of the steps is the order of preference. For example, on Wayland with a usable X
// display, unreadable evdev devices, no virtual keyboard, and a portal offering remote desktop and
// global shortcuts, the hold key goes from xwaylandXInput2 to portalGlobalShortcuts and the paste
// from xwaylandXTest to portalRemoteDesktop.
DesktopRoutes chooseRoutes(SessionType session, bool x11Usable, bool evdevReadable, WaylandOffers offers,
                           PortalOffers portal) {
    DesktopRoutes routes;
    routes.session = session;
    const bool wayland = session == SessionType::wayland;
    // Depends on the display answering, not on the session type: a session of type none with a
    // usable display still gets the plain X11 routes.
    if (x11Usable) {
        routes.holdKey = wayland ? HoldKeyRoute::xwaylandXInput2 : HoldKeyRoute::xinput2;
        routes.paste = wayland ? PasteRoute::xwaylandXTest : PasteRoute::xtest;
    }
    // The X server sees every key of an X11 session; elsewhere the keyboards themselves do.
    if (routes.holdKey != HoldKeyRoute::xinput2 && evdevReadable) routes.holdKey = HoldKeyRoute::evdev;
    if (session == SessionType::wayland) {
        // The desktop's own keyboard, once the user consents, before a device of ours: it needs no
        // write access to /dev/uinput and types every character. uinput stays ready for a portal
        // that is missing or refuses.
        if (offers.virtualKeyboard) {
            routes.paste = PasteRoute::waylandVirtualKeyboard;
        } else if (portal.remoteDesktop) {
            routes.paste = PasteRoute::portalRemoteDesktop;
            // Set in this branch alone, so the flag implies the portal paste route; the paste code
            // and the wording in routeLines both rely on the two going together.
            routes.uinputFallback = offers.uinput;
        } else if (offers.uinput) {
            routes.paste = PasteRoute::uinput;
        }
        if (offers.dataControl) {
            routes.clipboard = ClipboardRoute::waylandDataControl;
        } else if (portal.remoteDesktop && portal.clipboard) {
            // Needs both offers because the portal's clipboard is reached through the
            // remote-desktop session.
            routes.clipboard = ClipboardRoute::portalClipboard;
        }
        // Xwayland's XInput2 sees X11 windows only; the desktop's shortcut works in every window.
        const bool everyKey = routes.holdKey == HoldKeyRoute::evdev;
        // Readable evdev devices keep precedence; the portal's shortcut replaces only Xwayland's
        // XInput2 or the absence of a key route.
        if (!everyKey && portal.globalShortcuts) routes.holdKey = HoldKeyRoute::portalGlobalShortcuts;
    }
    return routes;
}

std::string_view displayName(SessionType session) {
    switch (session) {
        case SessionType::x11:
            return "X11";
        case SessionType::wayland:
            return "Wayland";
        case SessionType::none:
            return "no graphical session";
    }
    // Reached only for a value that no case names; without it such a value would run off the end
    // of the function.
    return "no graphical session";
}

std::vector<std::string> routeLines(const DesktopRoutes& routes) {
    std::vector<std::string> lines;
    switch (routes.holdKey) {
        case HoldKeyRoute::xinput2:
            lines.emplace_back("Hold key: XInput2 (X11 session)");
            break;
        case HoldKeyRoute::evdev:
            lines.emplace_back("Hold key: the keyboards' evdev devices (/dev/input)");
            break;
        case HoldKeyRoute::xwaylandXInput2:
            lines.emplace_back("Hold key: XInput2 through Xwayland (only while an X11 window has the focus)");
            break;
        case HoldKeyRoute::portalGlobalShortcuts:
            lines.emplace_back("Hold key: a shortcut of the desktop's (GlobalShortcuts portal; the desktop asks once "
                               "which key)");
            break;
        case HoldKeyRoute::commandsOnly:
            lines.emplace_back("Hold key: none, only the voxtil --press/--release/--toggle commands");
            break;
    }
    switch (routes.paste) {
        case PasteRoute::xtest:
            lines.emplace_back("Paste: XTest (X11 session)");
            break;
        case PasteRoute::xwaylandXTest:
            lines.emplace_back("Paste: XTest through Xwayland (reaches X11 windows only)");
            break;
        case PasteRoute::waylandVirtualKeyboard:
            // Mirrors the choice made when pasting: the virtual keyboard sends a paste keystroke
            // only if the text is offered through data control, and otherwise types it.
            lines.emplace_back(routes.clipboard == ClipboardRoute::waylandDataControl
                                   ? "Paste: the compositor's virtual keyboard (Wayland, every window)"
                                   : "Paste: typed through the compositor's virtual keyboard (Wayland, no "
                                     "clipboard the paste could read)");
            break;
        case PasteRoute::uinput:
            lines.emplace_back("Paste: a keyboard of its own through /dev/uinput (Wayland, every window)");
            break;
        case PasteRoute::portalRemoteDesktop:
            lines.emplace_back(
                routes.uinputFallback
                    ? "Paste: the desktop's remote-desktop keyboard (RemoteDesktop portal, every "
                      "window; the desktop asks once; a keyboard of its own through /dev/uinput "
                      "until then or if it refuses)"
                    : "Paste: the desktop's remote-desktop keyboard (RemoteDesktop portal, every "
                      "window; the desktop asks once)");
            break;
        case PasteRoute::none:
            lines.emplace_back("Paste: unavailable (no X display with XTest)");
            break;
    }
    // Any other clipboard route, such as the toolkit's, adds no line.
    if (routes.clipboard == ClipboardRoute::waylandDataControl) {
        lines.emplace_back("Clipboard: the compositor's data-control protocol (Wayland)");
    } else if (routes.clipboard == ClipboardRoute::portalClipboard) {
        lines.emplace_back("Clipboard: the desktop portal's clipboard (on the remote-desktop session)");
    }
    lines.emplace_back(routes.commands ? "Commands: voxtil --press, --release, --toggle answer"
                                       : "Commands: unavailable (" + routes.commandProblem + ")");
    switch (routes.overlay) {
        case OverlayRoute::toolkitWindow:
            break;
        case OverlayRoute::waylandLayerShell:
            lines.emplace_back("Overlay: a layer surface of the compositor's (Wayland; it never takes the keyboard)");
            break;
        case OverlayRoute::none:
            lines.emplace_back(
                "Overlay: not shown (this Wayland compositor has no layer shell, and a window of Voxtil's "
                "would take the keyboard focus the paste needs)");
            break;
    }
    return lines;
}

// Adds advice only where a route falls short, so a setup that reaches every window and whose
// commands answer yields an empty list.
std::vector<std::string> routeAdvice(const DesktopRoutes& routes) {
    std::vector<std::string> advice;
    const bool everyKey = routes.holdKey == HoldKeyRoute::xinput2 || routes.holdKey == HoldKeyRoute::evdev ||
                          routes.holdKey == HoldKeyRoute::portalGlobalShortcuts;
    // evdevProblem can be filled even though another route already sees every key, for instance
    // the portal's shortcut; the first test keeps it quiet then.
    if (!everyKey && !routes.evdevProblem.empty()) {
        advice.push_back("To hold the key in every window: " + routes.evdevProblem);
    }
    if (!everyKey && routes.commands) {
        advice.emplace_back(
            "Bind voxtil --press and voxtil --release (or voxtil --toggle) to a keyboard shortcut of "
            "your desktop to dictate in every window (see the README)");
    }
    const bool everyWindow = routes.paste == PasteRoute::waylandVirtualKeyboard || routes.paste == PasteRoute::uinput ||
                             routes.paste == PasteRoute::portalRemoteDesktop;
    // The specific obstacle comes before the general advice below, which appears whether or not a
    // uinput problem was recorded.
    if (routes.session == SessionType::wayland && !everyWindow && !routes.uinputProblem.empty()) {
        advice.push_back("To paste into every window: " + routes.uinputProblem);
    }
    if (routes.session == SessionType::wayland && !everyWindow) {
        advice.emplace_back(
            "This Wayland compositor offers no virtual keyboard, so the text is pasted into X11 windows "
            "only; use one that does (sway and the other wlroots compositors, KDE Plasma) or log in to an "
            "X11 session (\"GNOME on Xorg\", \"Plasma (X11)\") to dictate into every window");
    }
    // Limited to the case where neither a key route nor the commands can start a dictation; with a
    // working key route, the "Commands: unavailable" line from routeLines is enough.
    if (!routes.commands && !routes.commandProblem.empty() && routes.holdKey == HoldKeyRoute::commandsOnly) {
        advice.emplace_back("Start Voxtil inside a desktop session with a D-Bus session bus");
    }
    return advice;
}

}  // namespace voxtil
