#include "voxtil/desktop/DesktopServices.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <optional>

#include "platform/appkit/StatusItem.h"
#include "testing/TemporaryDirectory.h"
#include "testing/desktop/TestWindow.h"

namespace voxtil {
namespace {

using platform::appkit::MenuItem;

int menuItems(GtkWidget* menu) {
    GList* list = gtk_container_get_children(GTK_CONTAINER(menu));
    const int count = static_cast<int>(g_list_length(list));
    g_list_free(list);
    return count;
}

void runPendingTurns() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// The menu is drawn from the main loop's next turn, into the status item it was given.
TEST(DesktopServicesDesktopTest, TheMenuIsDrawnOnTheNextTurn) {
    ASSERT_TRUE(testing::desktop::initGtk());
    testing::TemporaryDirectory icons;
    platform::appkit::StatusItem item("voxtil-test", icons.path(), "voxtil-mic");
    auto desktop = gtkDesktop(item, [](const MenuItem&) {}, [] {});
    desktop.showMenu({MenuItem::heading("Ready"), MenuItem::command("Quit Voxtil", "quit")});
    EXPECT_EQ(menuItems(item.menu()), 0) << "drawn inside the call";
    runPendingTurns();
    EXPECT_EQ(menuItems(item.menu()), 2);
}

// A drawing still queued when the desktop is gone does nothing: the status item it would draw into
// may already be freed (the application ended, or another shell was started in the same process).
// Here the item is kept, so a drawing that still ran shows in it.
TEST(DesktopServicesDesktopTest, AMenuQueuedPastTheDesktopIsDropped) {
    ASSERT_TRUE(testing::desktop::initGtk());
    testing::TemporaryDirectory icons;
    platform::appkit::StatusItem item("voxtil-test", icons.path(), "voxtil-mic");
    std::optional<AppDelegate::Desktop> desktop = gtkDesktop(item, [](const MenuItem&) {}, [] {});
    desktop->showMenu({MenuItem::heading("Ready")});
    desktop.reset();
    runPendingTurns();
    EXPECT_EQ(menuItems(item.menu()), 0);
}

}  // namespace
}  // namespace voxtil
