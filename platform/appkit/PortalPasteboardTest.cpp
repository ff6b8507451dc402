#include "platform/appkit/PortalPasteboard.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/appkit/SelectionPipes.h"
#include "platform/events/DesktopPortal.h"
#include "testing/desktop/FakePortal.h"
#include "testing/desktop/MainContext.h"
#include "testing/desktop/PrivateBus.h"

namespace platform::appkit {
namespace {

using testing::desktop::FakePortal;
using testing::desktop::pumpUntil;

constexpr const char* clipboardInterface = "org.freedesktop.portal.Clipboard";

struct PortalFixture {
    testing::desktop::PrivateBus bus;
    FakePortal fake{bus.address(), {"org.freedesktop.portal.RemoteDesktop", clipboardInterface}};
    std::shared_ptr<platform::events::DesktopPortal> portal;
    std::shared_ptr<platform::events::PortalRemoteDesktop> session;

    void start() {
        std::string problem;
        portal = platform::events::DesktopPortal::connect(bus.address(), problem);
        ASSERT_TRUE(portal) << problem;
        session = std::make_shared<platform::events::PortalRemoteDesktop>(
            portal, platform::events::PortalRemoteDesktop::Options{true, true},
            platform::events::PortalStateHandler{});
        ASSERT_TRUE(pumpUntil([&] { return session->state() != platform::events::PortalState::starting; }));
        ASSERT_TRUE(session->hasClipboard());
    }

    void ownerChanged(const std::vector<const char*>& types, bool ours) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        std::vector<const gchar*> named(types.begin(), types.end());
        named.push_back(nullptr);
        g_variant_builder_add(&options, "{sv}", "mime_types", g_variant_new_strv(named.data(), -1));
        g_variant_builder_add(&options, "{sv}", "session_is_owner", g_variant_new_boolean(ours));
        fake.emit(clipboardInterface, "SelectionOwnerChanged",
                  g_variant_new("(o@a{sv})", fake.sessions().at(0).c_str(), g_variant_builder_end(&options)));
    }
};

std::vector<PasteboardItem> snapshotOf(Pasteboard& pasteboard) {
    std::optional<std::vector<PasteboardItem>> items;
    pasteboard.snapshot([&](std::vector<PasteboardItem> got) { items = std::move(got); });
    EXPECT_TRUE(pumpUntil([&] { return items.has_value(); }));
    return items.value_or(std::vector<PasteboardItem>{});
}

// Lazy text is made when a reader asks, once per transfer; a fixed item is written as it is; a
// type not offered is reported as failed to the portal.
TEST(PortalPasteboardTest, ReadersGetTheTextMadeWhenTheyAsk) {
    PortalFixture f;
    ASSERT_NO_FATAL_FAILURE(f.start());
    PortalPasteboard pasteboard(f.session);
    int made = 0;
    pasteboard.writeLazyText(
        [&] {
            ++made;
            return std::string("dictated words");
        },
        {{"x-special/marker", "", 8, "1"}});
    EXPECT_EQ(pasteboard.changeCount(), 1);
    EXPECT_EQ(made, 0);
    EXPECT_NE(f.fake.calls().back().find("'text/plain;charset=utf-8'"), std::string::npos)
        << f.fake.calls().back();
    EXPECT_NE(f.fake.calls().back().find("'x-special/marker'"), std::string::npos);

    const std::string handle = f.fake.sessions().at(0);
    f.fake.emit(clipboardInterface, "SelectionTransfer",
                g_variant_new("(osu)", handle.c_str(), "text/plain;charset=utf-8", 1u));
    f.fake.emit(clipboardInterface, "SelectionTransfer",
                g_variant_new("(osu)", handle.c_str(), "x-special/marker", 2u));
    f.fake.emit(clipboardInterface, "SelectionTransfer",
                g_variant_new("(osu)", handle.c_str(), "image/png", 3u));
    ASSERT_TRUE(pumpUntil([&] { return f.fake.written().size() >= 3; }));
    const auto written = f.fake.written();
    EXPECT_EQ(written.at(1), std::make_pair(true, std::string("dictated words")));
    EXPECT_EQ(written.at(2), std::make_pair(true, std::string("1")));
    EXPECT_FALSE(written.at(3).first);
    EXPECT_EQ(made, 1);

    // Our own item reads back without the portal.
    const auto own = snapshotOf(pasteboard);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].front().type, "x-special/marker");
    EXPECT_EQ(own[0].back().data, "dictated words");

    pasteboard.writeItems({{{"text/html", "", 8, "<b>restored</b>"}}});
    EXPECT_EQ(pasteboard.changeCount(), 2);
    f.fake.emit(clipboardInterface, "SelectionTransfer",
                g_variant_new("(osu)", handle.c_str(), "text/html", 4u));
    ASSERT_TRUE(pumpUntil([&] { return f.fake.written().count(4) == 1; }));
    EXPECT_EQ(f.fake.written().at(4), std::make_pair(true, std::string("<b>restored</b>")));
}

