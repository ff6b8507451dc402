/*
 * Tests the secret dialog by playing its user from a timer. The dialog call hands back the answer
 * as its return value, so the callback has to be queued before the call and run while it is still
 * in progress. One User per dialog carries the script in (text and response) and the observations
 * out (hidden text, placeholder).
 */
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "platform/appkit/StatusItem.h"
#include "testing/desktop/TestWindow.h"

namespace platform::appkit {
namespace {

// Finds the first entry inside a widget tree.
GtkWidget* findEntry(GtkWidget* widget) {
    if (GTK_IS_ENTRY(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    // Depth first, stopping at the first match. The list is a copy to be freed; the widgets stay
    // with their container.
    for (GList* c = children; c && !found; c = c->next) found = findEntry(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

// Plays the user: once the dialog is up, types into its entry and presses a button.
struct User {
    const char* typed;
    int response;
    bool hidden = false;
    std::string placeholder;
};

// Polled every 10 ms until a dialog is mapped; then it answers once and removes itself, so `user`
// is not touched after that.
gboolean answer(gpointer data) {
    auto* user = static_cast<User*>(data);
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* w = windows; w; w = w->next) {
        if (GTK_IS_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            dialog = GTK_WIDGET(w->data);
    }
    g_list_free(windows);
    if (!dialog) return G_SOURCE_CONTINUE;  // not shown yet
    GtkWidget* entry = findEntry(dialog);
    if (entry) {
        user->hidden = !gtk_entry_get_visibility(GTK_ENTRY(entry));
        // The placeholder can be null, which must not be assigned to a std::string.
        if (const char* p = gtk_entry_get_placeholder_text(GTK_ENTRY(entry))) user->placeholder = p;
        gtk_entry_set_text(GTK_ENTRY(entry), user->typed);
    }
    // Comes last: the entry has to be read and filled before the response ends the dialog.
    gtk_dialog_response(GTK_DIALOG(dialog), user->response);
    return G_SOURCE_REMOVE;
}

TEST(DialogsDesktopTest, TheSecretDialogHidesTheTextAndAnswersOnlyForSave) {
    ASSERT_TRUE(testing::desktop::initGtk());
    User save{"sk-typed", GTK_RESPONSE_ACCEPT};
    g_timeout_add(10, answer, &save);
    const auto saved =
        Dialogs::askForSecret("API key for grammar polish", "Paste the key.", "API key", "Save", "Cancel");
    EXPECT_EQ(saved, "sk-typed");
    EXPECT_TRUE(save.hidden) << "the key is not shown while typed";
    EXPECT_EQ(save.placeholder, "API key");

    // Text is typed here as well, so the empty result comes from the cancel response and not from
    // an empty entry.
    User cancel{"sk-other", GTK_RESPONSE_CANCEL};
    g_timeout_add(10, answer, &cancel);
    EXPECT_EQ(
        Dialogs::askForSecret("API key for grammar polish", "Paste the key.", "API key", "Save", "Cancel"),
        std::nullopt);
}

}  // namespace
}  // namespace platform::appkit
