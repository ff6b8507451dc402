#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct xkb_keymap;

namespace platform::events {

// The names XKB builds a keymap from; an empty one takes the library's default.
struct XkbNames {
    std::string rules, model, layout, variant, options;
    bool operator==(const XkbNames&) const = default;
};

// Which key types which symbol in a keyboard layout (an XKB keymap), by Linux key code. A key
// sent through a device of our own reaches applications through the compositor's layout, so it
// has to be picked by the symbol it must type, not by its place on a US keyboard: on Dvorak the
// V position types "k".
class KeyboardLayout {
public:
    // Compiled from XKB names; nothing when the names are unknown to the installed XKB data.
    static std::optional<KeyboardLayout> fromNames(const XkbNames& names);
    // The X display's keyboard map with the layout in use ("" names $DISPLAY); nothing without a
    // display or its XKB. Xwayland's map is the one the compositor gives it.
    static std::optional<KeyboardLayout> fromDisplay(const std::string& display = {});

    // The Linux key code (KEY_*) of the key that types `keysym` at its first level in the layout in
    // use, else in the first other layout where one does (applications match shortcuts there too,
    // so Control+V works on a Cyrillic layout); `usual` where it is such a key. Nothing when no key
    // types it.
    std::optional<std::uint16_t> keyFor(std::uint32_t keysym, std::uint16_t usual) const;
    // The keys that type `keysym` in each of the keymap's layouts, each once.
    std::vector<std::uint16_t> keysFor(std::uint32_t keysym, std::uint16_t usual) const;

    std::uint32_t layoutInUse() const { return active_; }

private:
    KeyboardLayout(std::shared_ptr<xkb_keymap> keymap, std::uint32_t active);
    std::optional<std::uint16_t> keyIn(std::uint32_t layout, std::uint32_t keysym, std::uint16_t usual) const;

    std::shared_ptr<xkb_keymap> keymap_;
    std::uint32_t active_ = 0;
};

// XKB_DEFAULT_RULES, _MODEL, _LAYOUT, _VARIANT and _OPTIONS as `get` (getenv) answers them;
// nothing when they name no layout.
std::optional<XkbNames> xkbNamesFromEnvironment(const std::function<const char*(const char*)>& get);

// The system's keyboard settings (XKBMODEL, XKBLAYOUT, XKBVARIANT and XKBOPTIONS of
// /etc/default/keyboard); nothing when the file is missing or names no layout.
std::optional<XkbNames> xkbNamesFromFile(const std::filesystem::path& path);

// Where the session's layout is learned, best first.
struct LayoutSources {
    // The X display asked; none asks no display.
    std::optional<std::string> display = std::string();
    std::function<const char*(const char*)> environment = [](const char* name) { return std::getenv(name); };
    std::filesystem::path settings = "/etc/default/keyboard";
};

// The layout the session types with: the X display's (through Xwayland it follows the
// compositor's, layout switches included), else the one the XKB_DEFAULT_* environment names, else
// the system's settings. Nothing when none can be learned.
std::optional<KeyboardLayout> sessionKeyboardLayout(const LayoutSources& sources = {});

}  // namespace platform::events