// Another program taking the clipboard over counts as a change, and its contents are read through
// the portal, every type it offers.
TEST(PortalPasteboardTest, ATakeoverIsNoticedAndTheNewContentsRead) {
    PortalFixture f;
    ASSERT_NO_FATAL_FAILURE(f.start());
    PortalPasteboard pasteboard(f.session);
    pasteboard.writeLazyText([] { return std::string("ours"); }, {});
    const long before = pasteboard.changeCount();
    f.ownerChanged({"text/plain;charset=utf-8"}, true);
    f.ownerChanged({"text/plain;charset=utf-8", "text/html"}, false);
    ASSERT_TRUE(pumpUntil([&] { return pasteboard.changeCount() != before; }));
    EXPECT_EQ(pasteboard.changeCount(), before + 1) << "our own announcement is no takeover";

    f.fake.selectionData("text/plain;charset=utf-8", "theirs");
    f.fake.selectionData("text/html", "<i>theirs</i>");
    const auto items = snapshotOf(pasteboard);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], (PasteboardItem{{"text/plain;charset=utf-8", "", 8, "theirs"},
                                        {"text/html", "", 8, "<i>theirs</i>"}}));

    pasteboard.clearContents();
    EXPECT_EQ(pasteboard.changeCount(), before + 2);
    EXPECT_NE(f.fake.calls().back().find("'mime_types': <@as []>"), std::string::npos)
        << f.fake.calls().back();
}

// An owner offering far more types than any real one: only the first types are asked of the portal
// (each answer is a pipe held open until read, and each request waits on the portal), and they are
// read whole.
TEST(PortalPasteboardTest, AnOwnerOfferingHundredsOfTypesIsAskedForTheFirstOnly) {
    PortalFixture f;
    ASSERT_NO_FATAL_FAILURE(f.start());
    const std::size_t asked = selectionpipes::SnapshotSizes{}.types;
    std::vector<std::string> types;
    for (std::size_t i = 0; i < asked + 100; ++i)
        types.push_back("application/x-voxtil-" + std::to_string(1000 + i));
    std::vector<const char*> named;
    for (const auto& type : types) {
        named.push_back(type.c_str());
        f.fake.selectionData(type, "data of " + type);
    }
    f.ownerChanged(named, false);
    ASSERT_TRUE(pumpUntil([&] { return f.session->selectionTypes().size() == types.size(); }));
    PortalPasteboard pasteboard(f.session);
    const auto items = snapshotOf(pasteboard);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(items[0].size(), asked);
    for (std::size_t i = 0; i < asked; ++i) {
        EXPECT_EQ(items[0][i], (PasteboardEntry{types[i], "", 8, "data of " + types[i]})) << i;
    }
    const auto calls = f.fake.calls();
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(
                  calls.begin(), calls.end(),
                  [](const std::string& call) { return call.rfind("Clipboard.SelectionRead", 0) == 0; })),
              asked);
}

