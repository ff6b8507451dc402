#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/appkit/OverlaySurface.h"

struct wl_buffer;
struct wl_callback;
struct wl_surface;
struct zwlr_layer_surface_v1;

namespace platform::events {
class WaylandSession;
}

namespace platform::appkit {

// The overlay as a surface on the compositor's overlay layer (wlroots and KDE compositors' layer
// shell), drawn into shared-memory buffers of our own: above every window, anchored to the bottom
// edge of the output the compositor picks, asking for no keyboard at all and taking no clicks. A
// toolkit window would be a toplevel there, which compositors like sway focus when it maps, so a
// paste would land in it. Main thread only; the session's events come from the default GLib main
// context.
class WaylandLayerOverlay final : public OverlaySurface {
public:
    // Null when the compositor has no layer shell (GNOME), no shared memory or no compositor
    // interface, or when the size needs buffers larger than a shared-memory pool holds. `shown` is called
    // each time the compositor has first drawn a fresh showing.
    static std::unique_ptr<WaylandLayerOverlay> create(std::shared_ptr<platform::events::WaylandSession> session,
                                                       int width, int height, Draw draw,
                                                       std::function<void()> shown = {});
    ~WaylandLayerOverlay() override;
    WaylandLayerOverlay(const WaylandLayerOverlay&) = delete;
    WaylandLayerOverlay& operator=(const WaylandLayerOverlay&) = delete;

    void showAtBottomCentre(int bottomMargin) override;
    void hide() override;
    bool isVisible() const override { return surface_ != nullptr; }
    void setNeedsDisplay() override;

    // The compositor has drawn the current showing (it answered the first frame's callback).
    bool onScreen() const { return onScreen_; }

private:
    WaylandLayerOverlay(std::shared_ptr<platform::events::WaylandSession> session, int width, int height, Draw draw,
                        std::function<void()> shown);
    bool makeBuffers();
    void releaseBuffers();
    // The surface entered an output: its buffers follow that output's scale.
    void entered(int scale);
    void redraw();
    void configured(std::uint32_t serial);
    void drawn();

    struct Buffer {
        wl_buffer* buffer = nullptr;
        unsigned char* pixels = nullptr;
        bool busy = false;
        WaylandLayerOverlay* owner = nullptr;
    };

    std::shared_ptr<platform::events::WaylandSession> session_;
    int width_;
    int height_;
    Draw draw_;
    std::function<void()> shown_;
    // Both buffers in one mapping; one is drawn while the compositor may still read the other.
    void* memory_ = nullptr;
    std::size_t memorySize_ = 0;
    std::array<Buffer, 2> buffers_{};
    // Buffer pixels per surface point.
    int scale_ = 1;
    wl_surface* surface_ = nullptr;
    zwlr_layer_surface_v1* layer_ = nullptr;
    wl_callback* frame_ = nullptr;
    bool configured_ = false;
    // A redraw asked for while both buffers were with the compositor.
    bool pending_ = false;
    bool onScreen_ = false;
};

}  // namespace platform::appkit
