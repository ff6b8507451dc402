/*
 * Feeds the route choice plain values instead of a real desktop and checks both the routes and the
 * sentences made from them. Three of the tests walk a table whose rows hold the inputs and the
 * expected outcome; the other calls chooseRoutes directly. What chooseRoutes is not given, such as
 * the bus state, the problem texts and the overlay, is set by hand on its result before routeLines
 * or routeAdvice is called. Most sentences are compared word for word, so rewording one means
 * changing it here too.
 */
#include "voxtil/desktop/DesktopSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace voxtil {
namespace {

// Stands a map in for the process environment. A name missing from the map gives null and a name
// mapped to "" gives an empty string, so the two forms of "not set" can be tested apart. The
// pointer handed out points into the map's own string, which outlives the detectSession call.
SessionType sessionOf(const std::map<std::string, std::string>& variables) {
    return detectSession([&](const char* name) -> const char* {
        auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    });
}

// The rows with two variables settle precedence: DISPLAY ":0" with XDG_SESSION_TYPE "wayland" must
// give wayland, while an empty WAYLAND_DISPLAY beside DISPLAY ":1" must fall through to x11.
TEST(DesktopSessionTest, TheEnvironmentNamesTheSession) {
    struct Case {
        std::map<std::string, std::string> variables;
        SessionType session;
    };
    const Case cases[] = {
        {{}, SessionType::none},
        {{{"DISPLAY", ":0"}}, SessionType::x11},
        {{{"XDG_SESSION_TYPE", "x11"}}, SessionType::x11},
        {{{"XDG_SESSION_TYPE", "tty"}}, SessionType::none},
        // Xwayland names an X display in every Wayland session; the Wayland display wins.
        {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, SessionType::wayland},
        {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}}, SessionType::wayland},
        // An empty variable names nothing.
        {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":1"}}, SessionType::x11},
        {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ""}}, SessionType::none},
    };
    for (const auto& c : cases) {
        // Spells out the row's variables for the failure message, for example "DISPLAY=:0
        // WAYLAND_DISPLAY=wayland-0 ". The first row has no variables, so its message is empty.
        std::string shown;
        for (const auto& [name, value] : c.variables) shown += name + "=" + value + " ";
        EXPECT_EQ(sessionOf(c.variables), c.session) << shown;
    }
}

