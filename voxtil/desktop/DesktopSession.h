#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtil {

// The kind of graphical session the application runs in, as its environment names it.
enum class SessionType { x11, wayland, none };

// How the hold key is seen: XInput2 raw events from the X server, the keyboards' evdev devices
// (Wayland, where the user may read them), XInput2 from Xwayland
// (which sees keys only while an X11 window has the focus), a shortcut bound through the desktop's
// GlobalShortcuts portal (its activation and deactivation are press and release), or no key at
// all, only the commands (`voxtil --press`, `--release`, `--toggle`) a desktop shortcut sends.
enum class HoldKeyRoute { xinput2, evdev, xwaylandXInput2, portalGlobalShortcuts, commandsOnly };

// How the paste keystroke reaches the focused window: XTest on the X server (on Wayland through
// Xwayland, reaching X11 windows only), the compositor's virtual-keyboard protocol (Wayland, every
// window), the keyboard of a session of the desktop's RemoteDesktop portal (every window, once the
// user consents), a uinput keyboard of our own (Wayland compositors without virtual keyboards or
// the portal, where the user may write /dev/uinput; every window), or no route at all.
enum class PasteRoute { xtest, xwaylandXTest, waylandVirtualKeyboard, uinput, portalRemoteDesktop, none };

// Where the text is offered for the paste: the toolkit's clipboard (the X11 selections), or the
// compositor's data-control protocol (Wayland), which needs no window of ours to have the focus, or
// the desktop portal's clipboard on a remote-desktop session.
enum class ClipboardRoute { toolkit, waylandDataControl, portalClipboard };

// What shows the overlay while listening: a window of the toolkit's (an X11 display's, where it
// never takes the focus), a layer surface of the Wayland compositor's (wlroots, KDE) that asks for no
// keyboard, or nothing where the toolkit draws on a Wayland compositor without a layer shell (GNOME
// without Xwayland), whose toplevel would take the focus the paste needs.
enum class OverlayRoute { toolkitWindow, waylandLayerShell, none };

// What the Wayland compositor offers the paste.
struct WaylandOffers {
    bool dataControl = false;
    bool virtualKeyboard = false;
    // Not the compositor's: whether a uinput keyboard could be made (asked only without a virtual
    // keyboard).
    bool uinput = false;
};

// What the desktop portal offers (asked only in a Wayland session).
struct PortalOffers {
    bool globalShortcuts = false;
    bool remoteDesktop = false;
    // The clipboard portal, usable on a remote-desktop session only.
    bool clipboard = false;
};

// The routes chosen at start-up and what the session offers.
struct DesktopRoutes {
    SessionType session = SessionType::none;
    HoldKeyRoute holdKey = HoldKeyRoute::commandsOnly;
    PasteRoute paste = PasteRoute::none;
    ClipboardRoute clipboard = ClipboardRoute::toolkit;
    // The command interface on the session bus answers (false: no session bus, or another instance
    // holds the name); `commandProblem` says why not.
    bool commands = false;
    std::string commandProblem;
    // Why the evdev keyboards could not be read, with the fix (empty when they could, or were not
    // tried).
    std::string evdevProblem;
    // Why no uinput keyboard could be made, with the fix (empty when it could, or was not tried).
    std::string uinputProblem;
    // The paste goes through the RemoteDesktop portal, and a uinput keyboard of ours stands in while
    // the desktop has not granted it (waiting for the user, refused, ended).
    bool uinputFallback = false;
    OverlayRoute overlay = OverlayRoute::toolkitWindow;

    bool operator==(const DesktopRoutes&) const = default;
};

// Reads an environment variable; null or empty when unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The session by its environment: a Wayland display named (WAYLAND_DISPLAY), or XDG_SESSION_TYPE
// "wayland", is a Wayland session, even where Xwayland names an X display as well; otherwise an X
// display named (DISPLAY) or XDG_SESSION_TYPE "x11" is an X11 session.
SessionType detectSession(const EnvironmentLookup& environment);

// The routes for a session, given whether the X display could be opened with the extensions the
// key tap and the paste need, whether some evdev keyboard may be read (tried on Wayland only) and
// what the Wayland compositor and the desktop portal offer. Without a data-control clipboard the
// virtual keyboard types the text instead of pasting it. A portal route is taken where the
// portal offers it and no direct route (XInput2 of an X11 session, evdev; the virtual keyboard;
// data-control) is there; the paste keys take the RemoteDesktop portal before uinput, which then
// stands by.
DesktopRoutes chooseRoutes(SessionType session, bool x11Usable, bool evdevReadable = false,
                           WaylandOffers wayland = {}, PortalOffers portal = {});

// What the menu and the log say: one line per route ("Hold key: XInput2 (X11 session)", ...), then
// what the user can do for a better route, when there is something.
std::vector<std::string> routeLines(const DesktopRoutes& routes);
std::vector<std::string> routeAdvice(const DesktopRoutes& routes);

std::string_view displayName(SessionType session);

// Whether the X display named by DISPLAY opens and has what the key tap (XInput) and the paste
// (XTest) need; opens a connection of its own and closes it.
bool x11DisplayUsable();

}  // namespace voxtil