// A portal that never answers holds up a snapshot for the read limit once, not once per type the
// owner offers: the requests for the types' pipes go out until the limit is used up. The requests
// are dropped on their way out, as to a portal that hangs.
TEST(PortalPasteboardTest, APortalThatDoesNotAnswerCostsTheReadLimitOnceForAllTypes) {
    PortalFixture f;
    ASSERT_NO_FATAL_FAILURE(f.start());
    f.ownerChanged({"text/plain;charset=utf-8", "text/html", "UTF8_STRING", "STRING", "TEXT"}, false);
    ASSERT_TRUE(pumpUntil([&] { return f.session->selectionTypes().size() == 5; }));
    // Filters run on the bus's own thread, and may still be running as one is removed.
    static std::atomic<int> asked;
    asked = 0;
    const auto drop = [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
                         gpointer data) -> GDBusMessage* {
        if (incoming || g_strcmp0(g_dbus_message_get_member(message), "SelectionRead") != 0) return message;
        ++*static_cast<std::atomic<int>*>(data);
        g_object_unref(message);
        return nullptr;
    };
    const guint filter = g_dbus_connection_add_filter(f.portal->connection(), drop, &asked, nullptr);
    PortalPasteboard pasteboard(f.session, std::chrono::milliseconds(50));
    EXPECT_TRUE(snapshotOf(pasteboard).empty());
    g_dbus_connection_remove_filter(f.portal->connection(), filter);
    EXPECT_EQ(asked.load(), 1);
}

// What was on the clipboard before anything of ours: the desktop announces the owner's types once
// the session has the clipboard, and they are kept for the first save, made by a pasteboard that
// did not exist yet. (The portal offers no call asking for the current owner; a desktop that sends
// no announcement leaves nothing to read.)
TEST(PortalPasteboardTest, TheOwnerAnnouncedAsTheSessionStartsIsReadForTheFirstSave) {
    PortalFixture f;
    ASSERT_NO_FATAL_FAILURE(f.start());
    f.ownerChanged({"text/plain;charset=utf-8"}, false);
    f.fake.selectionData("text/plain;charset=utf-8", "copied before the start");
    ASSERT_TRUE(pumpUntil([&] { return f.session->selectionTypes().size() == 1; }));
    PortalPasteboard pasteboard(f.session);
    const auto items = snapshotOf(pasteboard);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], (PasteboardItem{{"text/plain;charset=utf-8", "", 8, "copied before the start"}}));
}

// Before the desktop has granted the clipboard nothing is read and nothing is taken over.
TEST(PortalPasteboardTest, WithoutAGrantedClipboardItIsEmptyAndTakesNoWrites) {
    PortalFixture f;
    f.fake.grant(1, false);
    std::string problem;
    auto portal = platform::events::DesktopPortal::connect(f.bus.address(), problem);
    ASSERT_TRUE(portal);
    auto session = std::make_shared<platform::events::PortalRemoteDesktop>(
        portal, platform::events::PortalRemoteDesktop::Options{true, true},
        platform::events::PortalStateHandler{});
    PortalPasteboard pasteboard(session);
    pasteboard.writeLazyText([] { return std::string("lost"); }, {});
    EXPECT_EQ(pasteboard.changeCount(), 0);
    pasteboard.clearContents();
    EXPECT_EQ(pasteboard.changeCount(), 0) << "a clear the portal did not take was counted";
    EXPECT_TRUE(snapshotOf(pasteboard).empty());
    ASSERT_TRUE(pumpUntil([&] { return session->state() != platform::events::PortalState::starting; }));
    EXPECT_FALSE(session->hasClipboard());
    EXPECT_TRUE(snapshotOf(pasteboard).empty());
    EXPECT_FALSE(f.fake.called("Clipboard.SetSelection"));
}

}  // namespace
}  // namespace platform::appkit
