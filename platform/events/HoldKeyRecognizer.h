#pragma once

#include <cstdint>
#include <optional>

#include "platform/events/KeyEvent.h"

namespace platform::events {

// The key held to dictate, as the recogniser needs it: the key code its flag changes carry and the
// flag bit that is set while it is down.
struct WatchedKey {
    std::uint16_t keyCode = 0;
    std::uint64_t modifierMask = 0;
    // Fn as hold key: the key events that the Fn key itself sends (key code 179) are swallowed.
    bool swallowsFunctionKeyEvents = false;
};

// Turns the keyboard events of the session into the three moments of a hold: the key went down, it
// came up, or another key was typed while it was down (after which the release reports nothing).
// Runs on the tap's thread, one event at a time; not thread-safe.
class HoldKeyRecognizer {
public:
    enum class Moment { pressed, released, interrupted };

    struct Outcome {
        bool pass = true;  // false: the event should not reach other applications
        std::optional<Moment> moment;
        bool operator==(const Outcome&) const = default;
    };

    explicit HoldKeyRecognizer(WatchedKey key) : key_(key) {}

    Outcome handle(const KeyEvent& event);

    bool isDown() const { return isDown_; }
    bool wasInterrupted() const { return wasInterrupted_; }

private:
    WatchedKey key_;
    bool isDown_ = false;
    bool wasInterrupted_ = false;
};

}  // namespace platform::events
