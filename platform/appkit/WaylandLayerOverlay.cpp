#include "platform/appkit/WaylandLayerOverlay.h"

#include <cairo.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/events/WaylandSession.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"

namespace platform::appkit {

std::unique_ptr<WaylandLayerOverlay> WaylandLayerOverlay::create(
    std::shared_ptr<platform::events::WaylandSession> session, int width, int height, Draw draw,
    std::function<void()> shown) {
    if (!session || !session->compositor() || !session->sharedMemory() || !session->layerShell()) return nullptr;
    std::unique_ptr<WaylandLayerOverlay> overlay(
        new WaylandLayerOverlay(std::move(session), width, height, std::move(draw), std::move(shown)));
    if (!overlay->makeBuffers()) return nullptr;
    return overlay;
}

WaylandLayerOverlay::WaylandLayerOverlay(std::shared_ptr<platform::events::WaylandSession> session, int width,
                                         int height, Draw draw, std::function<void()> shown)
    : session_(std::move(session)), width_(width), height_(height), draw_(std::move(draw)),
      shown_(std::move(shown)) {}

namespace {

// Buffer pixels per point no screen goes past. A compositor may announce any scale; beyond this the
// overlay is drawn at this density and enlarged by the compositor, rather than in buffers hundreds
// of times its size (or past what a shared-memory pool can address).
constexpr int largestScale = 8;

}  // namespace

bool WaylandLayerOverlay::makeBuffers() {
    // The pool's size, offsets and strides are 32-bit in the protocol.
    const std::int64_t pixelsWide = std::int64_t{width_} * scale_;
    const std::int64_t pixelsHigh = std::int64_t{height_} * scale_;
    const std::int64_t total = pixelsWide * 4 * pixelsHigh * static_cast<std::int64_t>(buffers_.size());
    if (width_ <= 0 || height_ <= 0 || scale_ <= 0 || total > std::numeric_limits<std::int32_t>::max())
        return false;
    const int width = static_cast<int>(pixelsWide);
    const int height = static_cast<int>(pixelsHigh);
    const int stride = width * 4;
    const std::size_t one = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    memorySize_ = one * buffers_.size();
    const int fd = memfd_create("voxtil-overlay", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (ftruncate(fd, static_cast<off_t>(memorySize_)) != 0) {
        close(fd);
        return false;
    }
    void* memory = mmap(nullptr, memorySize_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        close(fd);
        return false;
    }
    memory_ = memory;
    wl_shm_pool* pool = wl_shm_create_pool(session_->sharedMemory(), fd, static_cast<std::int32_t>(memorySize_));
    static const wl_buffer_listener released = {
        [](void* data, wl_buffer*) {
            auto* buffer = static_cast<Buffer*>(data);
            buffer->busy = false;
            if (buffer->owner->pending_) buffer->owner->redraw();
        },
    };
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
        auto& buffer = buffers_[i];
        // ARGB8888 in the host's order is Cairo's ARGB32: premultiplied, as both expect.
        buffer.buffer = wl_shm_pool_create_buffer(pool, static_cast<std::int32_t>(i * one), width, height, stride,
                                                  WL_SHM_FORMAT_ARGB8888);
        buffer.busy = false;
        buffer.pixels = static_cast<unsigned char*>(memory) + i * one;
        buffer.owner = this;
        wl_buffer_add_listener(buffer.buffer, &released, &buffer);
    }
    wl_shm_pool_destroy(pool);
    close(fd);
    return session_->flush();
}

WaylandLayerOverlay::~WaylandLayerOverlay() {
    hide();
    releaseBuffers();
    session_->flush();
}

void WaylandLayerOverlay::releaseBuffers() {
    // The compositor keeps its own mapping of what it still shows.
    for (auto& buffer : buffers_) {
        if (buffer.buffer) wl_buffer_destroy(buffer.buffer);
        buffer.buffer = nullptr;
    }
    if (memory_) munmap(memory_, memorySize_);
    memory_ = nullptr;
}

void WaylandLayerOverlay::entered(int scale) {
    scale = std::clamp(scale, 1, largestScale);
    // A compositor too old to take the buffers' scale gets them at one pixel per point.
    if (scale == scale_ || wl_proxy_get_version(reinterpret_cast<wl_proxy*>(surface_)) < 3) return;
    scale_ = scale;
    releaseBuffers();
    if (!makeBuffers()) {
        // Drawn at one pixel per point rather than not at all. What the failed attempt made (a
        // mapping and buffers, when only the flush failed) goes first, or the retry would leak it.
        releaseBuffers();
        scale_ = 1;
        if (!makeBuffers()) return;
    }
    redraw();
}

void WaylandLayerOverlay::showAtBottomCentre(int bottomMargin) {
    if (surface_ || session_->lost()) return;
    surface_ = wl_compositor_create_surface(session_->compositor());
    static const wl_surface_listener outputs = {
        [](void* data, wl_surface*, wl_output* output) {
            auto* self = static_cast<WaylandLayerOverlay*>(data);
            self->entered(self->session_->outputScale(output));
        },
        [](void*, wl_surface*, wl_output*) {},
    };
    wl_surface_add_listener(surface_, &outputs, this);
    // An empty input region: clicks go to the windows beneath.
    wl_region* nothing = wl_compositor_create_region(session_->compositor());
    wl_surface_set_input_region(surface_, nothing);
    wl_region_destroy(nothing);
    // No output named: the compositor puts it on the one in use (the focused one, for sway).
    layer_ = zwlr_layer_shell_v1_get_layer_surface(session_->layerShell(), surface_, nullptr,
                                                   ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "voxtil-overlay");
    static const zwlr_layer_surface_v1_listener listener = {
        [](void* data, zwlr_layer_surface_v1*, std::uint32_t serial, std::uint32_t, std::uint32_t) {
            static_cast<WaylandLayerOverlay*>(data)->configured(serial);
        },
        // The compositor took it away (its output went); the next showing makes a new one.
        [](void* data, zwlr_layer_surface_v1*) { static_cast<WaylandLayerOverlay*>(data)->hide(); },
    };
    zwlr_layer_surface_v1_add_listener(layer_, &listener, this);
    zwlr_layer_surface_v1_set_size(layer_, static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_));
    // Anchored to the bottom edge alone, so it is centred along it.
    zwlr_layer_surface_v1_set_anchor(layer_, ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM);
    zwlr_layer_surface_v1_set_margin(layer_, 0, 0, bottomMargin, 0);
    zwlr_layer_surface_v1_set_exclusive_zone(layer_, 0);
    zwlr_layer_surface_v1_set_keyboard_interactivity(layer_, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    // The first commit carries no buffer: the compositor answers with the size to draw at.
    wl_surface_commit(surface_);
    session_->flush();
}

void WaylandLayerOverlay::configured(std::uint32_t serial) {
    if (!layer_) return;
    zwlr_layer_surface_v1_ack_configure(layer_, serial);
    const bool first = !configured_;
    configured_ = true;
    if (first) {
        // The compositor's answer to the first frame says it has drawn the surface.
        frame_ = wl_surface_frame(surface_);
        static const wl_callback_listener done = {
            [](void* data, wl_callback*, std::uint32_t) { static_cast<WaylandLayerOverlay*>(data)->drawn(); },
        };
        wl_callback_add_listener(frame_, &done, this);
    }
    redraw();
}

void WaylandLayerOverlay::drawn() {
    wl_callback_destroy(frame_);
    frame_ = nullptr;
    onScreen_ = true;
    if (shown_) shown_();
}

void WaylandLayerOverlay::hide() {
    if (frame_) wl_callback_destroy(frame_);
    frame_ = nullptr;
    if (layer_) zwlr_layer_surface_v1_destroy(layer_);
    layer_ = nullptr;
    if (surface_) wl_surface_destroy(surface_);
    surface_ = nullptr;
    configured_ = false;
    pending_ = false;
    onScreen_ = false;
    session_->flush();
}

void WaylandLayerOverlay::setNeedsDisplay() {
    redraw();
}

void WaylandLayerOverlay::redraw() {
    if (!configured_ || !memory_ || session_->lost()) return;
    Buffer* free = nullptr;
    for (auto& buffer : buffers_) {
        if (!buffer.busy) {
            free = &buffer;
            break;
        }
    }
    if (!free) {
        // Both are still being read; the first one given back is drawn.
        pending_ = true;
        return;
    }
    pending_ = false;
    const int width = width_ * scale_;
    const int height = height_ * scale_;
    const int stride = width * 4;
    std::memset(free->pixels, 0, static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
    cairo_surface_t* image =
        cairo_image_surface_create_for_data(free->pixels, CAIRO_FORMAT_ARGB32, width, height, stride);
    cairo_t* cr = cairo_create(image);
    // Drawn in surface points, at the output's density.
    cairo_scale(cr, scale_, scale_);
    if (draw_) draw_(cr, width_, height_);
    cairo_destroy(cr);
    cairo_surface_flush(image);
    cairo_surface_destroy(image);
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(surface_)) >= 3) wl_surface_set_buffer_scale(surface_, scale_);
    wl_surface_attach(surface_, free->buffer, 0, 0);
    wl_surface_damage(surface_, 0, 0, width_, height_);
    wl_surface_commit(surface_);
    free->busy = true;
    session_->flush();
}

}  // namespace platform::appkit
