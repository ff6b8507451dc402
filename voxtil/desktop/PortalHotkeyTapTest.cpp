/*
 * Runs a PortalHotkeyTap against a fake portal on a private bus, so the whole path from D-Bus
 * signal to hotkey event is exercised. The tap reports twice: hold events go to the handler set on
 * it, and the state of its portal session goes to the callback given at construction. Both are
 * filled while the main context is pumped, so the tests wait with pumpUntil before they check
 * either list.
 */
#include "voxtil/desktop/PortalHotkeyTap.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/events/DesktopPortal.h"
#include "testing/desktop/FakePortal.h"
#include "testing/desktop/MainContext.h"
#include "testing/desktop/PrivateBus.h"

namespace voxtil {
namespace {

using Event = HotkeyTap::Event;
using platform::events::PortalState;
using testing::desktop::pumpUntil;

constexpr const char* shortcuts = "org.freedesktop.portal.GlobalShortcuts";

// Sends a shortcut signal for the first session the fake holds. The at(0) throws while no session
// exists, so a test has to wait for the running state first. The empty options array needs its
// element type spelled out, as GLib cannot infer it from zero children.
void signal(testing::desktop::FakePortal& fake, const char* name) {
    fake.emit(shortcuts, name,
              g_variant_new("(ost@a{sv})", fake.sessions().at(0).c_str(), "dictate", guint64{5},
                            g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
}

// The desktop's shortcut holds like the key: activation presses, deactivation releases, a repeated
// activation is no second press, and a session the desktop ends mid-hold releases.
TEST(PortalHotkeyTapTest, TheDesktopsShortcutPressesAndReleases) {
    testing::desktop::PrivateBus bus;
    testing::desktop::FakePortal fake(bus.address(), {shortcuts});
    std::string problem;
    auto portal = platform::events::DesktopPortal::connect(bus.address(), problem);
    ASSERT_TRUE(portal) << problem;
    std::vector<PortalState> told;
    auto tap = PortalHotkeyTap::factory(
        portal, [&](PortalState state, const std::string&) { told.push_back(state); })(HoldKey::rightCommand);
    std::vector<Event> events;
    tap->setHandler([&](Event e) { events.push_back(e); });
    ASSERT_TRUE(tap->start());
    // A true start() does not mean the shortcut is bound yet; the outcome arrives through the
    // state callback.
    ASSERT_TRUE(pumpUntil([&] { return !told.empty(); }));
    ASSERT_EQ(told.front(), PortalState::running);
    // The check is tied to the call order: the third call recorded has to be the one that carries
    // the trigger, so an extra portal call before it would move the index.
    EXPECT_NE(fake.calls().at(2).find("'preferred_trigger': <'Super_R'>"), std::string::npos)
        << fake.calls().at(2);

    signal(fake, "Activated");
    signal(fake, "Activated");
    signal(fake, "Deactivated");
    signal(fake, "Activated");
    // Four signals make three events, since the second activation adds none. Waiting for the third
    // makes sure the hold is down when the session closes, which is what makes the fourth event, a
    // release, appear.
    ASSERT_TRUE(pumpUntil([&] { return events.size() >= 3; }));
    fake.closeSession(fake.sessions().at(0));
    ASSERT_TRUE(pumpUntil([&] { return told.size() >= 2; }));
    EXPECT_EQ(events, (std::vector<Event>{Event::pressed, Event::released, Event::pressed, Event::released}));
    EXPECT_EQ(told.back(), PortalState::closed);
    tap->stop();
    // The desktop has already ended this session, so stop() must not ask it to close the session
    // again.
    EXPECT_TRUE(fake.closedSessions().empty());
}

// The trigger bound is kept: a later start with the same hold key binds nothing (the desktop keeps
// the shortcut and does not ask again), another hold key binds again and is kept in its place.
TEST(PortalHotkeyTapTest, TheShortcutIsBoundAgainOnlyForAnotherHoldKey) {
    testing::desktop::PrivateBus bus;
    testing::desktop::FakePortal fake(bus.address(), {shortcuts});
    std::string problem;
    auto portal = platform::events::DesktopPortal::connect(bus.address(), problem);
    ASSERT_TRUE(portal) << problem;
    // Lives outside the loop because it stands for the stored setting: each round makes a new tap,
    // and this value is all that carries over on the tap's side.
    std::optional<std::string> kept;
    const PortalHotkeyTap::BoundTrigger bound{[&] { return kept; },
                                              [&](const std::string& trigger) { kept = trigger; }};
    struct Case {
        HoldKey key;
        bool binds;
        const char* kept;
    };
    const Case cases[] = {
        {HoldKey::rightCommand, true, "Super_R"},
        {HoldKey::rightCommand, false, "Super_R"},
        {HoldKey::rightOption, true, "Alt_R"},
    };
    // The fake's call list grows over all rounds, so each round compares totals: 1, 1 and 2 binds
    // give differences of 1, 0 and 1.
    int binds = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(PortalHotkeyTap::preferredTrigger(c.key));
        std::vector<PortalState> told;
        auto tap = PortalHotkeyTap::factory(
            portal, [&](PortalState state, const std::string&) { told.push_back(state); }, bound)(c.key);
        ASSERT_TRUE(tap->start());
        ASSERT_TRUE(pumpUntil([&] { return !told.empty(); }));
        EXPECT_EQ(told.front(), PortalState::running);
        int nowBinds = 0;
        std::string lastBind;
        for (const auto& call : fake.calls()) {
            // rfind with position 0 can match at the start only, which makes this a prefix test.
            if (call.rfind("GlobalShortcuts.BindShortcuts", 0) == 0) {
                ++nowBinds;
                lastBind = call;
            }
        }
        EXPECT_EQ(nowBinds - binds, c.binds ? 1 : 0);
        if (c.binds) {
            EXPECT_NE(lastBind.find(c.kept), std::string::npos) << lastBind;
        }
        binds = nowBinds;
        EXPECT_EQ(kept, std::optional<std::string>(c.kept));
    }
}

TEST(PortalHotkeyTapTest, ARefusedShortcutDoesNotStartAndWithoutAPortalNeither) {
    testing::desktop::PrivateBus bus;
    std::string problem;
    auto portal = platform::events::DesktopPortal::connect(bus.address(), problem);
    ASSERT_TRUE(portal) << problem;
    {
        // Has to run before the fake portal joins the bus. With nobody to answer, start() itself
        // returns false, unlike a refusal, which comes later through the callback.
        PortalHotkeyTap tap(HoldKey::rightOption, portal);
        EXPECT_FALSE(tap.start()) << "no portal on the bus";
    }
    testing::desktop::FakePortal fake(bus.address(), {shortcuts});
    // Set before start(), so that the answer is in place when the bind request arrives.
    fake.respond("BindShortcuts", 1);
    std::vector<PortalState> told;
    PortalHotkeyTap tap(HoldKey::rightOption, portal,
                        [&](PortalState state, const std::string&) { told.push_back(state); });
    std::vector<Event> events;
    tap.setHandler([&](Event e) { events.push_back(e); });
    EXPECT_TRUE(tap.start()) << "waiting on the user";
    ASSERT_TRUE(pumpUntil([&] { return !told.empty(); }));
    // Comparing the whole list also proves that running was not reported before the refusal.
    EXPECT_EQ(told, std::vector<PortalState>{PortalState::refused});
    EXPECT_TRUE(events.empty()) << "no hold to end";
    EXPECT_EQ(PortalHotkeyTap::preferredTrigger(HoldKey::rightOption), "Alt_R");
}

}  // namespace
}  // namespace voxtil
