#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace platform::events {

// A keyboard of its own made through the kernel's uinput device, for Wayland compositors that offer
// clients no virtual keyboard (GNOME's Mutter): its keys reach the focused window as if typed on a
// real keyboard, through the compositor's own input handling and the user's layout. It has only the
// paste keys, so it pastes and never types text. Any thread; calls are serialised by the caller.
class UinputKeyboard {
public:
    // Creates the device through `device` (the uinput node); null, with `problem` saying why and
    // what the user can do, when it may not be opened.
    static std::unique_ptr<UinputKeyboard> create(std::string& problem,
                                                  const std::filesystem::path& device = "/dev/uinput");
    // Writes the events of an already made device to `fd` (owned from here on); tests read them back.
    explicit UinputKeyboard(int fd, bool created = false);
    ~UinputKeyboard();
    UinputKeyboard(const UinputKeyboard&) = delete;
    UinputKeyboard& operator=(const UinputKeyboard&) = delete;

    // Control+V, or with `withShift` Control+Shift+V. False when the device no longer takes events.
    bool postPaste(bool withShift = false);
    // Shift+Insert.
    bool postShiftInsert();
    // Nothing to type with: the keys of a layout this device does not know. Always false.
    bool typeText(std::string_view text);

    // The keys the device has (Linux key codes).
    static const std::uint16_t* keys(std::size_t& count);

private:
    bool emit(std::uint16_t type, std::uint16_t code, std::int32_t value);
    bool key(std::uint16_t code, bool down);

    int fd_ = -1;
    bool created_ = false;
};

}  // namespace platform::events
