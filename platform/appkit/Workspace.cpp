/*
 * Tells which application's window is active on an X11 desktop, opens files with their default
 * application, and reports activations and wake-ups. Each query opens its own X connection, reads
 * the active window from the root window and then that window's properties, and closes the
 * connection again. Activations come from a GDK filter on the root window, wake-ups from logind's
 * signal on the system bus. Both callbacks hold a raw pointer to Impl, so the destructor withdraws
 * them before Impl goes.
 */
#include "platform/appkit/Workspace.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>

#include "platform/events/X11Errors.h"

namespace platform::appkit {
namespace {

// One property of a window as a list of 32-bit items (windows, cardinals).
std::optional<unsigned long> cardinalProperty(Display* display, Window window, const char* name, Atom type) {
    // With True the atom is only looked up, not created. No atom means no client ever named this
    // property, so no window can have it.
    Atom property = XInternAtom(display, name, True);
    if (property == 0) return std::nullopt;
    Atom actualType = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for one 32-bit unit from offset 0, so only the first item comes back. A property of
    // another type succeeds with zero items, which the check below turns into no value.
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &items, &after,
                           &data) != Success) {
        return std::nullopt;
    }
    std::optional<unsigned long> value;
    // Xlib hands out format 32 items as longs, 8 bytes each on 64-bit systems, hence the cast to
    // unsigned long and not to a 32-bit type.
    if (data && format == 32 && items >= 1) value = reinterpret_cast<unsigned long*>(data)[0];
    // Data can be allocated even when there are no items, so it is freed whatever the check said.
    if (data) XFree(data);
    return value;
}

std::optional<RunningApplication> describe(Display* display, Window window) {
    if (window == 0) return std::nullopt;
    const auto pid = cardinalProperty(display, window, "_NET_WM_PID", XA_CARDINAL);
    // The process id is required: a window that does not set it is not described at all, while a
    // missing class hint only leaves the names unset.
    if (!pid || *pid == 0) return std::nullopt;
    RunningApplication app;
    app.processIdentifier = static_cast<int>(*pid);
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint)) {
        // For xterm, whose class hint is "xterm" and "XTerm", bundleIdentifier becomes "xterm" and
        // localizedName "XTerm". Xlib allocates both strings for the caller, so they are copied
        // and then freed.
        if (hint.res_class) app.localizedName = hint.res_class;
        if (hint.res_name) app.bundleIdentifier = hint.res_name;
        if (hint.res_class) XFree(hint.res_class);
        if (hint.res_name) XFree(hint.res_name);
    }
    return app;
}

// Needs no process id, unlike describe(), so a window without one still has a class here.
std::optional<WindowClass> classOf(Display* display, Window window) {
    if (window == 0) return std::nullopt;
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return std::nullopt;
    WindowClass result;
    if (hint.res_name) result.instance = hint.res_name;
    if (hint.res_class) result.className = hint.res_class;
    if (hint.res_class) XFree(hint.res_class);
    if (hint.res_name) XFree(hint.res_name);
    return result;
}

std::optional<RunningApplication> frontmostOn(Display* display) {
    const auto active =
        cardinalProperty(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    // The window manager keeps this property on the root window; without one that does, there is
    // no answer. A value of 0, no active window, is caught in describe().
    if (!active) return std::nullopt;
    return describe(display, static_cast<Window>(*active));
}

}  // namespace

