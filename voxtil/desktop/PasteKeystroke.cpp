/*
 * Decides which paste keystroke a window reads and posts it through an X11, Wayland, uinput or
 * portal keyboard. Deciding is kept apart from sending: pasteKeystrokeFor turns a window class and
 * the stored settings into a PasteKeystroke, and the post template maps that to a call on the
 * keyboard it is given. The paste functions run the two in that order and return the keystroke
 * used, or nothing when the keyboard reports failure. Unless the text is typed, it does not pass
 * through the keyboard, so the selection the window pastes from has to hold it beforehand.
 */
#include "voxtil/desktop/PasteKeystroke.h"

#include <glib.h>

#include <algorithm>

#include "platform/accessibility/AccessibleText.h"
#include "platform/events/DesktopPortal.h"
#include "platform/events/SyntheticKeyboard.h"
#include "platform/events/UinputKeyboard.h"
#include "platform/events/WaylandKeyboard.h"
#include "platform/foundation/UserDefaults.h"

namespace voxtil {
namespace {

// The sizes must agree first: comparing only the length of "st" would also match "stterm". The
// ASCII comparison folds case the same way in every locale.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool listed(const std::vector<std::string>& names, const platform::appkit::WindowClass& window) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        // An empty instance or class name is skipped, so that an empty string in the user's list
        // cannot match a window that lacks one of the two.
        return (!window.instance.empty() && sameName(name, window.instance)) ||
               (!window.className.empty() && sameName(name, window.className));
    });
}

// The user's own list, when the store holds an array of names.
std::optional<std::vector<std::string>> userList(const platform::foundation::UserDefaults& defaults) {
    const auto value = defaults.object(terminalWindowClassesKey);
    // Nothing here means the built-in list applies. An empty array is different: it yields an
    // empty list, which still replaces the built-in one.
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& item : *value) {
        // Items that are not strings are dropped one by one; the rest of the list stays in use.
        if (item.is_string()) names.push_back(item.get<std::string>());
    }
    return names;
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// pasteKeystrokeFor consults this list last, and only when the user has stored none.
const std::vector<std::string>& terminalWindowClasses() {
    // Instance or class names as the terminals set them; either one matching is enough.
    static const std::vector<std::string> names = {
        // X11 classics that bind both keys
        "st", "st-256color", "stterm", "zutty",
        // GTK
        "gnome-terminal", "gnome-terminal-server", "org.gnome.Terminal", "kgx", "org.gnome.Console", "ptyxis",
        "org.gnome.Ptyxis", "xfce4-terminal", "mate-terminal", "lxterminal", "terminator", "tilix",
        "com.gexperts.Tilix", "guake", "tilda", "sakura", "roxterm", "terminology", "blackbox",
        "com.raggesilver.BlackBox", "deepin-terminal", "termite",
        // Qt
        "konsole", "org.kde.konsole", "yakuake", "qterminal", "cool-retro-term", "contour",
        // GPU-drawn
        "alacritty", "kitty", "wezterm", "org.wezfurlong.wezterm", "foot", "footclient", "ghostty",
        "com.mitchellh.ghostty", "rio", "warp", "tabby", "hyper"};
    return names;
}

const std::vector<std::string>& shiftInsertWindowClasses() {
    // xterm sends a literal ^V for Control+Shift+V; it, rxvt and their descendants paste only the
    // PRIMARY selection, with Shift+Insert (and the middle button).
    static const std::vector<std::string> names = {"xterm", "uxterm", "koi8rxterm", "lxterm", "kterm",
                                                   "rxvt", "urxvt", "rxvt-unicode", "urxvt-256color",
                                                   "mrxvt", "aterm", "eterm", "mlterm", "pterm", "putty"};
    return names;
}

const std::vector<std::string>& typedWindowClasses() {
    // Plan 9's terminal pastes from its mouse menu only.
    static const std::vector<std::string> names = {"9term"};
    return names;
}

std::string_view rawValue(PasteKeystroke keystroke) {
    switch (keystroke) {
        case PasteKeystroke::controlV:
            return "controlV";
        case PasteKeystroke::controlShiftV:
            return "controlShiftV";
        case PasteKeystroke::shiftInsert:
            return "shiftInsert";
        case PasteKeystroke::typeText:
            return "typeText";
    }
    // Reached only by a value outside the enumerators; it falls back to the same keystroke as an
    // unknown window.
    return "controlV";
}

// Searches by way of rawValue, so both directions share one spelling, and case matters. A new
// enumerator has to be added to this list as well, or its stored name will not be recognised.
std::optional<PasteKeystroke> pasteKeystrokeFromRawValue(std::string_view raw) {
    for (auto keystroke : {PasteKeystroke::controlV, PasteKeystroke::controlShiftV, PasteKeystroke::shiftInsert,
                           PasteKeystroke::typeText}) {
        if (raw == rawValue(keystroke)) return keystroke;
    }
    return std::nullopt;
}

