#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "testing/desktop/Subprocess.h"

namespace testing::desktop {

// Gives the test display two keyboard layouts and puts the second in use (a locked group, as
// desktops switch input sources); the plain US layout comes back when this goes. `layouts` and
// `variants` are as setxkbmap takes them ("us,ru"; ",dvorak").
class SecondLayoutInUse {
public:
    explicit SecondLayoutInUse(const std::string& layouts, const std::string& variants = {}) {
        std::vector<std::string> command{"setxkbmap", "-layout", layouts};
        if (!variants.empty()) command.insert(command.end(), {"-variant", variants});
        if (!runPumping(command, {}, false)) return;
        Display* display = XOpenDisplay(nullptr);
        if (!display) return;
        inUse_ = XkbLockGroup(display, XkbUseCoreKbd, 1);
        XSync(display, False);
        XCloseDisplay(display);
    }
    ~SecondLayoutInUse() { runPumping({"setxkbmap", "-layout", "us"}, {}, false); }
    SecondLayoutInUse(const SecondLayoutInUse&) = delete;
    SecondLayoutInUse& operator=(const SecondLayoutInUse&) = delete;

    // Whether both layouts were set and the second is in use.
    bool inUse() const { return inUse_; }

private:
    bool inUse_ = false;
};

}  // namespace testing::desktop
