/*
 * Carries events between GTK and one Scene. Handlers on a drawing area turn draws, resizes,
 * clicks, scrolls and keys into calls on scene_, and the scene answers through callbacks that
 * queue a redraw or use the desktop clipboard. initialize() has to succeed before a Window is
 * made, since the constructor creates widgets at once. The handlers get the Window's address as
 * their data, so the destructor disconnects them before the widgets go. The appearance is worked
 * out at construction and again when a GTK theme setting changes.
 */
#include "platform/ui/Window.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace platform::ui {
namespace {

// Looks for "dark" anywhere in the text, ignoring case: "Adwaita-dark" and "prefer-dark" match,
// "default" does not. Null counts as no match, which is what getenv() gives for an unset variable.
bool mentionsDark(const char* text) {
    if (!text) return false;
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return lower.find("dark") != std::string::npos;
}

// Set by initialize() and read by systemAppearance(), which asks GTK for its settings only once
// this is true. A failed start leaves it false, so the next initialize() tries again.
bool gtkReady = false;

// The character a key with Control names its shortcut by. On a layout without Latin letters
// (Cyrillic, Greek, Hebrew) the key of V types another letter; the shortcut then goes by the Latin
// letter another layout puts on that key, as in the toolkit's own fields.
gunichar shortcutCharacter(const GdkEventKey& event, gunichar c) {
    // An ASCII character already names its shortcut, so a Latin layout keeps its own letter even
    // where another layout differs.
    if (c < 0x80) return c;
    GdkDisplay* display = event.window ? gdk_window_get_display(event.window) : gdk_display_get_default();
    if (!display) return c;
    GdkKeymap* keymap = gdk_keymap_get_for_display(display);
    GdkKeymapKey* keys = nullptr;
    guint* keyvals = nullptr;
    gint count = 0;
    if (!gdk_keymap_get_entries_for_keycode(keymap, event.hardware_keycode, &keys, &keyvals, &count))
        return c;
    gunichar found = c;
    for (gint i = 0; i < count; ++i) {
        const gunichar latin = gdk_keyval_to_unicode(keyvals[i]);
        // Level 0 is the key without Shift. The range test must come before the cast: Cyrillic
        // U+0441 cut down to one byte would be 0x41 and pass for "A". With layouts us and ru, the
        // key that types "м" yields "v" here.
        if (keys[i].level == 0 && latin < 0x80 && g_ascii_isalpha(static_cast<gchar>(latin))) {
            found = latin;
            break;
        }
    }
    g_free(keys);
    g_free(keyvals);
    return found;
}

}  // namespace

