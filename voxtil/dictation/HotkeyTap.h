#pragma once

#include <functional>
#include <memory>

#include "voxtil/dictation/Settings.h"

namespace voxtil {

// Watches the keyboard for the one hold key and reports what it sees. Events reach the handler on
// the main thread, in the order they were recognised.
class HotkeyTap {
public:
    enum class Event { pressed, released, interrupted };
    using Handler = std::function<void(Event)>;

    virtual ~HotkeyTap() = default;

    virtual void setHandler(Handler handler) = 0;
    // Creates the tap on its own thread; blocks until it runs or failed. Called once per tap.
    virtual bool start() = 0;
    // Disables the tap and ends its thread. Harmless when never started or already stopped.
    virtual void stop() = 0;
    // The system may disable a running tap; the controller's upkeep enables it again.
    virtual bool hasPort() const = 0;
    virtual bool isPortEnabled() const = 0;
    virtual void enablePort() = 0;
};

// Makes a new, not yet started tap for a hold key.
using HotkeyTapFactory = std::function<std::unique_ptr<HotkeyTap>(HoldKey)>;

}  // namespace voxtil
