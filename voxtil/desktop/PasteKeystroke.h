#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appkit/Workspace.h"

namespace platform::events {
class PortalKeyboard;
class SyntheticKeyboard;
class UinputKeyboard;
class WaylandKeyboard;
}
namespace platform::foundation {
class UserDefaults;
}
namespace platform::accessibility {
struct AccessibleApplication;
}

namespace voxtil {

// How the text gets into the focused window. Terminal emulators read Control+V as a character of
// its own: most paste the clipboard with Control+Shift+V; xterm and its relatives bind nothing to
// it and paste the PRIMARY selection with Shift+Insert; a terminal with no paste key at all gets
// the text typed key by key. Everything else pastes with Control+V.
enum class PasteKeystroke { controlV, controlShiftV, shiftInsert, typeText };

// The window classes (WM_CLASS instance or class names, compared without regard to case) of the
// terminal emulators known to paste with Control+Shift+V.
const std::vector<std::string>& terminalWindowClasses();
// Those of the terminals that paste with Shift+Insert only (the PRIMARY selection).
const std::vector<std::string>& shiftInsertWindowClasses();
// Those of the terminals that have no paste key.
const std::vector<std::string>& typedWindowClasses();

// The defaults-store keys that override the built-in choice:
//   "pasteKeystroke": "controlV", "controlShiftV", "shiftInsert" or "typeText" pastes that way into
//   every window;
//   "terminalWindowClasses": an array of window class names pasted into with Control+Shift+V, used
//   instead of the built-in list of those (a class it names wins over the other built-in lists).
inline constexpr const char* pasteKeystrokeKey = "pasteKeystroke";
inline constexpr const char* terminalWindowClassesKey = "terminalWindowClasses";

std::string_view rawValue(PasteKeystroke keystroke);
std::optional<PasteKeystroke> pasteKeystrokeFromRawValue(std::string_view raw);

// The keystroke for a window of class `window` (nothing: no window is active).
PasteKeystroke pasteKeystrokeFor(const std::optional<platform::appkit::WindowClass>& window,
                                 const platform::foundation::UserDefaults& defaults);

// Posts the paste keystroke that the active window reads, or types `text` into it where it has no
// paste key. The way used; nothing when nothing could be posted.
std::optional<PasteKeystroke> pasteIntoActiveWindow(platform::events::SyntheticKeyboard& keyboard,
                                                    const platform::foundation::UserDefaults& defaults,
                                                    const std::string& text);

// The focused window's application in a Wayland session, to choose the keystroke by: the
// compositor's toplevel list names it by its application id where it keeps one (wlroots
// compositors); elsewhere (KDE, GNOME), or when the list names none, the accessibility registry's
// application with the active window, by the name its toolkit gives it ("konsole",
// "gnome-terminal-server"). Nothing when neither says; `activeApplication` is asked only then.
using ActiveApplicationLookup = std::function<std::optional<platform::accessibility::AccessibleApplication>()>;
std::optional<platform::appkit::WindowClass> waylandFocusedWindow(const std::optional<std::string>& toplevelAppId,
                                                                  const ActiveApplicationLookup& activeApplication);

// The same through a Wayland compositor's virtual keyboard: `window` names the focused window's
// application by its Wayland application id (as both names; nothing where the compositor does not
// say), chosen from as on X11; the text is typed instead where `clipboardOffered` is false (no
// clipboard the window could paste from).
PasteKeystroke waylandPasteKeystroke(const std::optional<platform::appkit::WindowClass>& window,
                                     const platform::foundation::UserDefaults& defaults, bool clipboardOffered);
std::optional<PasteKeystroke> pasteThroughWaylandKeyboard(platform::events::WaylandKeyboard& keyboard,
                                                          const std::optional<platform::appkit::WindowClass>& window,
                                                          const platform::foundation::UserDefaults& defaults,
                                                          bool clipboardOffered, const std::string& text);

// Through a uinput keyboard of our own, for the window `window` (nothing: not known).
std::optional<PasteKeystroke> pasteThroughKeyboard(platform::events::UinputKeyboard& keyboard,
                                                   const std::optional<platform::appkit::WindowClass>& window,
                                                   const platform::foundation::UserDefaults& defaults,
                                                   const std::string& text);

// Through the keyboard of the desktop portal's remote-desktop session, for the window `window`
// (nothing: not known).
std::optional<PasteKeystroke> pasteThroughKeyboard(platform::events::PortalKeyboard& keyboard,
                                                   const std::optional<platform::appkit::WindowClass>& window,
                                                   const platform::foundation::UserDefaults& defaults,
                                                   const std::string& text);

}  // namespace voxtil
