/*
 * Opens a real window in the test process and checks that the workspace reports this very process
 * as the frontmost application, both when asked directly and through its activation handler.
 */
#include "platform/appkit/Workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/desktop/TestWindow.h"

namespace platform::appkit {
namespace {

using testing::desktop::pumpUntil;

TEST(WorkspaceDesktopTest, TheActiveWindowNamesTheFrontmostApplication) {
    ASSERT_TRUE(testing::desktop::initGtk());
    g_set_prgname("notes-test");
    Workspace workspace;
    std::vector<std::optional<RunningApplication>> activations;
    workspace.onApplicationActivated(
        [&](std::optional<RunningApplication> app) { activations.push_back(app); });

    testing::desktop::TestWindow window;
    ASSERT_TRUE(window.waitForFocus());
    std::optional<RunningApplication> front;
    // Having focus does not yet mean that the query has an answer, so it is repeated until one
    // comes.
    ASSERT_TRUE(pumpUntil([&] {
        front = Workspace::frontmostApplication();
        return front.has_value();
    }));
    EXPECT_EQ(front->processIdentifier, getpid());
    EXPECT_EQ(front->bundleIdentifier, "notes-test");
    // Only the latest notice counts, since earlier ones may tell of other windows.
    ASSERT_TRUE(pumpUntil([&] { return !activations.empty() && activations.back() == front; }));
}

}  // namespace
}  // namespace platform::appkit
