#pragma once

#include <cstdint>

namespace platform::events {

// The kinds of keyboard event the tap reports. The numbers are the event types the recognition
// logic was written against (key down 10, key up 11, modifier flags changed 12).
enum class KeyEventType : std::uint32_t {
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    // The tap stopped seeing events (its display connection was lost or it was switched off while
    // running); a hold in progress must end.
    tapDisabled = 0xFFFFFFFE,
};

// One keyboard event as the tap reports it: the key's virtual key code (see KeyCodes.h) and the
// modifier flags in force after the event.
struct KeyEvent {
    KeyEventType type = KeyEventType::keyDown;
    std::uint16_t keyCode = 0;
    std::uint64_t flags = 0;
    bool operator==(const KeyEvent&) const = default;
};

}  // namespace platform::events