// Nested in Window so that the handlers can reach its private scene_. In the event handlers TRUE
// ends GTK's handling of the event, while FALSE passes it on.
struct Window::Signals {
    static gboolean draw(GtkWidget*, cairo_t* cr, gpointer data) {
        auto* self = static_cast<Window*>(data);
        self->scene_.draw(cr);
        return TRUE;
    }
    static void sizeAllocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
        static_cast<Window*>(data)->scene_.setSize(
            {static_cast<double>(allocation->width), static_cast<double>(allocation->height)});
    }
    static gboolean buttonPress(GtkWidget* widget, GdkEventButton* event, gpointer data) {
        // GTK reports a double click as two plain presses plus an extra GDK_2BUTTON_PRESS.
        // Dropping the extra one gives the scene two pointerDown() calls, not three.
        if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return FALSE;
        // Keys go to the focused widget, and keyPress is connected to this one.
        gtk_widget_grab_focus(widget);
        static_cast<Window*>(data)->scene_.pointerDown({event->x, event->y});
        return TRUE;
    }
    static gboolean buttonRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
        if (event->button != 1) return FALSE;
        static_cast<Window*>(data)->scene_.pointerUp({event->x, event->y});
        return TRUE;
    }
    static gboolean scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
        double dy = 0;
        switch (event->direction) {
            case GDK_SCROLL_UP:
                dy = -40;
                break;
            case GDK_SCROLL_DOWN:
                dy = 40;
                break;
            case GDK_SCROLL_SMOOTH:
                // Smooth devices send fractions of a wheel step: a delta_y of 0.25 scrolls by 10,
                // where a full step gives 40. Upward movement is negative in both forms.
                dy = event->delta_y * 40;
                break;
            default:
                return FALSE;
        }
        static_cast<Window*>(data)->scene_.scroll({event->x, event->y}, dy);
        return TRUE;
    }
    static gboolean keyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
        KeyEvent key;
        key.control = (event->state & GDK_CONTROL_MASK) != 0;
        switch (event->keyval) {
            case GDK_KEY_BackSpace:
                key.key = KeyEvent::Key::backspace;
                break;
            case GDK_KEY_Delete:
            case GDK_KEY_KP_Delete:
                key.key = KeyEvent::Key::deleteForward;
                break;
            case GDK_KEY_Left:
            case GDK_KEY_KP_Left:
                key.key = KeyEvent::Key::left;
                break;
            case GDK_KEY_Right:
            case GDK_KEY_KP_Right:
                key.key = KeyEvent::Key::right;
                break;
            case GDK_KEY_Home:
                key.key = KeyEvent::Key::home;
                break;
            case GDK_KEY_End:
                key.key = KeyEvent::Key::end;
                break;
            case GDK_KEY_Return:
            case GDK_KEY_KP_Enter:
                key.key = KeyEvent::Key::enter;
                break;
            case GDK_KEY_Escape:
                key.key = KeyEvent::Key::escape;
                break;
            default: {
                const gunichar c = gdk_keyval_to_unicode(event->keyval);
                // Keys that type nothing, such as Shift alone, give 0 and are left to GTK.
                if (c == 0 || g_unichar_iscntrl(c)) return FALSE;
                // g_unichar_to_utf8() writes at most six bytes and no terminator, so the zeroed
                // buffer is what ends the string.
                char utf8[8] = {};
                // A shortcut is lower-cased so that Control+V arrives as "v" with Caps Lock on
                // too. Without Control the character stays exactly as typed.
                g_unichar_to_utf8(key.control ? g_unichar_tolower(shortcutCharacter(*event, c)) : c, utf8);
                key.key = KeyEvent::Key::character;
                key.text = utf8;
            }
        }
        return static_cast<Window*>(data)->scene_.key(key) ? TRUE : FALSE;
    }
    static gboolean deleteEvent(GtkWidget* widget, GdkEvent*, gpointer) {
        // Closing only hides: the window and its place on screen live as long as the process.
        gtk_widget_hide(widget);
        // TRUE keeps GTK's default handler from destroying the widget, so present() can show the
        // same window again.
        return TRUE;
    }
    static void themeChanged(GObject*, GParamSpec*, gpointer data) {
        // Asks for the whole appearance again, because GTK_THEME and the colour-scheme preference
        // are consulted before the setting that changed.
        static_cast<Window*>(data)->scene_.setAppearance(systemAppearance());
    }
};

bool Window::initialize() {
    if (!gtkReady) gtkReady = gtk_init_check(nullptr, nullptr);
    return gtkReady;
}

Appearance Window::systemAppearance() {
    // Each source can only answer dark; anything else falls through to the next. A colour scheme
    // of "default" with the theme "Adwaita-dark" therefore still ends as dark.
    if (mentionsDark(std::getenv("GTK_THEME"))) return Appearance::dark;
    if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
        // g_settings_new() aborts the process when the schema is not installed, and reading a
        // missing key is fatal as well. Both are looked up first, so a desktop without them just
        // moves on to the GTK theme.
        if (GSettingsSchema* schema =
                g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)) {
            const bool hasKey = g_settings_schema_has_key(schema, "color-scheme");
            g_settings_schema_unref(schema);
            if (hasKey) {
                GSettings* settings = g_settings_new("org.gnome.desktop.interface");
                gchar* scheme = g_settings_get_string(settings, "color-scheme");
                const bool dark = mentionsDark(scheme);
                g_free(scheme);
                g_object_unref(settings);
                if (dark) return Appearance::dark;
            }
        }
    }
    if (gtkReady) {
        if (GtkSettings* settings = gtk_settings_get_default()) {
            gboolean preferDark = FALSE;
            gchar* theme = nullptr;
            // g_object_get() hands out a copy of the theme name, which has to be freed here.
            g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme,
                         nullptr);
            const bool dark = preferDark || mentionsDark(theme);
            g_free(theme);
            if (dark) return Appearance::dark;
        }
    }
    return Appearance::light;
}

