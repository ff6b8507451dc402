#pragma once

#include <gtk/gtk.h>

#include <string>

#include "testing/desktop/MainContext.h"

namespace testing::desktop {

// Initialises GTK once per process (desktop tests run inside scripts/desktop-session.sh).
inline bool initGtk() {
    static const bool ok = gtk_init_check(nullptr, nullptr);
    return ok;
}

// A real top-level window with one text entry, shown and focused, as the application a user
// dictates into.
class TestWindow {
public:
    explicit TestWindow(const std::string& title = "Notes", bool password = false) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), 400, 80);
        entry_ = gtk_entry_new();
        if (password) gtk_entry_set_visibility(GTK_ENTRY(entry_), FALSE);
        gtk_container_add(GTK_CONTAINER(window_), entry_);
        gtk_widget_show_all(window_);
        gtk_window_present(GTK_WINDOW(window_));
        gtk_widget_grab_focus(entry_);
    }
    ~TestWindow() { gtk_widget_destroy(window_); }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    // Waits until the window is active and the entry holds the keyboard focus.
    bool waitForFocus() {
        return pumpUntil(
            [this] { return gtk_window_is_active(GTK_WINDOW(window_)) && gtk_widget_has_focus(entry_); });
    }

    std::string text() const { return gtk_entry_get_text(GTK_ENTRY(entry_)); }
    void setText(const std::string& text, int caret = -1) {
        gtk_entry_set_text(GTK_ENTRY(entry_), text.c_str());
        gtk_editable_set_position(GTK_EDITABLE(entry_), caret);
    }
    void select(int start, int end) { gtk_editable_select_region(GTK_EDITABLE(entry_), start, end); }

    GtkWidget* window() const { return window_; }
    GtkWidget* entry() const { return entry_; }

private:
    GtkWidget* window_ = nullptr;
    GtkWidget* entry_ = nullptr;
};

}  // namespace testing::desktop
