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
// stream. next() runs on the reader's thread; interrupt() and hasKey() may come from any thread.
class InputEventSource {
public:
    virtual ~InputEventSource() = default;
    // The next event of any keyboard; blocks until one comes. Nothing once the source has ended
    // (interrupted, every device gone with no watch for new ones, the recording played out).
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

// One opened keyboard, read without blocking on the reader's thread.
class KeyboardDevice {
public:
    enum class Read {
        event,     // a change as it happened
        caughtUp,  // a change the device's state was caught up with after events were dropped
        none,      // nothing to read until the descriptor polls readable
        gone,      // unplugged
    };
    virtual ~KeyboardDevice() = default;
    // Polled for input.
    virtual int descriptor() const = 0;
    virtual Read next(InputEvent& event) = 0;
    virtual bool hasKey(std::uint16_t code) const = 0;
};

// What opening a device node gave: a keyboard, or none with errno's reason (0 for a device that
// opened but is no keyboard).
struct DeviceOpening {
    std::unique_ptr<KeyboardDevice> keyboard;
    int error = 0;
};
using OpenKeyboard = std::function<DeviceOpening(const std::filesystem::path& path)>;

// Opens a device path read-only; -1 with errno set on failure (tests stand in for open(2)).
using OpenDevice = std::function<int(const std::filesystem::path& path)>;

// Opens the devices event* in `directory` through `open` and watches the directory from then on:
// a keyboard that appears later (a Bluetooth keyboard reconnecting after sleep) is opened and read
// beside the others, and one that goes is dropped, its held keys released. The keyboards read as
// one: a key held on several goes down with the first and up with the last. While the directory is
// watched the source outlives its last keyboard. A device the user may not read makes the problem
// name the input group and the udev rule; no keyboard at all is a problem too.
EvdevOpening openKeyboards(const std::filesystem::path& directory, const OpenKeyboard& open);

// The keyboards (they have letter keys) through libevdev, opened through `open` (open(2) when
// empty) read-only and without grabbing them, so every application keeps its keys.
OpenKeyboard evdevKeyboardOpener(OpenDevice open = {});

// openKeyboards() with evdevKeyboardOpener().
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