// The menu says which route runs and, where it is not the full one, what would give a better one.
TEST(DesktopSessionTest, RoutesFollowTheSessionAndSayWhatTheUserCanDo) {
    // The table has no column for readable keyboards or the portal: the loop passes false for the
    // first and leaves the second at its default, so these rows cover the X display and the
    // compositor's offers alone.
    struct Case {
        SessionType session;
        bool x11Usable;
        WaylandOffers offers;
        bool commands;
        HoldKeyRoute holdKey;
        PasteRoute paste;
        std::vector<std::string> lines;
        std::size_t advice;  // how many lines of advice
    };
    // Offers are filled in declaration order: {true, true} is data-control plus virtual keyboard
    // with uinput left false, and {false, false, true} is uinput alone. The advice count follows
    // what is still out of reach: 2 on Wayland when hold key and paste are both limited, 1 once
    // the paste reaches every window, 0 on X11.
    const Case cases[] = {
        {SessionType::x11, true, {}, true, HoldKeyRoute::xinput2, PasteRoute::xtest,
         {"Hold key: XInput2 (X11 session)", "Paste: XTest (X11 session)",
          "Commands: voxtil --press, --release, --toggle answer"},
         0},
        {SessionType::wayland, true, {}, true, HoldKeyRoute::xwaylandXInput2, PasteRoute::xwaylandXTest,
         {"Hold key: XInput2 through Xwayland (only while an X11 window has the focus)",
          "Paste: XTest through Xwayland (reaches X11 windows only)",
          "Commands: voxtil --press, --release, --toggle answer"},
         2},
        {SessionType::wayland, false, {}, false, HoldKeyRoute::commandsOnly, PasteRoute::none,
         {"Hold key: none, only the voxtil --press/--release/--toggle commands",
          "Paste: unavailable (no X display with XTest)", "Commands: unavailable (no session bus: gone)"},
         2},
        // A wlroots compositor: the paste reaches every window; only the hold key needs a shortcut.
        {SessionType::wayland, true, {true, true}, true, HoldKeyRoute::xwaylandXInput2,
         PasteRoute::waylandVirtualKeyboard,
         {"Hold key: XInput2 through Xwayland (only while an X11 window has the focus)",
          "Paste: the compositor's virtual keyboard (Wayland, every window)",
          "Clipboard: the compositor's data-control protocol (Wayland)",
          "Commands: voxtil --press, --release, --toggle answer"},
         1},
        // Keys but no clipboard of the compositor's: the text is typed.
        {SessionType::wayland, false, {false, true}, true, HoldKeyRoute::commandsOnly,
         PasteRoute::waylandVirtualKeyboard,
         {"Hold key: none, only the voxtil --press/--release/--toggle commands",
          "Paste: typed through the compositor's virtual keyboard (Wayland, no clipboard the paste could read)",
          "Commands: voxtil --press, --release, --toggle answer"},
         1},
        // No virtual keyboard (GNOME): a uinput keyboard of our own pastes into every window.
        {SessionType::wayland, true, {false, false, true}, true, HoldKeyRoute::xwaylandXInput2, PasteRoute::uinput,
         {"Hold key: XInput2 through Xwayland (only while an X11 window has the focus)",
          "Paste: a keyboard of its own through /dev/uinput (Wayland, every window)",
          "Commands: voxtil --press, --release, --toggle answer"},
         1},
        // The compositor's keyboard comes first.
        {SessionType::wayland, true, {true, true, true}, true, HoldKeyRoute::xwaylandXInput2,
         PasteRoute::waylandVirtualKeyboard,
         {"Hold key: XInput2 through Xwayland (only while an X11 window has the focus)",
          "Paste: the compositor's virtual keyboard (Wayland, every window)",
          "Clipboard: the compositor's data-control protocol (Wayland)",
          "Commands: voxtil --press, --release, --toggle answer"},
         1},
        // What a Wayland compositor offers means nothing to an X11 session.
        {SessionType::x11, true, {true, true}, true, HoldKeyRoute::xinput2, PasteRoute::xtest,
         {"Hold key: XInput2 (X11 session)", "Paste: XTest (X11 session)",
          "Commands: voxtil --press, --release, --toggle answer"},
         0},
    };
    for (const auto& c : cases) {
        auto routes = chooseRoutes(c.session, c.x11Usable, false, c.offers);
        // chooseRoutes takes no argument about the session bus, so the row's bus state is put in
        // afterwards. The problem text must come back inside the brackets of the line "Commands:
        // unavailable (no session bus: gone)".
        routes.commands = c.commands;
        if (!c.commands) routes.commandProblem = "no session bus: gone";
        EXPECT_EQ(routes.holdKey, c.holdKey);
        EXPECT_EQ(routes.paste, c.paste);
        // Compares whole vectors, so order and number of lines count as well as wording. A
        // Clipboard line is expected just in the rows with both data-control and a virtual
        // keyboard on Wayland; the toolkit's clipboard gets no line.
        EXPECT_EQ(routeLines(routes), c.lines);
        const auto advice = routeAdvice(routes);
        // Checks just the number of lines, so advice can be reworded without touching the table.
        // The session name in the message narrows a failure down but does not single out a row,
        // since several rows share a session.
        EXPECT_EQ(advice.size(), c.advice) << displayName(c.session);
    }
    // The barest Wayland case: no X display, no readable keyboards and no offers, which leaves
    // commandsOnly and no paste route. The same object is then given one problem text after
    // another, so the later checks see the earlier problems too.
    auto wayland = chooseRoutes(SessionType::wayland, false);
    wayland.commands = true;
    // With a start position of 0, rfind can match nowhere but at the beginning, so this is a
    // "starts with" test: 0 means the advice opens with these words, and npos means it does not.
    EXPECT_EQ(routeAdvice(wayland).front().rfind("Bind voxtil --press and voxtil --release", 0), 0u);
    // Keyboards the user may not read: the fix comes first.
    wayland.evdevProblem = "no permission to read the keyboards (/dev/input/event0): add yourself to the input group";
    EXPECT_EQ(routeAdvice(wayland).front(), "To hold the key in every window: " + wayland.evdevProblem);
    // A uinput node the user may not write: its fix, beside the X11-only paste.
    wayland.uinputProblem = "cannot open /dev/uinput (Permission denied): give your login write access";
    const auto advice = routeAdvice(wayland);
    // Searches the whole list instead of its front: the keyboard problem set above still holds
    // first place, and the position of the uinput advice is left open.
    EXPECT_NE(std::find(advice.begin(), advice.end(), "To paste into every window: " + wayland.uinputProblem),
              advice.end());
}

