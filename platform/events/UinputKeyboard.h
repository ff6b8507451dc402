#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/events/KeyboardLayout.h"

namespace platform::events {

// A keyboard of its own made through the kernel's uinput device, for Wayland compositors that offer
// clients no virtual keyboard (GNOME's Mutter): its keys reach the focused window as if typed on a
// real keyboard, through the compositor's own input handling and the user's layout. It sends only
// the paste keystrokes, so it pastes and never types text. Since the compositor reads its keys
// through the user's layout, each key of a keystroke is the one that types the keystroke's symbol
// there (on Dvorak "v" sits where a US keyboard has "."), learned again for every keystroke, so a
// layout switch is followed, also to a layout set after the device was made. Any thread; calls are
// serialised by the caller.
class UinputKeyboard {
public:
    // The session's layout when asked; nothing when it cannot be learned, and the keys then are
    // those of a US keyboard.
    using Layout = std::function<std::optional<KeyboardLayout>()>;

    // Creates the device through `device` (the uinput node); null, with `problem` saying why and
    // what the user can do, when it may not be opened.
    static std::unique_ptr<UinputKeyboard> create(
        std::string& problem, const std::filesystem::path& device = "/dev/uinput",
        Layout layout = [] { return sessionKeyboardLayout(); });
    // Writes the events of an already made device to `fd` (owned from here on); tests read them
    // back. The device has the keys keysFor() gives for `layout` as it is now, and every other key a
    // layout may put those symbols on (the typing block, the modifiers, Insert).
    explicit UinputKeyboard(int fd, bool created = false, Layout layout = {});
    ~UinputKeyboard();
    UinputKeyboard(const UinputKeyboard&) = delete;
    UinputKeyboard& operator=(const UinputKeyboard&) = delete;

    // Control+V, or with `withShift` Control+Shift+V. False when the device no longer takes events.
    bool postPaste(bool withShift = false);
    // Shift+Insert.
    bool postShiftInsert();
    // Nothing to type with: the keys of a layout this device does not know. Always false.
    bool typeText(std::string_view text);

    // The keys a device needs for `layout` (Linux key codes): every key that types a symbol of the
    // paste keystrokes in one of its layouts, and the US keyboard's, for when none is learned.
    static std::vector<std::uint16_t> keysFor(const std::optional<KeyboardLayout>& layout);
    // The keys this device has.
    const std::vector<std::uint16_t>& keys() const { return keys_; }

private:
    // The modifiers pressed in order and released the other way round, around `key`.
    bool post(const std::vector<std::uint16_t>& modifiers, std::uint16_t key);
    bool emit(std::uint16_t type, std::uint16_t code, std::int32_t value);
    bool key(std::uint16_t code, bool down);

    int fd_ = -1;
    bool created_ = false;
    Layout layout_;
    std::vector<std::uint16_t> keys_;
};

}  // namespace platform::events
