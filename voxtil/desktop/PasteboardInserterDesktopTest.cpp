#include "voxtil/desktop/PasteboardInserter.h"

#include <gtest/gtest.h>

#include "platform/appkit/GtkPasteboard.h"
#include "platform/events/SyntheticKeyboard.h"
#include "testing/desktop/Subprocess.h"
#include "testing/desktop/TestWindow.h"

namespace voxtil {
namespace {

using testing::desktop::pumpUntil;
using testing::desktop::runPumping;

// Another program (xclip) takes the clipboard with `data` of `type`. It owns the clipboard from the
// process it leaves behind, possibly only after returning: the contents are its own once a reader
// gets them from it.
bool ownWithXclip(const std::string& type, const std::string& data) {
    if (!runPumping({"xclip", "-selection", "clipboard", "-t", type, "-i"}, data, false)) return false;
    return pumpUntil([&] {
        return runPumping({"xclip", "-selection", "clipboard", "-o", "-t", type}) == data;
    });
}

// The whole road of an insertion on a real desktop: another program owns the clipboard, the text is
// pasted into a focused GTK entry with a synthetic Control+V, and the other program's contents are
// back on the clipboard afterwards.
TEST(PasteboardInserterDesktopTest, PastesIntoTheFocusedEntryAndPutsThePreviousContentsBack) {
    ASSERT_TRUE(testing::desktop::initGtk());
    testing::desktop::TestWindow window;
    ASSERT_TRUE(window.waitForFocus());
    window.setText("Dear team, ");
    ASSERT_TRUE(ownWithXclip("text/html", "<i>copied before</i>"));

    platform::dispatch::GLibMainLoop loop;
    auto pasteboard = std::make_shared<platform::appkit::GtkPasteboard>();
    platform::events::SyntheticKeyboard keyboard;
    PasteboardInserter inserter(loop, pasteboard, [&](const std::string&) {
        keyboard.postPaste();
        return false;
    });

    bool posted = false;
    inserter.insert("the launch moves to Thursday.", true, [&] { posted = true; });
    ASSERT_TRUE(pumpUntil([&] { return posted; }));
    ASSERT_TRUE(pumpUntil([&] { return window.text() == "Dear team, the launch moves to Thursday."; }))
        << window.text();
    EXPECT_TRUE(inserter.wasRead());

    ASSERT_TRUE(pumpUntil([&] {
        return runPumping({"xclip", "-selection", "clipboard", "-o", "-t", "text/html"}) ==
               "<i>copied before</i>";
    }));
    EXPECT_EQ(inserter.lastText(), "the launch moves to Thursday.");
}

// The real clipboard, except that it takes no text: as a desktop portal's before the user grants it.
class RefusingClipboard final : public platform::appkit::Pasteboard {
public:
    void snapshot(std::function<void(std::vector<platform::appkit::PasteboardItem>)> done) override {
        real.snapshot(std::move(done));
    }
    long changeCount() const override { return real.changeCount(); }
    void clearContents() override { real.clearContents(); }
    void writeItems(const std::vector<platform::appkit::PasteboardItem>& items) override {
        real.writeItems(items);
    }
    void writeLazyText(std::function<std::string()>,
                       std::vector<platform::appkit::PasteboardEntry>) override {}

    platform::appkit::GtkPasteboard real;
};

// A clipboard that does not take the text gets no Control+V (it would paste what another program
// holds there): the synthetic keyboard types the text into the entry instead, and the other
// program's contents stay its own.
TEST(PasteboardInserterDesktopTest, TypesTheTextWhereTheClipboardDoesNotTakeIt) {
    ASSERT_TRUE(testing::desktop::initGtk());
    testing::desktop::TestWindow window;
    ASSERT_TRUE(window.waitForFocus());
    ASSERT_TRUE(ownWithXclip("UTF8_STRING", "secret copied before"));

    platform::dispatch::GLibMainLoop loop;
    auto clipboard = std::make_shared<RefusingClipboard>();
    platform::events::SyntheticKeyboard keyboard;
    PasteboardInserter inserter(
        loop, clipboard,
        [&](const std::string&) {
            keyboard.postPaste();
            return false;
        },
        nullptr, [&](const std::string& text) { return keyboard.typeText(text); });

    bool posted = false;
    inserter.insert("typed instead", true, [&] { posted = true; });
    ASSERT_TRUE(pumpUntil([&] { return posted; }));
    ASSERT_TRUE(pumpUntil([&] { return window.text() == "typed instead"; })) << window.text();
    EXPECT_TRUE(inserter.wasRead());
    // The next insertion starts once the first one's restore is over, which did not touch a
    // clipboard that never took the text.
    posted = false;
    inserter.insert(", twice", true, [&] { posted = true; });
    ASSERT_TRUE(pumpUntil([&] { return posted; }));
    ASSERT_TRUE(pumpUntil([&] { return window.text() == "typed instead, twice"; })) << window.text();
    EXPECT_EQ(runPumping({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}),
              "secret copied before");
    EXPECT_EQ(clipboard->real.changeCount(), 0);
}

}  // namespace
}  // namespace voxtil