// On Wayland readable keyboards give the hold key in every window; an X11 session keeps XInput2.
TEST(DesktopSessionTest, ReadableKeyboardsGiveTheHoldKeyWhereTheDisplayServerDoesNot) {
    // The second argument is the usable X display and the third the readable keyboards. Evdev must
    // win on Wayland whether or not Xwayland is there, so both values of the second are tried.
    EXPECT_EQ(chooseRoutes(SessionType::wayland, true, true).holdKey, HoldKeyRoute::evdev);
    EXPECT_EQ(chooseRoutes(SessionType::wayland, false, true).holdKey, HoldKeyRoute::evdev);
    // Readable keyboards help with seeing keys, not with sending them, so the paste route must
    // stay what the X display alone gives.
    EXPECT_EQ(chooseRoutes(SessionType::wayland, true, true).paste, PasteRoute::xwaylandXTest);
    EXPECT_EQ(chooseRoutes(SessionType::x11, true, true).holdKey, HoldKeyRoute::xinput2);
    auto routes = chooseRoutes(SessionType::wayland, true, true);
    routes.commands = true;
    // The hold key's line is expected first, which is why front() is enough here.
    EXPECT_EQ(routeLines(routes).front(), "Hold key: the keyboards' evdev devices (/dev/input)");
    // Only the paste remains to be said.
    EXPECT_EQ(routeAdvice(routes).size(), 1u);
}


