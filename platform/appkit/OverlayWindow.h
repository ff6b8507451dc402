#pragma once

#include "platform/appkit/OverlaySurface.h"

typedef struct _GtkWidget GtkWidget;

namespace platform::appkit {

// A small floating window for status display: no decoration, never takes the focus, lets every
// click through to what lies beneath, stays above other windows and on every workspace, and is
// left out of task bars and pagers. Its contents are drawn by a callback with Cairo, on a
// transparent background where the screen supports it. Main thread only; needs GTK. On a Wayland
// display such a window is a toplevel a compositor may hand the focus (see WaylandLayerOverlay).
class OverlayWindow final : public OverlaySurface {
public:
    OverlayWindow(int width, int height, Draw draw);
    ~OverlayWindow() override;
    OverlayWindow(const OverlayWindow&) = delete;
    OverlayWindow& operator=(const OverlayWindow&) = delete;

    // Places the window centred horizontally on the usable area of the monitor that holds the
    // pointer (the primary monitor when none does), `bottomMargin` points above its bottom, and
    // shows it without activating it.
    void showAtBottomCentre(int bottomMargin) override;
    void hide() override;
    bool isVisible() const override;
    void setNeedsDisplay() override;

    GtkWidget* widget() const { return window_; }

private:
    GtkWidget* window_ = nullptr;
    GtkWidget* area_ = nullptr;
    int width_;
    int height_;
    Draw draw_;
};

}  // namespace platform::appkit
