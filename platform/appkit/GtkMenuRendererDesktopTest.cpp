/*
 * Renders a model through StatusItem, inspects the resulting GTK widgets and activates some of
 * them to see which items the callback receives. A second rendering then shows that the old items
 * are replaced and the new callback is in use.
 */
#include "platform/appkit/GtkMenuRenderer.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "platform/appkit/StatusItem.h"
#include "testing/TemporaryDirectory.h"
#include "testing/desktop/TestWindow.h"

namespace platform::appkit {
namespace {

// Returns the items in menu order. The pointers are borrowed and go stale once the menu is
// rendered again.
std::vector<GtkWidget*> children(GtkWidget* menu) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* c = list; c; c = c->next) out.push_back(GTK_WIDGET(c->data));
    g_list_free(list);
    return out;
}

TEST(GtkMenuRendererDesktopTest, RendersTheModelAndReportsChoices) {
    ASSERT_TRUE(testing::desktop::initGtk());
    testing::TemporaryDirectory icons;
    StatusItem item("voxtil-test", icons.path(), "voxtil-mic");
    item.setIcon("voxtil-mic-fill", "Voxtil: Listening");

    MenuItem choice = MenuItem::command("Right Super", "chooseHoldKey");
    choice.represented = "rightCommand";
    MenuItem parent;
    parent.title = "Hold Key";
    parent.submenu = {choice};
    MenuItem off = MenuItem::command("Off", "choosePolishLevel");
    off.checked = true;
    // The positions matter below: 0 is the heading, 1 the separator, 2 the parent of the submenu
    // and 3 the checked item.
    Menu model = {MenuItem::heading("Ready"), MenuItem::separator(), parent, off};

    std::vector<MenuItem> chosen;
    item.setMenu(model, [&](const MenuItem& m) { chosen.push_back(m); });
    auto items = children(item.menu());
    // Asserted rather than expected, as the lines below index up to items[3].
    ASSERT_EQ(items.size(), 4u);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[0])), "Ready");
    EXPECT_FALSE(gtk_widget_get_sensitive(items[0]));
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[1]));
    EXPECT_TRUE(GTK_IS_CHECK_MENU_ITEM(items[3]));

    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(items[2]));
    ASSERT_NE(sub, nullptr);
    // Emits the signal directly, without opening the menu; the handler runs before this returns,
    // so `chosen` can be checked at once.
    gtk_menu_item_activate(GTK_MENU_ITEM(children(sub)[0]));
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].action, "chooseHoldKey");
    EXPECT_EQ(chosen[0].represented, "rightCommand");

    // Rendering again replaces the items.
    item.setMenu({MenuItem::command("Quit Voxtil", "quit")}, [&](const MenuItem& m) { chosen.push_back(m); });
    // Fetched anew, since the earlier pointers refer to destroyed widgets.
    items = children(item.menu());
    ASSERT_EQ(items.size(), 1u);
    gtk_menu_item_activate(GTK_MENU_ITEM(items[0]));
    EXPECT_EQ(chosen.back().action, "quit");
}

}  // namespace
}  // namespace platform::appkit