// The desktop portal's routes are taken where it offers them and no direct route is there: GNOME
// and KDE without readable keyboards get the desktop's shortcut, GNOME (no virtual keyboard, no
// data-control) its remote-desktop keyboard and clipboard, before a writable uinput, which then
// stands by. A missing portal leaves what was there.
TEST(DesktopSessionTest, PortalRoutesStandInWhereNoDirectRouteIs) {
    // The name labels a row in failures. The fallback flag comes last with a default of false, so
    // a row names it just where a uinput keyboard is expected to stand by.
    struct Case {
        const char* name;
        SessionType session;
        bool x11Usable;
        bool evdevReadable;
        WaylandOffers wayland;
        PortalOffers portal;
        HoldKeyRoute holdKey;
        PasteRoute paste;
        ClipboardRoute clipboard;
        bool uinputFallback = false;
    };
    // In declaration order: global shortcuts, remote desktop, clipboard. The partial offers in the
    // rows read the same way, so {true, false, true} is a portal with shortcuts and a clipboard
    // but no remote desktop.
    const PortalOffers everything{true, true, true};
    // Hold key, paste and clipboard are chosen separately, yet the portal's clipboard depends on
    // the paste: {true, false, true} has a clipboard but no remote-desktop session to use it on,
    // so the toolkit's is expected. Uinput stands by just where the portal's keyboard took its
    // place: with {false, false, true} and every portal the flag is true, but with the virtual
    // keyboard present it stays false although uinput is there.
    const Case cases[] = {
        {"GNOME with every portal", SessionType::wayland, true, false, {}, everything,
         HoldKeyRoute::portalGlobalShortcuts, PasteRoute::portalRemoteDesktop, ClipboardRoute::portalClipboard},
        {"readable keyboards come first", SessionType::wayland, true, true, {}, everything, HoldKeyRoute::evdev,
         PasteRoute::portalRemoteDesktop, ClipboardRoute::portalClipboard},
        {"the compositor's keyboard and clipboard come first", SessionType::wayland, false, false, {true, true},
         everything, HoldKeyRoute::portalGlobalShortcuts, PasteRoute::waylandVirtualKeyboard,
         ClipboardRoute::waylandDataControl},
        {"the portal's keyboard comes before a writable uinput", SessionType::wayland, true, false,
         {false, false, true}, everything, HoldKeyRoute::portalGlobalShortcuts,
         PasteRoute::portalRemoteDesktop, ClipboardRoute::portalClipboard, true},
        {"a writable uinput where the portal has no keyboard", SessionType::wayland, true, false,
         {false, false, true}, {true, false, false}, HoldKeyRoute::portalGlobalShortcuts, PasteRoute::uinput,
         ClipboardRoute::toolkit},
        {"a writable uinput without a portal", SessionType::wayland, false, false, {false, false, true}, {},
         HoldKeyRoute::commandsOnly, PasteRoute::uinput, ClipboardRoute::toolkit},
        {"the virtual keyboard needs no uinput standing by", SessionType::wayland, false, false,
         {true, true, true}, everything, HoldKeyRoute::portalGlobalShortcuts, PasteRoute::waylandVirtualKeyboard,
         ClipboardRoute::waylandDataControl},
        {"no clipboard portal", SessionType::wayland, true, false, {}, {false, true, false},
         HoldKeyRoute::xwaylandXInput2, PasteRoute::portalRemoteDesktop, ClipboardRoute::toolkit},
        {"a clipboard portal needs the remote-desktop session", SessionType::wayland, true, false, {},
         {true, false, true}, HoldKeyRoute::portalGlobalShortcuts, PasteRoute::xwaylandXTest, ClipboardRoute::toolkit},
        {"no portal", SessionType::wayland, false, false, {}, {}, HoldKeyRoute::commandsOnly, PasteRoute::none,
         ClipboardRoute::toolkit},
        {"an X11 session keeps its own", SessionType::x11, true, false, {}, everything, HoldKeyRoute::xinput2,
         PasteRoute::xtest, ClipboardRoute::toolkit},
    };
    for (const auto& c : cases) {
        // Adds the row's name to any failure reported in this pass of the loop, so the checks
        // below need no message of their own.
        SCOPED_TRACE(c.name);
        auto routes = chooseRoutes(c.session, c.x11Usable, c.evdevReadable, c.wayland, c.portal);
        EXPECT_EQ(routes.holdKey, c.holdKey);
        EXPECT_EQ(routes.paste, c.paste);
        EXPECT_EQ(routes.clipboard, c.clipboard);
        EXPECT_EQ(routes.uinputFallback, c.uinputFallback);
    }
    // Xwayland is usable here as well, so this also shows the portal's shortcut and keyboard being
    // preferred to XInput2 and XTest through Xwayland.
    auto gnome = chooseRoutes(SessionType::wayland, true, false, {}, everything);
    gnome.commands = true;
    EXPECT_EQ(routeLines(gnome),
              (std::vector<std::string>{
                  "Hold key: a shortcut of the desktop's (GlobalShortcuts portal; the desktop asks once which key)",
                  "Paste: the desktop's remote-desktop keyboard (RemoteDesktop portal, every window; the desktop "
                  "asks once)",
                  "Clipboard: the desktop portal's clipboard (on the remote-desktop session)",
                  "Commands: voxtil --press, --release, --toggle answer"}));
    // Empty advice is the sign that nothing better can be had: both the hold key and the paste now
    // work in every window, unlike the Xwayland rows above with their two lines.
    EXPECT_TRUE(routeAdvice(gnome).empty()) << "every key and every window are reached";
    // Where the toolkit draws on Wayland the overlay's route is said after the commands.
    gnome.overlay = OverlayRoute::none;
    // The overlay had its default, toolkitWindow, in the check above, and the list ended with the
    // Commands line. Changing it to none must add a line after that one.
    EXPECT_EQ(routeLines(gnome).back(),
              "Overlay: not shown (this Wayland compositor has no layer shell, and a window of Voxtil's would "
              "take the keyboard focus the paste needs)");
    // The same desktop with a writable uinput: the paste route stays the portal's, and the
    // difference shows in its text. Index 1 is the paste, after the hold key at 0; the commands
    // were not set on this object, so the rest of its lines are left unchecked.
    const auto standingBy = chooseRoutes(SessionType::wayland, true, false, {false, false, true}, everything);
    EXPECT_EQ(routeLines(standingBy)[1],
              "Paste: the desktop's remote-desktop keyboard (RemoteDesktop portal, every window; the desktop "
              "asks once; a keyboard of its own through /dev/uinput until then or if it refuses)");
}

}  // namespace
}  // namespace voxtil
