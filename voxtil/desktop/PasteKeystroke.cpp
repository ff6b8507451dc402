#include "voxtil/desktop/PasteKeystroke.h"

#include <glib.h>

#include <algorithm>

#include "platform/events/SyntheticKeyboard.h"
#include "platform/foundation/UserDefaults.h"

namespace voxtil {
namespace {

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool listed(const std::vector<std::string>& names, const platform::appkit::WindowClass& window) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return (!window.instance.empty() && sameName(name, window.instance)) ||
               (!window.className.empty() && sameName(name, window.className));
    });
}

// The user's own list, when the store holds an array of names.
std::optional<std::vector<std::string>> userList(const platform::foundation::UserDefaults& defaults) {
    const auto value = defaults.object(terminalWindowClassesKey);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& item : *value) {
        if (item.is_string()) names.push_back(item.get<std::string>());
    }
    return names;
}

}  // namespace

const std::vector<std::string>& terminalWindowClasses() {
    // Instance or class names as the terminals set them; either one matching is enough.
    static const std::vector<std::string> names = {
        // X11 classics
        "xterm", "uxterm", "rxvt", "urxvt", "rxvt-unicode", "aterm", "eterm", "st", "st-256color", "zutty",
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

std::string_view rawValue(PasteKeystroke keystroke) {
    return keystroke == PasteKeystroke::controlShiftV ? "controlShiftV" : "controlV";
}

std::optional<PasteKeystroke> pasteKeystrokeFromRawValue(std::string_view raw) {
    if (raw == "controlV") return PasteKeystroke::controlV;
    if (raw == "controlShiftV") return PasteKeystroke::controlShiftV;
    return std::nullopt;
}

PasteKeystroke pasteKeystrokeFor(const std::optional<platform::appkit::WindowClass>& window,
                                 const platform::foundation::UserDefaults& defaults) {
    if (const auto forced = defaults.string(pasteKeystrokeKey)) {
        if (const auto keystroke = pasteKeystrokeFromRawValue(*forced)) return *keystroke;
    }
    if (!window) return PasteKeystroke::controlV;
    const auto own = userList(defaults);
    return listed(own ? *own : terminalWindowClasses(), *window) ? PasteKeystroke::controlShiftV
                                                                 : PasteKeystroke::controlV;
}

bool postPasteForActiveWindow(platform::events::SyntheticKeyboard& keyboard,
                              const platform::foundation::UserDefaults& defaults) {
    const auto keystroke = pasteKeystrokeFor(platform::appkit::Workspace::activeWindowClass(), defaults);
    return keyboard.postPaste(keystroke == PasteKeystroke::controlShiftV);
}

}  // namespace voxtil
