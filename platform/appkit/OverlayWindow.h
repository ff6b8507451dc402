#pragma once

#include <functional>

typedef struct _cairo cairo_t;
typedef struct _GtkWidget GtkWidget;

namespace platform::appkit {

// A small floating window for status display: no decoration, never takes the focus, lets every
// click through to what lies beneath, stays above other windows and on every workspace, and is
// left out of task bars and pagers. Its contents are drawn by a callback with Cairo, on a
// transparent background where the screen supports it. Main thread only; needs GTK.
class OverlayWindow {
public:
    using Draw = std::function<void(cairo_t*, int width, int height)>;

    OverlayWindow(int width, int height, Draw draw);
    ~OverlayWindow();
    OverlayWindow(const OverlayWindow&) = delete;
    OverlayWindow& operator=(const OverlayWindow&) = delete;

    // Places the window centred horizontally on the usable area of the monitor that holds the
    // pointer (the primary monitor when none does), `bottomMargin` points above its bottom, and
    // shows it without activating it.
    void showAtBottomCentre(int bottomMargin);
    void hide();
    bool isVisible() const;
    // Asks for a redraw.
    void setNeedsDisplay();

    GtkWidget* widget() const { return window_; }

private:
    GtkWidget* window_ = nullptr;
    GtkWidget* area_ = nullptr;
    int width_;
    int height_;
    Draw draw_;
};

}  // namespace platform::appkit
