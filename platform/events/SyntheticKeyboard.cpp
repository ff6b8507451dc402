#include "platform/events/SyntheticKeyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/events/X11Errors.h"

namespace platform::events {
namespace {

// X11 key code of the V position on a standard keyboard (evdev KEY_V + 8), for layouts that have
// no "v" anywhere.
constexpr KeyCode vPosition = 55;

}  // namespace

SyntheticKeyboard::SyntheticKeyboard(std::string display) : name_(std::move(display)) {}

SyntheticKeyboard::~SyntheticKeyboard() {
    std::lock_guard lock(mutex_);
    x11errors::close(display_, lost_.load());
}

Display* SyntheticKeyboard::connect() {
    if (display_ && lost_.load()) {
        // The server went away under us; try a fresh connection.
        x11errors::close(display_, true);
        display_ = nullptr;
        lost_.store(false);
    }
    if (display_) return display_;
    display_ = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
    if (!display_) return nullptr;
    x11errors::watch(display_, &lost_);
    int event = 0, error = 0, major = 0, minor = 0;
    hasXTest_ = XTestQueryExtension(display_, &event, &error, &major, &minor);
    return display_;
}

bool SyntheticKeyboard::postKeyLocked(unsigned long keysym, bool down) {
    KeyCode code = XKeysymToKeycode(display_, keysym);
    if (code == 0 && keysym == XK_v) code = vPosition;
    if (code == 0) return false;
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    return true;
}

bool SyntheticKeyboard::postPaste(bool withShift) {
    std::lock_guard lock(mutex_);
    if (!connect() || !hasXTest_) return false;
    // When a key cannot be found the rest still goes out, as with any event that cannot be made.
    postKeyLocked(XK_Control_L, true);
    if (withShift) postKeyLocked(XK_Shift_L, true);
    postKeyLocked(XK_v, true);
    postKeyLocked(XK_v, false);
    if (withShift) postKeyLocked(XK_Shift_L, false);
    postKeyLocked(XK_Control_L, false);
    XFlush(display_);
    return !lost_.load();
}

bool SyntheticKeyboard::postKey(unsigned long keysym, bool down) {
    std::lock_guard lock(mutex_);
    if (!connect() || !hasXTest_) return false;
    const bool posted = postKeyLocked(keysym, down);
    XFlush(display_);
    return posted && !lost_.load();
}

void SyntheticKeyboard::sync() {
    std::lock_guard lock(mutex_);
    if (display_ && !lost_.load()) XSync(display_, False);
}

}  // namespace platform::events
