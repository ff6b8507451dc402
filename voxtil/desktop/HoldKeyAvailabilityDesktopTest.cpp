#include "voxtil/desktop/HoldKeyAvailability.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>

#include "platform/events/KeyboardMap.h"

namespace voxtil {
namespace {

// XF86XK_Fn.
constexpr KeySym fnKeysym = 0x10081000 + 0x1D0;

// The session's keyboard map, changed for the test and put back afterwards.
class KeyboardMapEdit {
public:
    KeyboardMapEdit() : display_(XOpenDisplay(nullptr)) {}
    ~KeyboardMapEdit() {
        if (!display_) return;
        for (const auto& [code, keysym] : saved_) set(code, keysym);
        XCloseDisplay(display_);
    }
    bool connected() const { return display_ != nullptr; }

    // A key code that produces nothing: free for the test to give a keysym.
    int unusedKeyCode() {
        int min = 0, max = 0;
        XDisplayKeycodes(display_, &min, &max);
        for (int code = max; code >= min; --code) {
            if (firstKeysym(code) == NoSymbol) return code;
        }
        return 0;
    }
    // Gives every key that produces `keysym` nothing instead.
    void removeEverywhere(KeySym keysym) {
        int min = 0, max = 0;
        XDisplayKeycodes(display_, &min, &max);
        for (int code = min; code <= max; ++code) {
            if (firstKeysym(code) == keysym) assign(code, NoSymbol);
        }
    }
    void assign(int code, KeySym keysym) {
        saved_.emplace_back(code, firstKeysym(code));
        set(code, keysym);
    }

private:
    KeySym firstKeysym(int code) {
        int perCode = 0;
        KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(code), 1, &perCode);
        const KeySym first = (syms && perCode > 0) ? syms[0] : NoSymbol;
        if (syms) XFree(syms);
        return first;
    }
    void set(int code, KeySym keysym) {
        XChangeKeyboardMapping(display_, code, 1, &keysym, 1);
        XSync(display_, False);
    }

    Display* display_;
    std::vector<std::pair<int, KeySym>> saved_;
};

bool has(const std::vector<HoldKey>& keys, HoldKey key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Fn is offered exactly when a key of the session's keyboard map sends it, and so is Right Super;
// the map is read afresh each time.
TEST(HoldKeyAvailabilityDesktopTest, FollowsTheSessionsKeyboardMap) {
    KeyboardMapEdit edit;
    ASSERT_TRUE(edit.connected());
    edit.removeEverywhere(fnKeysym);
    edit.removeEverywhere(XK_Super_R);
    auto keys = holdKeysOnThisKeyboard();
    EXPECT_FALSE(has(keys, HoldKey::fn));
    EXPECT_FALSE(has(keys, HoldKey::rightCommand));
    EXPECT_FALSE(holdKeyOnThisKeyboard(HoldKey::fn));

    const int code = edit.unusedKeyCode();
    ASSERT_NE(code, 0);
    edit.assign(code, fnKeysym);
    const auto keysyms = platform::events::keyboardKeysyms();
    ASSERT_TRUE(keysyms);
    EXPECT_TRUE(std::binary_search(keysyms->begin(), keysyms->end(), fnKeysym));
    keys = holdKeysOnThisKeyboard();
    EXPECT_TRUE(has(keys, HoldKey::fn));
    EXPECT_FALSE(has(keys, HoldKey::rightCommand));
    EXPECT_TRUE(holdKeyOnThisKeyboard(HoldKey::fn));
}
}  // namespace
}  // namespace voxtil
