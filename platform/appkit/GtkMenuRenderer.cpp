/*
 * Rebuilds a GtkMenu from a model: the old children are destroyed, then the model is walked
 * recursively, one widget per item and one nested menu per submenu. All handlers of a rendering
 * share one callable, which lives until the last Activation holding it is freed.
 */
#include "platform/appkit/GtkMenuRenderer.h"

#include <gtk/gtk.h>

#include <memory>

namespace platform::appkit {
namespace {

struct Activation {
    MenuItem item;
    std::shared_ptr<std::function<void(const MenuItem&)>> activate;
};

void activated(GtkMenuItem* widget, gpointer data) {
    auto* a = static_cast<Activation*>(data);
    (void)widget;
    // A check item toggles itself when chosen; the menu is rendered again from the real state.
    const MenuItem item = a->item;
    // Holding its own reference keeps the callable alive during the call, even if it renders the
    // menu again and the Activations sharing it are freed.
    auto activate = a->activate;
    if (*activate) (*activate)(item);
}

void freeActivation(gpointer data, GClosure*) {
    delete static_cast<Activation*>(data);
}

void fill(GtkWidget* menu, const Menu& model,
          const std::shared_ptr<std::function<void(const MenuItem&)>>& activate) {
    for (const auto& item : model) {
        GtkWidget* widget = nullptr;
        if (item.kind == MenuItem::Kind::separator) {
            widget = gtk_separator_menu_item_new();
        } else if (item.checked) {
            widget = gtk_check_menu_item_new_with_label(item.title.c_str());
            // Must precede connecting the handler: setting the state emits "activate", which would
            // otherwise count as a choice by the user.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), TRUE);
        } else {
            widget = gtk_menu_item_new_with_label(item.title.c_str());
        }
        if (item.kind == MenuItem::Kind::item) {
            gtk_widget_set_sensitive(widget, item.enabled);
            // A submenu takes precedence: an item with both a submenu and an action only opens the
            // submenu, and one with neither gets no handler.
            if (!item.submenu.empty()) {
                GtkWidget* sub = gtk_menu_new();
                fill(sub, item.submenu, activate);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
            } else if (!item.action.empty()) {
                // The signal connection owns the Activation and frees it through freeActivation
                // when the handler goes away with its widget.
                g_signal_connect_data(widget, "activate", G_CALLBACK(activated),
                                      new Activation{item, activate}, freeActivation, GConnectFlags(0));
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        gtk_widget_show(widget);
    }
}

}  // namespace

void renderMenu(GtkWidget* menu, const Menu& model, std::function<void(const MenuItem&)> activate) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    // Destroying while iterating works because the list is a copy of the menu's own.
    for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
    fill(menu, model, std::make_shared<std::function<void(const MenuItem&)>>(std::move(activate)));
}

}  // namespace platform::appkit
