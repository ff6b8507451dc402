/*
 * Draws a caller-supplied Cairo callback into a GTK popup that takes neither focus nor clicks. The
 * constructor builds and realizes the window hidden; showing it picks a monitor, moves the window
 * there and maps it. A redraw request queues the drawing area, whose draw handler clears the
 * pixels and then runs the callback stored in the object.
 */
#include "platform/appkit/OverlayWindow.h"

#include <gtk/gtk.h>

namespace platform::appkit {
namespace {

gboolean drawArea(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<OverlayWindow::Draw*>(data);
    // Clear to transparent first: the window has no background of its own.
    cairo_save(cr);
    // SOURCE replaces the pixels, alpha included; the default OVER would leave them unchanged
    // under a fully transparent colour. The restore gives the callback the default operator back.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    if (*self) (*self)(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
    return TRUE;
}

// An empty input shape: clicks go to the windows beneath.
void passClicksThrough(GtkWidget* window) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(window, empty);
    cairo_region_destroy(empty);
}

}  // namespace

OverlayWindow::OverlayWindow(int width, int height, Draw draw)
    : width_(width), height_(height), draw_(std::move(draw)) {
    window_ = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_window_stick(GTK_WINDOW(window_));
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkScreen* screen = gtk_widget_get_screen(window_);
    // The visual has to be chosen before the window is realized below. A screen without an RGBA
    // visual keeps the default one.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_size_request(window_, width_, height_);

    area_ = gtk_drawing_area_new();
    gtk_widget_set_size_request(area_, width_, height_);
    // The handler holds the address of draw_, so this object must stay where it is while the
    // window exists.
    g_signal_connect(area_, "draw", G_CALLBACK(drawArea), &draw_);
    gtk_container_add(GTK_CONTAINER(window_), area_);
    gtk_widget_show(area_);
    gtk_widget_realize(window_);
    passClicksThrough(window_);
}

OverlayWindow::~OverlayWindow() {
    // Takes area_ and its draw handler along, before draw_ itself is destroyed.
    gtk_widget_destroy(window_);
}

void OverlayWindow::showAtBottomCentre(int bottomMargin) {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            monitor = gdk_display_get_monitor_at_point(display, x, y);
        }
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    // With no monitor found, the window is still shown, just not moved.
    if (monitor) {
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        // For a work area at x 1920, 1920 wide, and a window 200 wide, x is 1920 + 960 - 100 =
        // 2780.
        gtk_window_move(GTK_WINDOW(window_), area.x + area.width / 2 - width_ / 2,
                        area.y + area.height - bottomMargin - height_);
    }
    gtk_widget_show(window_);
    passClicksThrough(window_);
}

void OverlayWindow::hide() {
    gtk_widget_hide(window_);
}

bool OverlayWindow::isVisible() const {
    return gtk_widget_get_visible(window_);
}

void OverlayWindow::setNeedsDisplay() {
    gtk_widget_queue_draw(area_);
}

}  // namespace platform::appkit
