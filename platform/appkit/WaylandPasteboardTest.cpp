#include "platform/appkit/WaylandPasteboard.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>

#include "platform/appkit/SelectionPipes.h"
#include "platform/events/WaylandKeyboard.h"
#include "platform/events/WaylandSession.h"
#include "testing/desktop/HeadlessSway.h"
#include "testing/desktop/MainContext.h"
#include "testing/desktop/WaylandTestWindow.h"

namespace platform::appkit {
namespace {

using platform::events::WaylandSession;
using testing::desktop::pumpUntil;

class WaylandPasteboardTest : public testing::desktop::HeadlessSwayTest {
protected:
    // A client of its own: each pasteboard here stands for another program.
    static std::shared_ptr<WaylandSession> connect() {
        auto session = WaylandSession::connect(sway_->display());
        EXPECT_TRUE(session);
        return session;
    }

    static std::optional<std::vector<PasteboardItem>> snapshotOf(Pasteboard& board) {
        std::optional<std::vector<PasteboardItem>> result;
        board.snapshot([&](std::vector<PasteboardItem> items) { result = std::move(items); });
        pumpUntil([&] { return result.has_value(); }, std::chrono::seconds(10));
        return result;
    }

    static const PasteboardEntry* find(const PasteboardItem& item, const std::string& type) {
        for (const auto& entry : item) {
            if (entry.type == type) return &entry;
        }
        return nullptr;
    }
};

// Another program reads what was written, with every type and byte (data larger than a pipe holds,
// bytes that are not text), and the writer learns when the other program takes the selection over.
TEST_F(WaylandPasteboardTest, OtherProgramsReadTheItemAndTakeTheSelectionOver) {
    struct Case {
        WaylandPasteboard::Selection selection;
        PasteboardItem item;
    };
    std::string large(300000, 'x');
    for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>('a' + i % 26);
    const Case cases[] = {
        {WaylandPasteboard::Selection::clipboard,
         {{"text/plain;charset=utf-8", "", 8, "Grüße"}, {"application/x-voxtil-bytes", "", 8, std::string("a\0b\xff", 4)}}},
        {WaylandPasteboard::Selection::clipboard, {{"text/plain", "", 8, large}}},
        {WaylandPasteboard::Selection::primary, {{"text/plain;charset=utf-8", "", 8, "selected words"}}},
    };
    for (const auto& c : cases) {
        auto ours = WaylandPasteboard::create(connect(), c.selection);
        auto theirs = WaylandPasteboard::create(connect(), c.selection);
        ASSERT_TRUE(ours && theirs);
        const long before = ours->changeCount();
        ours->writeItems({c.item});
        EXPECT_EQ(ours->changeCount(), before + 1);
        // Their copy of the selection arrives with the compositor's next event.
        std::optional<std::vector<PasteboardItem>> seen;
        ASSERT_TRUE(pumpUntil(
            [&] {
                seen = snapshotOf(*theirs);
                return seen && seen->size() == 1 && find(seen->front(), c.item.front().type) &&
                       find(seen->front(), c.item.front().type)->data == c.item.front().data;
            },
            std::chrono::seconds(10)));
        for (const auto& entry : c.item) {
            const auto* read = find(seen->front(), entry.type);
            ASSERT_TRUE(read) << entry.type;
            EXPECT_EQ(read->data, entry.data) << entry.type;
        }
        // They write: ours counts the change, and reads their text.
        const long written = ours->changeCount();
        int asked = 0;
        theirs->writeLazyText([&] { ++asked; return std::string("theirs"); }, {});
        ASSERT_TRUE(pumpUntil([&] { return ours->changeCount() != written; }, std::chrono::seconds(10)));
        auto now = snapshotOf(*ours);
        ASSERT_TRUE(now && now->size() == 1);
        for (const auto& type : WaylandPasteboard::textTypes()) {
            ASSERT_TRUE(find(now->front(), type)) << type;
            EXPECT_EQ(find(now->front(), type)->data, "theirs");
        }
        EXPECT_GE(asked, 1);
    }
}

// The paste's round: the previous contents are saved, the text offered goes to the window that
// pastes, and the saved contents come back for the next reader.
TEST_F(WaylandPasteboardTest, ThePastedTextReachesTheWindowAndThePreviousContentsComeBack) {
    auto keyboard = platform::events::WaylandKeyboard::create(connect());
    ASSERT_TRUE(keyboard);
    testing::desktop::WaylandTestWindow window(sway_->display());
    ASSERT_TRUE(window.usable());
    ASSERT_TRUE(pumpUntil([&] { return window.focused(); }, std::chrono::seconds(10)));

    auto other = WaylandPasteboard::create(connect());
    auto ours = WaylandPasteboard::create(connect());
    ASSERT_TRUE(other && ours);
    other->writeItems({{{"text/plain;charset=utf-8", "", 8, "the user's own"}, {"text/html", "", 8, "<b>own</b>"}}});
    std::optional<std::vector<PasteboardItem>> saved;
    ASSERT_TRUE(pumpUntil(
        [&] {
            saved = snapshotOf(*ours);
            return saved && saved->size() == 1 && find(saved->front(), "text/html");
        },
        std::chrono::seconds(10)));

    const long otherWritten = other->changeCount();
    int made = 0;
    ours->writeLazyText([&] { ++made; return std::string("dictated text"); },
                        {{"x-kde-passwordManagerHint", "", 8, "secret"}});
    ASSERT_TRUE(pumpUntil([&] { return other->changeCount() != otherWritten; }, std::chrono::seconds(10)));
    ASSERT_TRUE(keyboard->postPaste());
    ASSERT_TRUE(pumpUntil([&] { return !window.pasted().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(window.pasted().back(), "dictated text");
    EXPECT_EQ(made, 1);

    // Put back: another reader gets the user's contents again, every type.
    const long before = ours->changeCount();
    ours->clearContents();
    ours->writeItems(*saved);
    EXPECT_EQ(ours->changeCount(), before + 2);
    auto reader = WaylandPasteboard::create(connect());
    ASSERT_TRUE(reader);
    std::optional<std::vector<PasteboardItem>> back;
    ASSERT_TRUE(pumpUntil(
        [&] {
            back = snapshotOf(*reader);
            return back && back->size() == 1 && find(back->front(), "text/html");
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(find(back->front(), "text/plain;charset=utf-8")->data, "the user's own");
    EXPECT_EQ(find(back->front(), "text/html")->data, "<b>own</b>");
}

// A program offering far more types than any real one holds no more of our descriptors while it
// is read than a snapshot asks for, and none afterwards: the first types it offers are read, the
// rest are left out.
TEST_F(WaylandPasteboardTest, AnOwnerOfferingHundredsOfTypesHoldsFewDescriptors) {
    const std::size_t asked = selectionpipes::SnapshotSizes{}.types;
    PasteboardItem offered;
    for (std::size_t i = 0; i < asked + 150; ++i) {
        const std::string number = std::to_string(1000 + i);
        offered.push_back({"application/x-voxtil-" + number, "", 8, "data " + number});
    }
    auto theirs = WaylandPasteboard::create(connect());
    auto ours = WaylandPasteboard::create(connect());
    ASSERT_TRUE(theirs && ours);
    theirs->writeItems({offered});
    // Their offer has come in once a snapshot reads its first type.
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto seen = snapshotOf(*ours);
            return seen && seen->size() == 1 && find(seen->front(), offered.front().type);
        },
        std::chrono::seconds(10)));

    const auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto idle = openDescriptors();
    std::optional<std::vector<PasteboardItem>> read;
    ours->snapshot([&](std::vector<PasteboardItem> items) { read = std::move(items); });
    // The pipes are open now, before the owner has written anything.
    EXPECT_LE(openDescriptors() - idle, static_cast<std::ptrdiff_t>(asked));
    ASSERT_TRUE(pumpUntil([&] { return read.has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(openDescriptors(), idle);
    ASSERT_EQ(read->size(), 1u);
    ASSERT_EQ(read->front().size(), asked);
    for (std::size_t i = 0; i < asked; ++i) EXPECT_EQ(read->front()[i], offered[i]) << i;
}

// Nothing to connect to, or a compositor gone: no pasteboard, no keyboard, no crash.
TEST_F(WaylandPasteboardTest, AMissingCompositorGivesNothingToUse) {
    EXPECT_FALSE(WaylandSession::connect("/nonexistent/wayland-socket"));
    EXPECT_FALSE(WaylandPasteboard::create(nullptr));
    EXPECT_FALSE(platform::events::WaylandKeyboard::create(nullptr));
}

// The compositor ends while the clipboard and the keyboard are in use: every call answers at once
// (false, an empty snapshot), nothing waits for a peer that is gone, nothing crashes.
TEST_F(WaylandPasteboardTest, ACompositorThatEndsLeavesNothingWaiting) {
    testing::desktop::HeadlessSway ending;
    ASSERT_TRUE(ending.problem().empty()) << ending.problem();
    auto session = WaylandSession::connect(ending.display());
    ASSERT_TRUE(session);
    auto board = WaylandPasteboard::create(session);
    auto keyboard = platform::events::WaylandKeyboard::create(session);
    ASSERT_TRUE(board && keyboard);
    board->writeItems({{{"text/plain", "", 8, "kept"}}});
    ending.stop();
    ASSERT_TRUE(pumpUntil([&] { return session->lost(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(keyboard->postPaste());
    EXPECT_FALSE(keyboard->typeText("typed"));
    EXPECT_FALSE(session->activeAppId());
    board->clearContents();
    board->writeLazyText([] { return std::string("never read"); }, {});
    board->clearContents();
    const auto snapshot = snapshotOf(*board);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->empty());
}

// A compositor that stops answering (hung, or a socket whose owner is stopped) holds the caller no
// longer than the session's limit: connecting, asking for the focused window, making a clipboard.
TEST_F(WaylandPasteboardTest, ACompositorThatStopsAnsweringHoldsNothingForGood) {
    // Short for a socket that never answers; long enough for a live compositor on a busy machine.
    constexpr auto mute = std::chrono::milliseconds(200);
    constexpr auto limit = std::chrono::milliseconds(1000);
    char directory[] = "/tmp/voxtil-mute-XXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    const std::string path = std::string(directory) + "/wayland-mute";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // The connection is taken into the backlog; nothing ever answers on it.
    EXPECT_FALSE(WaylandSession::connect(path, mute));
    close(listener);
    unlink(path.c_str());
    rmdir(directory);

    testing::desktop::HeadlessSway stalling;
    ASSERT_TRUE(stalling.problem().empty()) << stalling.problem();
    auto session = WaylandSession::connect(stalling.display(), limit);
    ASSERT_TRUE(session && session->listsToplevels());
    stalling.freeze(true);
    EXPECT_FALSE(session->activeAppId());
    EXPECT_FALSE(WaylandPasteboard::create(session));
    // Once it goes on, the answers that came too late harm nothing.
    stalling.freeze(false);
    EXPECT_TRUE(WaylandPasteboard::create(session));
    EXPECT_FALSE(session->lost());
}

// A write the compositor never got is no change: the count stays, so the paste key is not sent for
// text that is not on the clipboard, and nothing claims to hold it.
TEST_F(WaylandPasteboardTest, AWriteThatCannotReachTheCompositorIsNotCounted) {
    const std::function<void(Pasteboard&)> writes[] = {
        [](Pasteboard& board) {
            board.writeItems({{{"text/plain", "", 8, "lost"}}});
        },
        [](Pasteboard& board) { board.writeLazyText([] { return std::string("lost"); }, {}); },
        [](Pasteboard& board) { board.clearContents(); },
    };
    for (const auto& write : writes) {
        auto session = connect();
        auto board = WaylandPasteboard::create(session);
        ASSERT_TRUE(board);
        // The connection breaks under the client (the compositor stops reading it).
        ASSERT_EQ(shutdown(wl_display_get_fd(session->display()), SHUT_RDWR), 0);
        const long before = board->changeCount();
        write(*board);
        EXPECT_TRUE(session->lost());
        EXPECT_EQ(board->changeCount(), before);
        const auto snapshot = snapshotOf(*board);
        ASSERT_TRUE(snapshot);
        EXPECT_TRUE(snapshot->empty());
    }
}

}  // namespace
}  // namespace platform::appkit
