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

// The whole road of an insertion on a real desktop: another program owns the clipboard, the text is
// pasted into a focused GTK entry with a synthetic Control+V, and the other program's contents are
// back on the clipboard afterwards.
TEST(PasteboardInserterDesktopTest, PastesIntoTheFocusedEntryAndPutsThePreviousContentsBack) {
    ASSERT_TRUE(testing::desktop::initGtk());
    testing::desktop::TestWindow window;
    ASSERT_TRUE(window.waitForFocus());
    window.setText("Dear team, ");
    ASSERT_TRUE(runPumping({"xclip", "-selection", "clipboard", "-t", "text/html", "-i"},
                           "<i>copied before</i>", false));
    // xclip owns the clipboard from the process it leaves behind, possibly only after returning.
    ASSERT_TRUE(pumpUntil([] {
        return runPumping({"xclip", "-selection", "clipboard", "-o", "-t", "text/html"}) ==
               "<i>copied before</i>";
    }));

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

}  // namespace
}  // namespace voxtil
