#include "platform/events/SyntheticKeyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/appkit/GtkPasteboard.h"
#include "testing/desktop/KeyboardLayouts.h"
#include "testing/desktop/TestWindow.h"

namespace platform::events {
namespace {

using testing::desktop::pumpUntil;

// The key codes of the server's map that make no character: the spares a typed character off the
// layout can go on.
int spareKeyCodes() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    int low = 0, high = 0, perCode = 0;
    XDisplayKeycodes(display, &low, &high);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &perCode);
    int spare = 0;
    for (int code = 0; map && code <= high - low; ++code) {
        bool empty = true;
        for (int i = 0; i < perCode; ++i) empty = empty && map[code * perCode + i] == NoSymbol;
        spare += empty ? 1 : 0;
    }
    if (map) XFree(map);
    XCloseDisplay(display);
    return spare;
}

// `count` characters no layout has a key for, from the `first`th on, as UTF-8.
std::string offLayout(int first, int count) {
    std::string text;
    for (char32_t c = U'\u4e00' + static_cast<char32_t>(first); count-- > 0; ++c) {
        text += static_cast<char>(0xe0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        text += static_cast<char>(0x80 | (c & 0x3f));
    }
    return text;
}

// Characters off the layout are typed on the spare key codes, each its own: a text that takes every
// spare arrives whole; the next one, holding a character typed before and a new one, arrives whole
// too (the new one does not take the spare the old one is on); and a text with more characters off
// the layout than there are spares is not typed at all rather than typed with some characters as
// others. Keys arrive in order, so a key typed after it shows that nothing of it came.
TEST(SyntheticKeyboardDesktopTest, EveryCharacterOffTheLayoutArrivesAsItself) {
    ASSERT_TRUE(testing::desktop::initGtk());
    const int spares = spareKeyCodes();
    ASSERT_GE(spares, 2);
    testing::desktop::TestWindow window;
    ASSERT_TRUE(window.waitForFocus());
    SyntheticKeyboard keyboard;

    std::string expected;
    const auto typed = [&](const std::string& text) {
        expected += text;
        EXPECT_TRUE(keyboard.typeText(text));
        return pumpUntil([&] { return window.text().size() >= expected.size(); }, std::chrono::seconds(10));
    };
    ASSERT_TRUE(typed(offLayout(0, spares)));
    EXPECT_EQ(window.text(), expected);
    ASSERT_TRUE(typed(offLayout(0, 1) + offLayout(spares, 1)));
    EXPECT_EQ(window.text(), expected);

    EXPECT_FALSE(keyboard.typeText(offLayout(spares + 1, spares + 1)));
    ASSERT_TRUE(typed("x"));
    EXPECT_EQ(window.text(), expected);
}

// The user's Caps Lock does not turn the typed text's case around: the text arrives as given (not
// "qUICK bROWN fOX"), and the lock is on again afterwards, so what the user types next is as before.
TEST(SyntheticKeyboardDesktopTest, CapsLockLeavesTypedTextAsGiven) {
    ASSERT_TRUE(testing::desktop::initGtk());
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const auto capsLocked = [display] {
        XkbStateRec state{};
        return XkbGetState(display, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask) != 0;
    };
    struct Unlock {
        Display* display;
        ~Unlock() {
            XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
            XCloseDisplay(display);
        }
    } unlock{display};
    ASSERT_TRUE(XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask));
    XSync(display, False);
    ASSERT_TRUE(capsLocked());

    testing::desktop::TestWindow window;
    ASSERT_TRUE(window.waitForFocus());
    SyntheticKeyboard keyboard;
    const std::string typed = "Quick Brown Fox, 42!";
    ASSERT_TRUE(keyboard.typeText(typed));
    ASSERT_TRUE(pumpUntil([&] { return window.text().size() >= typed.size(); }, std::chrono::seconds(10)));
    EXPECT_EQ(window.text(), typed);
    keyboard.sync();
    EXPECT_TRUE(capsLocked());
}

// Keys go out for the layout in use, not the first one: with US and Dvorak set up and Dvorak in
// use (a locked group, as desktops switch input sources), typed text arrives as given, also the
// letters whose keys differ, and the paste keystroke is Control+V, not the Control+K of the US "v"
// key.
TEST(SyntheticKeyboardDesktopTest, KeysFollowTheLayoutInUse) {
    ASSERT_TRUE(testing::desktop::initGtk());
    const testing::desktop::SecondLayoutInUse dvorak("us,us", ",dvorak");
    ASSERT_TRUE(dvorak.inUse());

    testing::desktop::TestWindow window;
    ASSERT_TRUE(window.waitForFocus());
    SyntheticKeyboard keyboard;
    const std::string typed = "xv, Quick Brown Fox;";
    ASSERT_TRUE(keyboard.typeText(typed));
    ASSERT_TRUE(pumpUntil([&] { return window.text().size() >= typed.size(); }, std::chrono::seconds(10)));
    EXPECT_EQ(window.text(), typed);

    appkit::GtkPasteboard pasteboard;
    pasteboard.writeLazyText([] { return std::string(" pasted"); }, {});
    ASSERT_TRUE(keyboard.postPaste());
    EXPECT_TRUE(pumpUntil([&] { return window.text() == typed + " pasted"; }, std::chrono::seconds(10)))
        << window.text();
}

}  // namespace
}  // namespace platform::events
