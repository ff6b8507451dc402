#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/events/KeyEvent.h"

namespace platform::events {

// Watches every key of the X11 session without taking it from anyone: XInput2 raw key events on
// the root window, read on a thread of its own over a connection of its own. Modifier keys arrive
// as flag changes, other keys as key downs and ups (KeyTranslator). Being an observer, it cannot
// swallow keys; a recogniser's request to drop an event is ignored.
//
// When the connection to the X server is lost the thread reports `tapDisabled` once and ends;
// isListening() then answers false, and start() connects again.
class KeyEventTap {
public:
    // Called on the tap's thread for every event, one at a time.
    using Callback = std::function<void(const KeyEvent&)>;

    // `display` names the X display; empty means $DISPLAY.
    explicit KeyEventTap(Callback callback, std::string display = {});
    ~KeyEventTap();
    KeyEventTap(const KeyEventTap&) = delete;
    KeyEventTap& operator=(const KeyEventTap&) = delete;

    // Connects, selects the raw key events and starts the thread; blocks until the thread listens
    // or failed. False when there is no display or it lacks XInput 2.2. Does nothing and answers
    // true while already listening.
    bool start();
    // Ends the thread and closes the connection. Harmless when not started, and when repeated.
    void stop();
    // The thread runs and its connection is alive.
    bool isListening() const { return listening_.load(); }
    // The resource base of the tap's connection: killing a client by it cuts this connection (tests
    // use it to stand in for a vanished server). 0 when not listening.
    unsigned long connectionResource() const { return resource_.load(); }

private:
    struct Connection;
    void run(std::shared_ptr<Connection> connection);

    Callback callback_;
    std::string display_;
    std::mutex mutex_;  // serialises start() and stop()
    std::thread thread_;
    std::shared_ptr<Connection> connection_;
    std::atomic<bool> listening_{false};
    std::atomic<unsigned long> resource_{0};
};

}  // namespace platform::events