struct Workspace::Impl {
    std::function<void(std::optional<RunningApplication>)> activated;
    std::function<void()> woke;
    // True once the filter is installed, so that later registrations replace the handler without
    // adding a second filter.
    bool filtering = false;
    guint sleepSubscription = 0;
    GDBusConnection* system = nullptr;
    Atom activeAtom = 0;

    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto* event = static_cast<XEvent*>(xevent);
        if (event->type == PropertyNotify && event->xproperty.atom == self->activeAtom && self->activated) {
            // The event says only that the property changed, not its value, so the active window
            // is read afresh. The handler gets no application when none can be described.
            self->activated(frontmostApplication());
        }
        // GDK still has to see the event, whether or not it was ours.
        return GDK_FILTER_CONTINUE;
    }

    static void sleepSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The arguments are whatever the sender put there: read only logind's shape, so a signal of
        // another makes no GLib critical (fatal where criticals are) and no guess at a value.
        if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean goingToSleep = TRUE;
        g_variant_get(parameters, "(b)", &goingToSleep);
        // logind sends true before the sleep and false after it; only the second is a wake-up.
        if (!goingToSleep && self->woke) self->woke();
    }
};

Workspace::Workspace() : impl_(std::make_unique<Impl>()) {}

Workspace::~Workspace() {
    if (impl_->filtering) {
        if (GdkDisplay* display = gdk_display_get_default()) {
            // A filter is removed by the same function and data pair it was added with.
            gdk_window_remove_filter(gdk_screen_get_root_window(gdk_display_get_default_screen(display)),
                                     &Impl::filter, impl_.get());
        }
    }
    if (impl_->system) {
        if (impl_->sleepSubscription)
            g_dbus_connection_signal_unsubscribe(impl_->system, impl_->sleepSubscription);
        // Gives back the reference from g_bus_get_sync(), after the subscription that needs the
        // connection has ended.
        g_object_unref(impl_->system);
    }
}

std::optional<RunningApplication> Workspace::frontmostApplication() {
    // A connection of our own: this may be asked from any thread.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    // A window that vanished in between is an error on this connection alone, and not fatal.
    std::atomic<bool> lost{false};
    platform::events::x11errors::watch(display, &lost);
    auto app = frontmostOn(display);
    // Waits until the server has handled everything sent, so errors still on their way arrive
    // while this display is being watched.
    if (!lost.load()) XSync(display, False);
    platform::events::x11errors::close(display, lost.load());
    return app;
}

std::optional<WindowClass> Workspace::activeWindowClass() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    std::atomic<bool> lost{false};
    platform::events::x11errors::watch(display, &lost);
    std::optional<WindowClass> result;
    if (const auto active =
            cardinalProperty(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW)) {
        result = classOf(display, static_cast<Window>(*active));
    }
    if (!lost.load()) XSync(display, False);
    platform::events::x11errors::close(display, lost.load());
    // A window that vanished while we read it has no class to speak of.
    if (lost.load()) return std::nullopt;
    return result;
}

bool Workspace::openFile(const std::string& path) {
    // Fails for a relative path, as a file URI needs an absolute one. True from this method means
    // the launch went through, not that the application could read the file.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return false;
    const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    g_free(uri);
    return ok;
}

void Workspace::onApplicationActivated(std::function<void(std::optional<RunningApplication>)> handler) {
    impl_->activated = std::move(handler);
    if (impl_->filtering) return;
    GdkDisplay* display = gdk_display_get_default();
    // On a display that is not X11 the handler is stored but not called. Since filtering stays
    // false, a later call tries again.
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    // Created if missing, so the filter also matches when a window manager first sets the property
    // later.
    impl_->activeAtom = XInternAtom(GDK_DISPLAY_XDISPLAY(display), "_NET_ACTIVE_WINDOW", False);
    // Setting the events replaces the mask, so the bits already there are kept; without the
    // property bit the filter would see no changes.
    gdk_window_set_events(root,
                          static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root, &Impl::filter, impl_.get());
    impl_->filtering = true;
}

void Workspace::onWake(std::function<void()> handler) {
    impl_->woke = std::move(handler);
    // One subscription serves every handler set later. If the bus could not be reached, system
    // stays null and the next call tries again.
    if (impl_->system) return;
    impl_->system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!impl_->system) return;
    impl_->sleepSubscription = g_dbus_connection_signal_subscribe(
        impl_->system, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::sleepSignal, impl_.get(),
        nullptr);
}

}  // namespace platform::appkit
