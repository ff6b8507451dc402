#pragma once

#include <atomic>
#include <mutex>
#include <string>

typedef struct _XDisplay Display;

namespace platform::events {

// Posts keystrokes to the X11 session as if typed (XTest), over a connection of its own. Safe from
// any thread; calls are serialised.
class SyntheticKeyboard {
public:
    // `display` names the X display; empty means $DISPLAY.
    explicit SyntheticKeyboard(std::string display = {});
    ~SyntheticKeyboard();
    SyntheticKeyboard(const SyntheticKeyboard&) = delete;
    SyntheticKeyboard& operator=(const SyntheticKeyboard&) = delete;

    // The paste keystroke: Control+V, the paste key of most X11 applications, or Control+Shift+V,
    // the one of terminal emulators (where Control+V is a character of its own). Control (and Shift)
    // down, V down, V up, then the modifiers up, with no pause in between. False when no display or
    // XTest is at hand (nothing was posted).
    bool postPaste(bool withShift = false);
    // Presses or releases the key that produces `keysym` in the current layout. False when no key
    // does, or there is no display.
    bool postKey(unsigned long keysym, bool down);
    // Waits until the server has processed everything posted so far.
    void sync();

private:
    Display* connect();  // with mutex_ held
    bool postKeyLocked(unsigned long keysym, bool down);

    std::string name_;
    std::mutex mutex_;
    Display* display_ = nullptr;
    std::atomic<bool> lost_{false};
    bool hasXTest_ = false;
};

}  // namespace platform::events
