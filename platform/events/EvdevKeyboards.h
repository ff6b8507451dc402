#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/events/KeyEvent.h"
#include "platform/events/KeyCodes.h"

namespace platform::events {

// One kernel input event as the evdev interface delivers it (struct input_event without its time).
struct InputEvent {
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;
    bool operator==(const InputEvent&) const = default;
};

// Where the key events of the keyboards come from: the evdev devices, or in tests a recorded
// stream. next() runs on the reader's thread; interrupt() may come from any thread.
class InputEventSource {
public:
    virtual ~InputEventSource() = default;
    // The next event of any keyboard; blocks until one comes. Nothing once the source has ended
    // (interrupted, every device gone, the recording played out).
    virtual std::optional<InputEvent> next() = 0;
    // Makes a waiting and every later next() answer nothing.
    virtual void interrupt() = 0;
    // Whether some keyboard of the source has the key (a Linux key code, KEY_*).
    virtual bool hasKey(std::uint16_t code) const = 0;
};

// Opening the keyboards: the source, or why there is none, said for the user with the fix.
struct EvdevOpening {
    std::unique_ptr<InputEventSource> source;
    std::string problem;
};

// Opens a device path read-only; -1 with errno set on failure (tests stand in for open(2)).
using OpenDevice = std::function<int(const std::filesystem::path& path)>;

// Opens the devices event* in `directory` that are keyboards (they have letter keys) through
// libevdev, read-only and without grabbing them, so every application keeps its keys. A device
// the user may not read makes the problem name the input group and the udev rule; no keyboard at
// all is a problem too.
EvdevOpening openEvdevKeyboards(const std::filesystem::path& directory = "/dev/input", OpenDevice open = {});

// What the user can do when /dev/input/event* may not be read.
std::string evdevPermissionAdvice();

// Turns the kernel's key events into the tap's key events: modifiers (by their Linux key codes)
// become flag changes, other keys downs and ups; repeats and other event types change nothing.
class EvdevKeyTranslator {
public:
    std::optional<KeyEvent> translate(const InputEvent& event);

private:
    KeyTranslator translator_;
};

// The Linux key code (KEY_*) of the key that sends a hold key's code (KeyCodes.h): Right Alt for
// Right Option, Right Meta for Right Command, Fn; nothing for another code.
std::optional<std::uint16_t> linuxKeyForKeyCode(std::uint16_t keyCode);

}  // namespace platform::events