Window::Window(std::string title, Size contentSize, Scene::Body body)
    : scene_(std::move(body), contentSize, systemAppearance()) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // GTK holds its own reference to a top-level window. This second one keeps window_ a valid
    // pointer until the destructor gives it up.
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(contentSize.width),
                                static_cast<int>(contentSize.height));
    area_ = gtk_drawing_area_new();
    // A drawing area refuses the focus by default; without this, grabbing it would do nothing and
    // keys would not arrive.
    gtk_widget_set_can_focus(area_, TRUE);
    gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK |
                                     GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK);
    gtk_container_add(GTK_CONTAINER(window_), area_);
    g_signal_connect(area_, "draw", G_CALLBACK(Signals::draw), this);
    g_signal_connect(area_, "size-allocate", G_CALLBACK(Signals::sizeAllocate), this);
    g_signal_connect(area_, "button-press-event", G_CALLBACK(Signals::buttonPress), this);
    g_signal_connect(area_, "button-release-event", G_CALLBACK(Signals::buttonRelease), this);
    g_signal_connect(area_, "scroll-event", G_CALLBACK(Signals::scroll), this);
    g_signal_connect(area_, "key-press-event", G_CALLBACK(Signals::keyPress), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::deleteEvent), this);
    // The settings object is shared by the process and outlives this window, so these two
    // connections must be undone by hand in the destructor.
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(Signals::themeChanged), this);
        g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                         G_CALLBACK(Signals::themeChanged), this);
    }

    scene_.onNeedsDisplay = [this] {
        if (area_) gtk_widget_queue_draw(area_);
    };
    scene_.writeClipboard = [](const std::string& text) {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    };
    scene_.readClipboard = []() -> std::optional<std::string> {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        // Runs the main loop while it waits for the clipboard's owner, so other events may be
        // handled before it returns. Null means that no text could be had.
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        if (!text) return std::nullopt;
        std::string value(text);
        g_free(text);
        return value;
    };
}

Window::~Window() {
    if (GtkSettings* settings = gtk_settings_get_default())
        g_signal_handlers_disconnect_by_data(settings, this);
    if (window_) {
        // Disconnecting comes first, so that destroying the widgets cannot call back into a Window
        // that is going away. area_ belongs to window_ and goes with it.
        g_signal_handlers_disconnect_by_data(area_, this);
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }
}

void Window::present() {
    // Centring is requested only once, so showing the window again does not ask for it anew.
    if (!placed_) {
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        placed_ = true;
    }
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    // Lets keys reach the scene without a click first.
    gtk_widget_grab_focus(area_);
}

void Window::hide() {
    gtk_widget_hide(window_);
}

bool Window::isVisible() const {
    // Tells whether the widget is set to be shown; the window manager may not have put it on the
    // screen yet.
    return gtk_widget_get_visible(window_);
}

void Window::setNeedsRebuild() {
    scene_.setNeedsRebuild();
}

Point Window::contentOriginOnScreen() const {
    // There is no GDK window until the widget is realised, so a window not yet presented gives a
    // default Point.
    GdkWindow* gdk = gtk_widget_get_window(area_);
    if (!gdk) return {};
    gint x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    return {static_cast<double>(x), static_cast<double>(y)};
}

}  // namespace platform::ui
