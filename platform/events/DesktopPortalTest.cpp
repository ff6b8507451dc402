#include "platform/events/DesktopPortal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <regex>

#include "platform/events/TypedTextCases.h"
#include "testing/desktop/FakePortal.h"
#include "testing/desktop/GlibComplaints.h"
#include "testing/desktop/MainContext.h"
#include "testing/desktop/PrivateBus.h"

namespace platform::events {
namespace {

using testing::desktop::FakePortal;
using testing::desktop::GlibComplaints;
using testing::desktop::pumpUntil;

constexpr const char* shortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* remoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* clipboard = "org.freedesktop.portal.Clipboard";

std::shared_ptr<DesktopPortal> connectTo(const testing::desktop::PrivateBus& bus) {
    std::string problem;
    auto portal = DesktopPortal::connect(bus.address(), problem);
    EXPECT_TRUE(portal) << problem;
    return portal;
}

// The keysyms sent, with 1 for a press and 0 for a release, as the portal recorded them.
std::vector<std::pair<std::uint32_t, std::uint32_t>> keysymsSent(const FakePortal& fake) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;
    static const std::regex numbers(R"((-?\d+), (?:uint32 )?(\d+)\)$)");
    for (const auto& call : fake.calls()) {
        if (call.rfind("RemoteDesktop.NotifyKeyboardKeysym", 0) != 0) continue;
        std::smatch match;
        if (std::regex_search(call, match, numbers)) {
            keys.emplace_back(static_cast<std::uint32_t>(std::stol(match[1])), std::stoul(match[2]));
        }
    }
    return keys;
}

std::vector<std::string> methodsCalled(const FakePortal& fake) {
    std::vector<std::string> methods;
    for (const auto& call : fake.calls()) methods.push_back(call.substr(0, call.find(' ')));
    return methods;
}

TEST(DesktopPortalTest, TheShortcutIsBoundOnceAndItsSignalsArePressAndRelease) {
    testing::desktop::PrivateBus bus;
    FakePortal fake(bus.address(), {shortcuts});
    auto portal = connectTo(bus);
    ASSERT_TRUE(portal);
    EXPECT_EQ(portal->version(shortcuts), 1u);
    EXPECT_EQ(portal->version(remoteDesktop), std::nullopt) << "not offered by this desktop";

    std::vector<bool> presses;
    std::vector<PortalState> states;
    auto shortcut = std::make_unique<PortalShortcut>(
        portal, PortalShortcut::Binding{"dictate", "Hold to dictate", "Alt_R"},
        [&](bool pressed) { presses.push_back(pressed); },
        [&](PortalState state, const std::string&) { states.push_back(state); });
    ASSERT_TRUE(pumpUntil([&] { return shortcut->state() != PortalState::starting; }));
    ASSERT_EQ(shortcut->state(), PortalState::running);
    EXPECT_EQ(methodsCalled(fake),
              (std::vector<std::string>{"GlobalShortcuts.CreateSession", "GlobalShortcuts.ListShortcuts",
                                        "GlobalShortcuts.BindShortcuts"}));
    const std::string bind = fake.calls().at(2);
    EXPECT_NE(bind.find("'dictate'"), std::string::npos) << bind;
    EXPECT_NE(bind.find("'preferred_trigger': <'Alt_R'>"), std::string::npos) << bind;
    EXPECT_NE(bind.find("'description': <'Hold to dictate'>"), std::string::npos) << bind;
    ASSERT_EQ(fake.sessions().size(), 1u);
    const std::string session = fake.sessions()[0];

    const auto signal = [&](const char* name, const std::string& onSession, const char* id) {
        fake.emit(shortcuts, name,
                  g_variant_new("(ost@a{sv})", onSession.c_str(), id, guint64{1},
                                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    };
    signal("Activated", session, "dictate");
    signal("Activated", session, "another");
    signal("Activated", "/org/freedesktop/portal/desktop/session/x/other", "dictate");
    signal("Deactivated", session, "dictate");
    ASSERT_TRUE(pumpUntil([&] { return presses.size() >= 2; }));
    // The other shortcut and the other session's signals came between and were not taken.
    testing::desktop::drainMainContext();
    EXPECT_EQ(presses, (std::vector<bool>{true, false}));
    EXPECT_EQ(states, (std::vector<PortalState>{PortalState::running}));

    shortcut.reset();
    EXPECT_EQ(fake.closedSessions(), (std::vector<std::string>{session}))
        << "the session ends with the object";
}

// A request the user refuses (response 1) or the portal cannot grant (2) stops the session there:
// the later steps are never asked for, the state says which, and no key goes out.
TEST(DesktopPortalTest, ARefusedOrFailedRequestStopsTheSessionThere) {
    struct Case {
        const char* method;
        std::uint32_t code;
        bool shortcut;
        PortalState expected;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"CreateSession", 1, true, PortalState::refused, {"GlobalShortcuts.CreateSession"}},
        {"BindShortcuts",
         1,
         true,
         PortalState::refused,
         {"GlobalShortcuts.CreateSession", "GlobalShortcuts.ListShortcuts", "GlobalShortcuts.BindShortcuts",
          "Session.Close"}},
        {"BindShortcuts",
         2,
         true,
         PortalState::failed,
         {"GlobalShortcuts.CreateSession", "GlobalShortcuts.ListShortcuts", "GlobalShortcuts.BindShortcuts",
          "Session.Close"}},
        {"CreateSession", 2, false, PortalState::failed, {"RemoteDesktop.CreateSession"}},
        {"SelectDevices",
         1,
         false,
         PortalState::refused,
         {"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices", "Session.Close"}},
        {"Start",
         1,
         false,
         PortalState::refused,
         {"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices", "RemoteDesktop.Start",
          "Session.Close"}},
        {"Start",
         2,
         false,
         PortalState::failed,
         {"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices", "RemoteDesktop.Start",
          "Session.Close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.code));
        testing::desktop::PrivateBus bus;
        FakePortal fake(bus.address(), {shortcuts, remoteDesktop});
        fake.respond(c.method, c.code);
        auto portal = connectTo(bus);
        ASSERT_TRUE(portal);
        std::string reason;
        const auto told = [&](PortalState, const std::string& why) { reason = why; };
        if (c.shortcut) {
            PortalShortcut shortcut(
                portal, {"dictate", "Hold to dictate", ""}, [](bool) { ADD_FAILURE(); }, told);
            ASSERT_TRUE(pumpUntil([&] { return shortcut.state() != PortalState::starting; }));
            EXPECT_EQ(shortcut.state(), c.expected);
        } else {
            auto session =
                std::make_shared<PortalRemoteDesktop>(portal, PortalRemoteDesktop::Options{}, told);
            ASSERT_TRUE(pumpUntil([&] { return session->state() != PortalState::starting; }));
            EXPECT_EQ(session->state(), c.expected);
            PortalKeyboard keyboard(session);
            EXPECT_FALSE(keyboard.postPaste());
        }
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(methodsCalled(fake), c.calls);
    }
}

// The desktop keeps a bound shortcut: a later session finds it listed and binds nothing (the user
// is not asked again), still getting its presses; a changed trigger binds again.
TEST(DesktopPortalTest, AShortcutTheDesktopKeepsIsNotBoundAgain) {
    testing::desktop::PrivateBus bus;
    FakePortal fake(bus.address(), {shortcuts});
    auto portal = connectTo(bus);
    ASSERT_TRUE(portal);
    struct Case {
        const char* name;
        bool rebind;
        bool binds;
    };
    const Case cases[] = {
        {"first start", false, true},
        {"a later start", false, false},
        {"a changed trigger", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = fake.calls().size();
        std::vector<bool> presses;
        PortalShortcut shortcut(portal, {"dictate", "Hold to dictate", "Alt_R", c.rebind},
                                [&](bool pressed) { presses.push_back(pressed); }, {});
        ASSERT_TRUE(pumpUntil([&] { return shortcut.state() != PortalState::starting; }));
        ASSERT_EQ(shortcut.state(), PortalState::running);
        const auto methods = methodsCalled(fake);
        std::vector<std::string> expected{"GlobalShortcuts.CreateSession", "GlobalShortcuts.ListShortcuts"};
        if (c.binds) expected.emplace_back("GlobalShortcuts.BindShortcuts");
        EXPECT_EQ(std::vector<std::string>(methods.begin() + static_cast<long>(before), methods.end()),
                  expected);
        fake.emit(shortcuts, "Activated",
                  g_variant_new("(ost@a{sv})", fake.sessionOf("GlobalShortcuts").c_str(), "dictate",
                                guint64{1}, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
        ASSERT_TRUE(pumpUntil([&] { return !presses.empty(); }));
        EXPECT_EQ(presses, std::vector<bool>{true});
    }
}

// The remote-desktop grant persists: the first start asks the user and its token is kept; the next
// start offers it and the desktop asks nothing, giving a new token in its place. A token the desktop
// no longer takes is dropped and the session asked for afresh, which the user consents to again.
TEST(DesktopPortalTest, TheRemoteDesktopGrantIsAskedOnceAndRestoredByItsToken) {
    testing::desktop::PrivateBus bus;
    FakePortal fake(bus.address(), {remoteDesktop});
    auto portal = connectTo(bus);
    ASSERT_TRUE(portal);
    std::string stored;
    std::vector<std::string> kept;
    const auto start = [&] {
        PortalRemoteDesktop::Options options;
        options.restoreToken = stored;
        options.keepToken = [&](const std::string& token) {
            stored = token;
            kept.push_back(token);
        };
        auto session = std::make_shared<PortalRemoteDesktop>(portal, options, PortalStateHandler{});
        EXPECT_TRUE(pumpUntil([&] { return session->state() != PortalState::starting; }));
        EXPECT_EQ(session->state(), PortalState::running);
        EXPECT_TRUE(session->hasKeyboard());
    };
    using Selected = std::vector<std::pair<std::uint32_t, std::string>>;
    start();
    EXPECT_EQ(fake.consents(), 1u);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FALSE(stored.empty());
    const std::string first = stored;
    EXPECT_EQ(fake.selected(), (Selected{{2, ""}}));

    start();
    EXPECT_EQ(fake.consents(), 1u) << "restored without asking";
    EXPECT_EQ(fake.selected(), (Selected{{2, ""}, {2, first}}));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_NE(stored, first) << "each start's token replaces the last";
    const std::string second = stored;

    fake.forgetGrants();
    start();
    EXPECT_EQ(fake.consents(), 2u) << "asked afresh";
    EXPECT_EQ(fake.selected(), (Selected{{2, ""}, {2, first}, {2, second}, {2, ""}}));
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[2], "") << "the rejected token is dropped";
    EXPECT_FALSE(stored.empty());
    EXPECT_NE(stored, second);
    // The session the rejected token was offered on is closed, not left behind.
    EXPECT_EQ(fake.closedSessions().size(), fake.sessions().size());
}

TEST(DesktopPortalTest, PasteKeysAndTypedTextGoThroughTheRemoteDesktopKeyboard) {
    testing::desktop::PrivateBus bus;
    FakePortal fake(bus.address(), {remoteDesktop, clipboard});
    // Its requests' answers come where it says, not where our tokens would put them.
    fake.ignoreRequestTokens();
    auto portal = connectTo(bus);
    ASSERT_TRUE(portal);
    auto session = std::make_shared<PortalRemoteDesktop>(portal, PortalRemoteDesktop::Options{true, true},
                                                         PortalStateHandler{});
    ASSERT_TRUE(pumpUntil([&] { return session->state() != PortalState::starting; }));
    ASSERT_EQ(session->state(), PortalState::running);
    EXPECT_TRUE(session->hasKeyboard());
    EXPECT_TRUE(session->hasClipboard());
    // The keyboard is chosen and the clipboard asked for before the session starts.
    EXPECT_EQ(methodsCalled(fake),
              (std::vector<std::string>{"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices",
                                        "Clipboard.RequestClipboard", "RemoteDesktop.Start"}));
    EXPECT_NE(fake.calls()[1].find("'types': <uint32 1>"), std::string::npos) << fake.calls()[1];

    PortalKeyboard keyboard(session);
    using Keys = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    struct Case {
        std::function<bool()> send;
        Keys expected;
    };
    const Case cases[] = {
        {[&] { return keyboard.postPaste(); }, {{0xffe3, 1}, {'v', 1}, {'v', 0}, {0xffe3, 0}}},
        {[&] { return keyboard.postPaste(true); },
         {{0xffe3, 1}, {0xffe1, 1}, {'v', 1}, {'v', 0}, {0xffe1, 0}, {0xffe3, 0}}},
        {[&] { return keyboard.postShiftInsert(); }, {{0xffe1, 1}, {0xff63, 1}, {0xff63, 0}, {0xffe1, 0}}},
        // Latin-1 is its own keysym, a line end is Return (once for CR LF), the rest is offset.
        {[&] { return keyboard.typeText("\xC3\xA9\r\nx\t\xE2\x82\xAC"); },
         {{0xe9, 1},
          {0xe9, 0},
          {0xff0d, 1},
          {0xff0d, 0},
          {'x', 1},
          {'x', 0},
          {0xff09, 1},
          {0xff09, 0},
          {0x010020ac, 1},
          {0x010020ac, 0}}},
        // Other control characters are no keys: in a terminal they would be escapes and interrupts.
        {[&] { return keyboard.typeText("a\x1b[\x03\x7f\xC2\x9B"); },
         {{'a', 1}, {'a', 0}, {'[', 1}, {'[', 0}}},
    };
    std::size_t before = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(c.send());
        const auto sent = keysymsSent(fake);
        EXPECT_EQ(Keys(sent.begin() + static_cast<long>(before), sent.end()), c.expected);
        before = sent.size();
    }
    // Any text, broken UTF-8 too, is typed as every other keyboard types it.
    for (const auto& c : testcases::typedTextCases()) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(keyboard.typeText(c.text));
        Keys expected;
        for (const char32_t typed : c.typed) {
            const auto keysym = static_cast<std::uint32_t>(testcases::keysymOfTyped(typed));
            expected.push_back({keysym, 1});
            expected.push_back({keysym, 0});
        }
        const auto sent = keysymsSent(fake);
        EXPECT_EQ(Keys(sent.begin() + static_cast<long>(before), sent.end()), expected);
        before = sent.size();
    }
    EXPECT_TRUE(session->keycode(100, true));
    EXPECT_TRUE(fake.called("RemoteDesktop.NotifyKeyboardKeycode"));

    const std::string handle = fake.sessions().at(0);
    session.reset();
    keyboard = PortalKeyboard(nullptr);
    EXPECT_EQ(fake.closedSessions(), (std::vector<std::string>{handle}));
}

TEST(DesktopPortalTest, AKeyboardNotGrantedSendsNothing) {
    testing::desktop::PrivateBus bus;
    FakePortal fake(bus.address(), {remoteDesktop});
    fake.grant(0, false);
    auto portal = connectTo(bus);
    ASSERT_TRUE(portal);
    auto session = std::make_shared<PortalRemoteDesktop>(portal, PortalRemoteDesktop::Options{true, true},
                                                         PortalStateHandler{});
    ASSERT_TRUE(pumpUntil([&] { return session->state() != PortalState::starting; }));
    EXPECT_EQ(session->state(), PortalState::running);
    EXPECT_FALSE(session->hasKeyboard());
    EXPECT_FALSE(session->hasClipboard()) << "this desktop has no clipboard portal";
    EXPECT_FALSE(PortalKeyboard(session).postPaste());
    EXPECT_FALSE(session->setSelection({"text/plain"}));
    EXPECT_TRUE(keysymsSent(fake).empty());
}

TEST(DesktopPortalTest, TheClipboardIsOfferedWrittenToReadersAndRead) {
    testing::desktop::PrivateBus bus;
    FakePortal fake(bus.address(), {remoteDesktop, clipboard});
    auto portal = connectTo(bus);
    ASSERT_TRUE(portal);
    auto session = std::make_shared<PortalRemoteDesktop>(portal, PortalRemoteDesktop::Options{false, true},
                                                         PortalStateHandler{});
    ASSERT_TRUE(pumpUntil([&] { return session->state() != PortalState::starting; }));
    ASSERT_TRUE(session->hasClipboard());
    std::vector<std::string> asked;
    session->onTransfer([&](const std::string& type, int fd, std::function<void(bool)> done) {
        asked.push_back(type);
        const std::string data = type == "text/plain" ? "dictated words" : "";
        const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        close(fd);
        done(ok && !data.empty());
    });
    std::vector<std::pair<std::vector<std::string>, bool>> owners;
    session->onSelectionOwnerChanged(
        [&](const std::vector<std::string>& types, bool ours) { owners.emplace_back(types, ours); });

    ASSERT_TRUE(session->setSelection({"text/plain", "text/html"}));
    EXPECT_TRUE(fake.called("Clipboard.SetSelection"));
    EXPECT_NE(fake.calls().back().find("'mime_types': <['text/plain', 'text/html']>"), std::string::npos)
        << fake.calls().back();
    const std::string handle = fake.sessions().at(0);
    fake.emit(clipboard, "SelectionTransfer", g_variant_new("(osu)", handle.c_str(), "text/plain", 7u));
    fake.emit(clipboard, "SelectionTransfer", g_variant_new("(osu)", handle.c_str(), "image/png", 8u));
    // Another session's transfer is not ours to answer.
    fake.emit(clipboard, "SelectionTransfer",
              g_variant_new("(osu)", "/org/freedesktop/portal/desktop/session/x/y", "text/plain", 9u));
    ASSERT_TRUE(pumpUntil([&] { return fake.written().size() >= 2; }));
    const auto written = fake.written();
    EXPECT_EQ(written.at(7), std::make_pair(true, std::string("dictated words")));
    EXPECT_FALSE(written.at(8).first) << "a type we cannot give is reported as failed";
    EXPECT_EQ(asked, (std::vector<std::string>{"text/plain", "image/png"}));

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    const gchar* types[] = {"text/plain;charset=utf-8", nullptr};
    g_variant_builder_add(&options, "{sv}", "mime_types", g_variant_new_strv(types, -1));
    g_variant_builder_add(&options, "{sv}", "session_is_owner", g_variant_new_boolean(FALSE));
    fake.emit(clipboard, "SelectionOwnerChanged",
              g_variant_new("(o@a{sv})", handle.c_str(), g_variant_builder_end(&options)));
    ASSERT_TRUE(pumpUntil([&] { return !owners.empty(); }));
    EXPECT_EQ(owners[0], std::make_pair(std::vector<std::string>{"text/plain;charset=utf-8"}, false));
    EXPECT_EQ(session->selectionTypes(), std::vector<std::string>{"text/plain;charset=utf-8"});

    fake.selectionData("text/plain;charset=utf-8", "someone else's text");
    const int fd = session->readSelection("text/plain;charset=utf-8");
    ASSERT_GE(fd, 0);
    std::string read;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) read.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    EXPECT_EQ(read, "someone else's text");
}

// How a portal can get a selection reply wrong: another type than the one pipe, an index outside
// the fds it sent (past the end, or negative), an index with no fds at all.
struct MalformedPipe {
    const char* what;
    const char* body;  // in GVariant text form
    bool keepFds;
};

// Replaces each pipe-handing reply the client receives with the one the current case describes.
GDBusMessage* malformPipeReply(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    const auto* wrong = static_cast<std::atomic<const MalformedPipe*>*>(data)->load();
    if (!incoming || !wrong ||
        g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_RETURN ||
        g_strcmp0(g_dbus_message_get_signature(message), "h") != 0) {
        return message;
    }
    GDBusMessage* changed = g_dbus_message_copy(message, nullptr);
    g_object_unref(message);
    if (!changed) return nullptr;
    g_dbus_message_set_body(changed, g_variant_new_parsed(wrong->body));
    if (!wrong->keepFds) g_dbus_message_set_unix_fd_list(changed, nullptr);
    return changed;
}

// A selection reply of the wrong shape is no pipe: reading gives none, a reader's transfer is
// reported to the portal as failed without being offered to the writer, and GLib is never handed
// an index the fd list does not have.
TEST(DesktopPortalTest, AMalformedSelectionReplyGivesNoPipe) {
    testing::desktop::PrivateBus bus;
    FakePortal fake(bus.address(), {remoteDesktop, clipboard});
    auto portal = connectTo(bus);
    ASSERT_TRUE(portal);
    auto session = std::make_shared<PortalRemoteDesktop>(portal, PortalRemoteDesktop::Options{false, true},
                                                         PortalStateHandler{});
    ASSERT_TRUE(pumpUntil([&] { return session->state() != PortalState::starting; }));
    ASSERT_TRUE(session->hasClipboard());
    int offered = 0;
    session->onTransfer([&](const std::string&, int fd, std::function<void(bool)> done) {
        ++offered;
        close(fd);
        done(true);
    });
    fake.selectionData("text/plain", "someone else's text");
    const std::string handle = fake.sessions().at(0);

    const MalformedPipe cases[] = {
        {"another type", "('not a pipe',)", true},
        {"an index past the fds", "(@h 1,)", true},
        {"a negative index", "(@h -1,)", true},
        {"no fds", "(@h 0,)", false},
    };
    static std::atomic<const MalformedPipe*> wrong;
    const guint filter =
        g_dbus_connection_add_filter(portal->connection(), malformPipeReply, &wrong, nullptr);
    std::uint32_t serial = 0;
    for (const auto& c : cases) {
        GlibComplaints complaints;
        wrong = &c;
        EXPECT_EQ(session->readSelection("text/plain"), -1) << c.what;
        ++serial;
        fake.emit(clipboard, "SelectionTransfer",
                  g_variant_new("(osu)", handle.c_str(), "text/plain", serial));
        EXPECT_TRUE(pumpUntil([&] { return fake.written().count(serial) == 1; })) << c.what;
        EXPECT_FALSE(fake.written()[serial].first) << c.what;
        EXPECT_EQ(complaints.messages(), std::vector<std::string>{}) << c.what;
    }
    wrong = nullptr;
    g_dbus_connection_remove_filter(portal->connection(), filter);
    EXPECT_EQ(offered, 0);

    // A well-formed reply still gives the pipe.
    const int fd = session->readSelection("text/plain");
    ASSERT_GE(fd, 0);
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    close(fd);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "someone else's text");
}

TEST(DesktopPortalTest, TheDesktopEndingTheSessionIsNoticed) {
    testing::desktop::PrivateBus bus;
    FakePortal fake(bus.address(), {remoteDesktop});
    auto portal = connectTo(bus);
    ASSERT_TRUE(portal);
    std::vector<PortalState> states;
    auto session = std::make_shared<PortalRemoteDesktop>(
        portal, PortalRemoteDesktop::Options{},
        [&](PortalState state, const std::string&) { states.push_back(state); });
    ASSERT_TRUE(pumpUntil([&] { return session->state() == PortalState::running; }));
    fake.closeSession(fake.sessions().at(0));
    ASSERT_TRUE(pumpUntil([&] { return session->state() == PortalState::closed; }));
    EXPECT_EQ(states, (std::vector<PortalState>{PortalState::running, PortalState::closed}));
    EXPECT_FALSE(PortalKeyboard(session).postPaste());
    session.reset();
    EXPECT_TRUE(fake.closedSessions().empty()) << "a session the desktop ended is not closed again";
}

// Without a portal on the bus nothing is offered and a session fails at once, with the reason.
TEST(DesktopPortalTest, NoPortalOffersNothingAndFailsAtOnce) {
    testing::desktop::PrivateBus bus;
    auto portal = connectTo(bus);
    ASSERT_TRUE(portal);
    for (const char* interface : {shortcuts, remoteDesktop, clipboard})
        EXPECT_EQ(portal->version(interface), std::nullopt);
    std::string reason;
    PortalShortcut shortcut(
        portal, {"dictate", "Hold to dictate", ""}, [](bool) {},
        [&](PortalState, const std::string& why) { reason = why; });
    EXPECT_EQ(shortcut.state(), PortalState::failed);
    EXPECT_EQ(reason.rfind("CreateSession: ", 0), 0u) << reason;

    std::string problem;
    EXPECT_EQ(DesktopPortal::connect("unix:path=/nonexistent/voxtil-test-bus", problem), nullptr);
    EXPECT_EQ(problem.rfind("no session bus: ", 0), 0u) << problem;
}

}  // namespace
}  // namespace platform::events