PasteKeystroke pasteKeystrokeFor(const std::optional<platform::appkit::WindowClass>& window,
                                 const platform::foundation::UserDefaults& defaults) {
    if (const auto forced = defaults.string(pasteKeystrokeKey)) {
        // An unknown name, say "ctrlV", is ignored and the choice goes on by window class. A known
        // one wins even when there is no window.
        if (const auto keystroke = pasteKeystrokeFromRawValue(*forced)) return *keystroke;
    }
    if (!window) return PasteKeystroke::controlV;
    const auto own = userList(defaults);
    // Comes before the built-in lists so that the user can overrule them: with "xterm" in the own
    // list, xterm gets Control+Shift+V instead of Shift+Insert.
    if (own && listed(*own, *window)) return PasteKeystroke::controlShiftV;
    if (listed(shiftInsertWindowClasses(), *window)) return PasteKeystroke::shiftInsert;
    if (listed(typedWindowClasses(), *window)) return PasteKeystroke::typeText;
    // With an own list that does not name konsole, konsole gets Control+V, while xterm still gets
    // Shift+Insert from the check above.
    if (!own && listed(terminalWindowClasses(), *window)) return PasteKeystroke::controlShiftV;
    return PasteKeystroke::controlV;
}

namespace {

// X11's synthetic keyboard and the Wayland virtual one post the same keystrokes.
template <class Keyboard>
bool post(Keyboard& keyboard, PasteKeystroke keystroke, const std::string& text) {
    switch (keystroke) {
        case PasteKeystroke::controlV:
        case PasteKeystroke::controlShiftV:
            // Both V keystrokes share one call; the argument is true for the variant with Shift.
            return keyboard.postPaste(keystroke == PasteKeystroke::controlShiftV);
        case PasteKeystroke::shiftInsert:
            return keyboard.postShiftInsert();
        case PasteKeystroke::typeText:
            return keyboard.typeText(text);
    }
    return false;
}

}  // namespace

std::optional<PasteKeystroke> pasteIntoActiveWindow(platform::events::SyntheticKeyboard& keyboard,
                                                    const platform::foundation::UserDefaults& defaults,
                                                    const std::string& text) {
    // The active window is looked up here, right before posting, and not taken from the caller.
    const auto keystroke = pasteKeystrokeFor(platform::appkit::Workspace::activeWindowClass(), defaults);
    if (!post(keyboard, keystroke, text)) return std::nullopt;
    return keystroke;
}

std::optional<platform::appkit::WindowClass> waylandFocusedWindow(const std::optional<std::string>& toplevelAppId,
                                                                  const ActiveApplicationLookup& activeApplication) {
    // There is only one name to go by, so it fills both instance and class, and a list entry of
    // either kind can match it.
    if (toplevelAppId && !toplevelAppId->empty()) return platform::appkit::WindowClass{*toplevelAppId, *toplevelAppId};
    // Calling an empty std::function would throw, so a missing lookup counts as no answer.
    if (!activeApplication) return std::nullopt;
    const auto active = activeApplication();
    if (!active || active->name.empty()) return std::nullopt;
    return platform::appkit::WindowClass{active->name, active->name};
}

PasteKeystroke waylandPasteKeystroke(const std::optional<platform::appkit::WindowClass>& window,
                                     const platform::foundation::UserDefaults& defaults, bool clipboardOffered) {
    // Checked before the settings: without a clipboard to paste from, even a stored "controlV"
    // gives way to typing.
    if (!clipboardOffered) return PasteKeystroke::typeText;
    return pasteKeystrokeFor(window, defaults);
}

std::optional<PasteKeystroke> pasteThroughWaylandKeyboard(platform::events::WaylandKeyboard& keyboard,
                                                          const std::optional<platform::appkit::WindowClass>& window,
                                                          const platform::foundation::UserDefaults& defaults,
                                                          bool clipboardOffered, const std::string& text) {
    const auto keystroke = waylandPasteKeystroke(window, defaults, clipboardOffered);
    if (!post(keyboard, keystroke, text)) return std::nullopt;
    return keystroke;
}

namespace {

// Serves the uinput and portal overloads below. Unlike the Wayland path it has no
// clipboardOffered, so text is typed only when the settings or typedWindowClasses call for it.
template <class Keyboard>
std::optional<PasteKeystroke> pasteFor(Keyboard& keyboard, const std::optional<platform::appkit::WindowClass>& window,
                                       const platform::foundation::UserDefaults& defaults, const std::string& text) {
    const auto keystroke = pasteKeystrokeFor(window, defaults);
    if (!post(keyboard, keystroke, text)) return std::nullopt;
    return keystroke;
}

}  // namespace

std::optional<PasteKeystroke> pasteThroughKeyboard(platform::events::UinputKeyboard& keyboard,
                                                   const std::optional<platform::appkit::WindowClass>& window,
                                                   const platform::foundation::UserDefaults& defaults,
                                                   const std::string& text) {
    return pasteFor(keyboard, window, defaults, text);
}

std::optional<PasteKeystroke> pasteThroughKeyboard(platform::events::PortalKeyboard& keyboard,
                                                   const std::optional<platform::appkit::WindowClass>& window,
                                                   const platform::foundation::UserDefaults& defaults,
                                                   const std::string& text) {
    return pasteFor(keyboard, window, defaults, text);
}

}  // namespace voxtil
