/*
 * Puts an icon with a menu in the desktop's status area through AppIndicator, checks whether a
 * desktop would show it, and runs two modal GTK dialogs. One GtkMenu lives as long as the item:
 * the constructor hands it to the indicator, and later models are rendered into that same widget.
 * Its "show" signal leads back to the handler stored in the item, so the destructor cuts that link
 * before dropping its references. GTK must be initialised before an item or dialog is made.
 */
#include "platform/appkit/StatusItem.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "platform/appkit/GtkMenuRenderer.h"

namespace platform::appkit {

// Asks the StatusNotifier watcher first and falls through to the X11 tray on no bus, no reply or a
// false answer. Both D-Bus calls are synchronous, so the caller blocks; the property call gives up
// after 1000 ms.
bool StatusItem::hostAvailable() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // GLib wants the error pointer null on entry, so it is cleared before the next call reuses it.
    g_clear_error(&error);
    if (bus) {
        // With auto-start off, asking never launches a watcher; if none is running the call fails
        // and `reply` is null.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
        g_clear_error(&error);
        g_object_unref(bus);
        if (reply) {
            GVariant* value = nullptr;
            // The reply wraps the property in a variant; "v" unpacks it with a reference of its
            // own, released separately from the reply's.
            g_variant_get(reply, "(v)", &value);
            const bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                                    g_variant_get_boolean(value);
            if (value) g_variant_unref(value);
            g_variant_unref(reply);
            if (registered) return true;
        }
    }
    // The older tray: a manager owns the screen's tray selection, and the indicator embeds there.
    GdkDisplay* display = gdk_display_get_default();
    // The Xlib calls below need an X11 display, so a native Wayland session ends here with false.
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x11 = GDK_DISPLAY_XDISPLAY(display);
    // The tray selection is named per screen: screen 0 gives "_NET_SYSTEM_TRAY_S0".
    const std::string selection =
        "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
    return XGetSelectionOwner(x11, XInternAtom(x11, selection.c_str(), False)) != None;
}

StatusItem::StatusItem(const std::string& id, const std::filesystem::path& iconDirectory,
                       const std::string& iconName) {
    // The indicator's fallback icon looks for its icon folder in the default icon theme's search path
    // and, when the folder is not there, reads past the end of that list (an intermittent crash). The
    // folder is put on the search path first, in every spelling the indicator may compare with.
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    std::error_code error;
    // With "icons" in /opt/app, this adds "icons", "/opt/app/icons" and that path with symlinks
    // resolved. A conversion that fails yields an empty path, which the check below skips.
    for (const auto& folder : {iconDirectory, std::filesystem::absolute(iconDirectory, error),
                               std::filesystem::weakly_canonical(iconDirectory, error)}) {
        if (theme != nullptr && !folder.empty()) gtk_icon_theme_append_search_path(theme, folder.c_str());
    }
    indicator_ = app_indicator_new_with_path(
        id.c_str(), iconName.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconDirectory.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    menu_ = gtk_menu_new();
    // Takes over the new widget's floating reference, so the item owns the menu until the
    // destructor's unref.
    g_object_ref_sink(menu_);
    // `willOpen_` is looked up at each showing, so a handler may be set or replaced after
    // construction, and an empty one is skipped.
    g_signal_connect(menu_, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<StatusItem*>(data);
                         if (self->willOpen_) self->willOpen_();
                     }),
                     this);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
}

StatusItem::~StatusItem() {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    // The indicator's menu server may keep the menu (and show it) after this item is gone.
    g_signal_handlers_disconnect_by_data(menu_, this);
    g_object_unref(indicator_);
    g_object_unref(menu_);
}

void StatusItem::setIcon(const std::string& iconName, const std::string& description) {
    app_indicator_set_icon_full(indicator_, iconName.c_str(), description.c_str());
    app_indicator_set_title(indicator_, description.c_str());
}

// Reusing the widget keeps both the indicator's menu and the "show" connection valid across
// models.
void StatusItem::setMenu(const Menu& model, std::function<void(const MenuItem&)> activate) {
    renderMenu(menu_, model, std::move(activate));
}

void StatusItem::onMenuWillOpen(std::function<void()> handler) {
    willOpen_ = std::move(handler);
}

std::optional<std::string> Dialogs::askForSecret(const std::string& message, const std::string& informative,
                                                 const std::string& placeholder, const std::string& confirm,
                                                 const std::string& cancel) {
    // The text goes through "%s" because this argument is a printf format: a "100%" in the message
    // would otherwise be parsed.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE,
                                               "%s", message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), confirm.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), placeholder.c_str());
    // Enter in the entry triggers the default response, the confirm button set above.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_widget_set_size_request(entry, 340, 24);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry, FALSE,
                     FALSE, 0);
    gtk_widget_show(entry);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_present(GTK_WINDOW(dialog));
    gtk_widget_grab_focus(entry);
    // Runs a nested main loop, so other main-context callbacks can fire before this returns.
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    std::optional<std::string> result;
    // Copied before the dialog is destroyed, since the entry owns the text. Confirming an empty
    // entry gives an empty string, while cancelling or closing the window gives no value.
    if (response == GTK_RESPONSE_ACCEPT) result = std::string(gtk_entry_get_text(GTK_ENTRY(entry)));
    gtk_widget_destroy(dialog);
    return result;
}

void Dialogs::alert(const std::string& message, const std::string& informative) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                               "%s", message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace platform::appkit
