/*
 * Sends synthetic key presses through a real X display and checks what the hold-key tap hands to
 * its handler, so it needs a running X server. Events pile up in the loop until the test runs it.
 */
#include "voxtil/desktop/X11HotkeyTap.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/events/SyntheticKeyboard.h"

#include <X11/keysym.h>

namespace voxtil {
namespace {

// The Right Alt hold key (stored as "rightOption") is the right Alt key; XTest presses it as a user would.
TEST(X11HotkeyTapDesktopTest, TheHoldKeyReachesTheHandlerOnTheMainLoop) {
    platform::dispatch::ManualMainLoop loop;
    auto tap = X11HotkeyTap::factory(loop)(HoldKey::rightOption);
    std::vector<HotkeyTap::Event> events;
    tap->setHandler([&](HotkeyTap::Event e) {
        EXPECT_TRUE(loop.isMainThread());
        events.push_back(e);
    });
    ASSERT_TRUE(tap->start());
    EXPECT_TRUE(tap->hasPort());
    EXPECT_TRUE(tap->isPortEnabled());

    platform::events::SyntheticKeyboard keyboard;
    // The first press and release give pressed and released. In the second hold C goes down while
    // Right Alt is held, which gives interrupted.
    keyboard.postKey(XK_Alt_R, true);
    keyboard.postKey(XK_Alt_R, false);
    keyboard.postKey(XK_Alt_R, true);
    keyboard.postKey(XK_c, true);
    keyboard.postKey(XK_c, false);
    keyboard.postKey(XK_Alt_R, false);
    // The handler runs only while the loop is being run.
    loop.runUntil([&] { return events.size() >= 4; });
    EXPECT_EQ(events,
              (std::vector<HotkeyTap::Event>{HotkeyTap::Event::pressed, HotkeyTap::Event::released,
                                             HotkeyTap::Event::pressed, HotkeyTap::Event::interrupted}));

    tap->stop();
    EXPECT_FALSE(tap->hasPort());
    EXPECT_FALSE(tap->isPortEnabled());
    tap->stop();
}

}  // namespace
}  // namespace voxtil
