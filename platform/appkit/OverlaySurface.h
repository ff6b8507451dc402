#pragma once

#include <functional>

typedef struct _cairo cairo_t;

namespace platform::appkit {

// A small status display floating above the windows that never takes the focus and lets clicks
// through; its contents are drawn by a callback with Cairo on a transparent background. Main
// thread only.
class OverlaySurface {
public:
    using Draw = std::function<void(cairo_t*, int width, int height)>;

    virtual ~OverlaySurface() = default;
    // Shows it centred horizontally near the bottom of the output or monitor in use, `bottomMargin`
    // points above its bottom edge.
    virtual void showAtBottomCentre(int bottomMargin) = 0;
    virtual void hide() = 0;
    virtual bool isVisible() const = 0;
    // Asks for a redraw.
    virtual void setNeedsDisplay() = 0;
};

}  // namespace platform::appkit
