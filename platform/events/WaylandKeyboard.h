#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct zwp_virtual_keyboard_v1;

namespace platform::events {

class WaylandSession;

// Keystrokes sent to the focused Wayland window through the compositor's virtual-keyboard
// protocol, as if typed on a keyboard of the seat. The keyboard brings its own keymap, so typing
// does not depend on the user's layout: each character typed gets a key of its own. Main thread
// only.
class WaylandKeyboard {
public:
    // Null when the compositor offers no virtual keyboards (or no seat).
    static std::unique_ptr<WaylandKeyboard> create(std::shared_ptr<WaylandSession> session);
    ~WaylandKeyboard();
    WaylandKeyboard(const WaylandKeyboard&) = delete;
    WaylandKeyboard& operator=(const WaylandKeyboard&) = delete;

    // Control+V, or with `withShift` Control+Shift+V (terminals). False when the compositor is gone.
    bool postPaste(bool withShift = false);
    // Shift+Insert, the paste key of xterm and its relatives.
    bool postShiftInsert();
    // Types UTF-8 text key by key, the characters typedCharacters() gives: a line end is Return, a
    // tab Tab.
    bool typeText(std::string_view text);

    // The keymap (xkb text form) that gives the fixed keys and then `characters` (Unicode code
    // points) one key each, from the first spare key code on.
    static std::string keymapFor(const std::vector<char32_t>& characters);
    // How many characters one keymap carries; longer texts go out in several keymaps.
    static constexpr std::size_t charactersPerKeymap = 100;
    // The Linux key code of the key typing the `index`th character of a keymap.
    static constexpr std::uint32_t characterKey(std::size_t index) { return 128 + static_cast<std::uint32_t>(index); }

private:
    WaylandKeyboard() = default;
    bool uploadKeymap(const std::vector<char32_t>& characters);
    void key(std::uint32_t code, bool down);
    void modifiers(std::uint32_t depressed);

    std::shared_ptr<WaylandSession> session_;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    bool fixedKeymap_ = false;  // the keymap uploaded last carries no characters
};

}  // namespace platform::events
