#include "platform/events/WaylandSession.h"

#include <glib-unix.h>
#include <signal.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace platform::events {

std::shared_ptr<WaylandSession> WaylandSession::connect(const std::string& name) {
    wl_display* display = wl_display_connect(name.empty() ? nullptr : name.c_str());
    if (!display) return nullptr;
    // Clipboard data goes to readers through pipes they may close early; that must cost the write,
    // not the process.
    signal(SIGPIPE, SIG_IGN);
    std::shared_ptr<WaylandSession> session(new WaylandSession);
    session->display_ = display;
    wl_registry* registry = wl_display_get_registry(display);
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* registry, std::uint32_t id, const char* interface, std::uint32_t version) {
            auto* self = static_cast<WaylandSession*>(data);
            if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
                self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, id, &wl_seat_interface, 1));
            } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
                // Version 2 adds the primary selection.
                self->dataControlVersion_ = std::min<std::uint32_t>(version, 2);
                self->dataControl_ = static_cast<zwlr_data_control_manager_v1*>(wl_registry_bind(
                    registry, id, &zwlr_data_control_manager_v1_interface, self->dataControlVersion_));
            } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
                self->virtualKeyboards_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                    wl_registry_bind(registry, id, &zwp_virtual_keyboard_manager_v1_interface, 1));
            }
        },
        [](void*, wl_registry*, std::uint32_t) {},
    };
    wl_registry_add_listener(registry, &listener, session.get());
    const bool answered = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    if (!answered) return nullptr;
    session->watch_ = g_unix_fd_add(
        wl_display_get_fd(display), static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
        [](int, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<WaylandSession*>(data);
            self->dispatch();
            if (!self->lost_) return G_SOURCE_CONTINUE;
            self->watch_ = 0;
            return G_SOURCE_REMOVE;
        },
        session.get());
    return session;
}

void WaylandSession::dispatch() {
    // The descriptor is readable, so reading does not block.
    if (wl_display_dispatch(display_) < 0) lost_ = true;
}

bool WaylandSession::flush() {
    if (lost_) return false;
    // A full socket buffer (a compositor far behind) keeps the rest for the next flush.
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) lost_ = true;
    return !lost_;
}

WaylandSession::~WaylandSession() {
    if (watch_ != 0) g_source_remove(watch_);
    if (virtualKeyboards_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(virtualKeyboards_));
    if (dataControl_) zwlr_data_control_manager_v1_destroy(dataControl_);
    if (seat_) wl_seat_destroy(seat_);
    wl_display_flush(display_);
    wl_display_disconnect(display_);
}

}  // namespace platform::events
