/*
 * Opens the compositor connection, binds the globals it announces and keeps the state their events
 * report, such as output scales and toplevel windows. Events reach the listeners in two ways: from
 * a GLib watch on the socket, and from inside roundtrip while a caller waits for an answer.
 * Listeners get the session as a raw pointer, so the destructor removes the watch and the protocol
 * objects before it disconnects. A failed read, dispatch or flush sets lost_, which is not reset;
 * from then on flush and roundtrip return false at once.
 */
#include "platform/events/WaylandSession.h"

#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace platform::events {

std::shared_ptr<WaylandSession> WaylandSession::connect(const std::string& name,
                                                        std::chrono::milliseconds answerLimit) {
    wl_display* display = wl_display_connect(name.empty() ? nullptr : name.c_str());
    if (!display) return nullptr;
    // Clipboard data goes to readers through pipes they may close early; that must cost the write,
    // not the process.
    signal(SIGPIPE, SIG_IGN);
    // From here on the session owns the display, so the early return below disconnects it through
    // the destructor.
    std::shared_ptr<WaylandSession> session(new WaylandSession);
    session->display_ = display;
    session->answerLimit_ = answerLimit;
    wl_registry* registry = wl_display_get_registry(display);
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* registry, std::uint32_t id, const char* interface, std::uint32_t version) {
            auto* self = static_cast<WaylandSession*>(data);
            // The null check keeps the first seat announced; further ones are ignored. The other
            // single globals below follow the same rule, while every output of version 2 or later
            // is bound.
            if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
                self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, id, &wl_seat_interface, 1));
            } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 &&
                       !self->dataControl_) {
                // Version 2 adds the primary selection.
                self->dataControlVersion_ = std::min<std::uint32_t>(version, 2);
                self->dataControl_ = static_cast<zwlr_data_control_manager_v1*>(wl_registry_bind(
                    registry, id, &zwlr_data_control_manager_v1_interface, self->dataControlVersion_));
            } else if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0 &&
                       !self->toplevels_) {
                self->toplevels_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
                    wl_registry_bind(registry, id, &zwlr_foreign_toplevel_manager_v1_interface, 1));
                // The listener is attached before any further event is dispatched, because
                // libwayland drops events for an object that has no listener.
                self->watchToplevels();
            } else if (std::strcmp(interface, wl_compositor_interface.name) == 0 && !self->compositor_) {
                // Version 3 lets a surface say the scale its buffers are drawn at.
                self->compositor_ = static_cast<wl_compositor*>(
                    wl_registry_bind(registry, id, &wl_compositor_interface, std::min<std::uint32_t>(version, 3)));
            } else if (std::strcmp(interface, wl_output_interface.name) == 0 && version >= 2) {
                // Version 2 tells the output's scale.
                auto* output = static_cast<wl_output*>(wl_registry_bind(registry, id, &wl_output_interface, 2));
                // Holds until the output reports its scale; one that never does stays at 1.
                self->outputScales_[output] = 1;
                // The last two entries belong to the name and description events of version 4.
                // They can stay null because the output is bound at version 2.
                static const wl_output_listener outputListener = {
                    [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                       const char*, const char*, std::int32_t) {},
                    [](void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {},
                    [](void*, wl_output*) {},
                    [](void* data, wl_output* output, std::int32_t factor) {
                        // Keeps the stored scale at 1 or more, whatever the compositor sends.
                        static_cast<WaylandSession*>(data)->outputScales_[output] = std::max(factor, 1);
                    },
                    nullptr,
                    nullptr,
                };
                wl_output_add_listener(output, &outputListener, self);
            } else if (std::strcmp(interface, wl_shm_interface.name) == 0 && !self->shm_) {
                self->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, id, &wl_shm_interface, 1));
            } else if (std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0 &&
                       !self->layerShell_) {
                self->layerShell_ = static_cast<zwlr_layer_shell_v1*>(
                    wl_registry_bind(registry, id, &zwlr_layer_shell_v1_interface, 1));
            } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 &&
                       !self->virtualKeyboards_) {
                self->virtualKeyboards_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                    wl_registry_bind(registry, id, &zwp_virtual_keyboard_manager_v1_interface, 1));
            }
        },
        [](void*, wl_registry*, std::uint32_t) {},
    };
    wl_registry_add_listener(registry, &listener, session.get());
    // The compositor announces its globals before it answers the sync, so after this round the
    // binding is complete.
    bool answered = session->roundtrip();
    // The outputs bound just now tell their scales in the next round.
    if (answered && !session->outputScales_.empty()) answered = session->roundtrip();
    // Without the registry, globals that appear later are not noticed: an output plugged in
    // afterwards has no entry and outputScale gives 1 for it.
    wl_registry_destroy(registry);
    if (!answered) return nullptr;
    // Installed only after the round trips above, which read the socket themselves. The source
    // holds no reference to the session, so the destructor must remove it.
    session->watch_ = g_unix_fd_add(
        wl_display_get_fd(display), static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
        [](int, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<WaylandSession*>(data);
            self->dispatch();
            if (!self->lost_) return G_SOURCE_CONTINUE;
            // Returning G_SOURCE_REMOVE destroys the source. Clearing the id first keeps the
            // destructor from removing it a second time.
            self->watch_ = 0;
            return G_SOURCE_REMOVE;
        },
        session.get());
    return session;
}

void WaylandSession::watchToplevels() {
    // App id and state are collected in the pending fields and take effect together on done, so
    // activeAppId never sees half an update. The null entry is the parent event of version 3,
    // which a manager bound at version 1 does not send.
    static const zwlr_foreign_toplevel_handle_v1_listener handleListener = {
        [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},
        [](void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* appId) {
            static_cast<WaylandSession*>(data)->windows_[handle].pendingAppId = appId;
        },
        [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        [](void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
            // Each state event carries the complete set, so a list without the activated entry
            // means that the window has lost the focus. The array size is in bytes: 8 bytes are
            // two states.
            bool activated = false;
            const auto* state = static_cast<const std::uint32_t*>(states->data);
            for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
                if (state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) activated = true;
            }
            static_cast<WaylandSession*>(data)->windows_[handle].pendingActivated = activated;
        },
        [](void* data, zwlr_foreign_toplevel_handle_v1* handle) {
            // The changes since the last done hold together.
            auto& window = static_cast<WaylandSession*>(data)->windows_[handle];
            window.appId = window.pendingAppId;
            window.activated = window.pendingActivated;
        },
        [](void* data, zwlr_foreign_toplevel_handle_v1* handle) {
            // Dropping the entry along with the handle leaves the destructor only handles that are
            // still alive.
            static_cast<WaylandSession*>(data)->windows_.erase(handle);
            zwlr_foreign_toplevel_handle_v1_destroy(handle);
        },
        nullptr,
    };
    static const zwlr_foreign_toplevel_manager_v1_listener listener = {
        [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
            auto* self = static_cast<WaylandSession*>(data);
            // Creates the entry at once, so the destructor also frees a handle that has not
            // reported anything yet.
            self->windows_[handle];
            zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handleListener, self);
        },
        [](void* data, zwlr_foreign_toplevel_manager_v1* manager) {
            auto* self = static_cast<WaylandSession*>(data);
            zwlr_foreign_toplevel_manager_v1_destroy(manager);
            // The compositor has ended the list. With the pointer cleared, listsToplevels turns
            // false, activeAppId returns nothing and the destructor skips the manager.
            self->toplevels_ = nullptr;
        },
    };
    zwlr_foreign_toplevel_manager_v1_add_listener(toplevels_, &listener, this);
}

int WaylandSession::outputScale(wl_output* output) const {
    const auto found = outputScales_.find(output);
    return found == outputScales_.end() ? 1 : found->second;
}

// The round trip dispatches listeners that add and erase windows, so it has to finish before the
// loop walks the map. An activated window that has sent no app id gives an empty string, not
// nullopt.
std::optional<std::string> WaylandSession::activeAppId() {
    if (!toplevels_ || lost_ || !roundtrip()) return std::nullopt;
    for (const auto& [handle, window] : windows_) {
        if (window.activated) return window.appId;
    }
    return std::nullopt;
}

// A timeout returns false but leaves lost_ unset, so a compositor that was merely slow can still
// be used afterwards.
bool WaylandSession::roundtrip() {
    if (lost_) return false;
    // libwayland's own round trip waits as long as it takes; a compositor that has stopped (hung,
    // or a stale socket whose owner is stopped) would hold the caller for good.
    bool answered = false;
    wl_callback* sync = wl_display_sync(display_);
    static const wl_callback_listener listener = {
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; },
    };
    wl_callback_add_listener(sync, &listener, &answered);
    const auto deadline = std::chrono::steady_clock::now() + answerLimit_;
    const int fd = wl_display_get_fd(display_);
    while (!answered && !lost_) {
        // A nonzero result means that the queue still holds events; they are dispatched and the
        // loop tries again. After a zero result the read is announced and must end in
        // wl_display_read_events or wl_display_cancel_read, which is why each early exit below
        // cancels.
        if (wl_display_prepare_read(display_) != 0) {
            // Events already queued come first.
            if (wl_display_dispatch_pending(display_) < 0) lost_ = true;
            continue;
        }
        // The sync request has to leave before the wait, or there would be nothing to answer.
        if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display_);
            lost_ = true;
            break;
        }
        // Rounds up, so that 0.4 ms left still waits 1 ms and does not count as expired. Taking
        // the time from the fixed deadline on each pass means that signals and unrelated events
        // cannot stretch the limit.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd readable{fd, POLLIN, 0};
        const int ready = left > 0 ? poll(&readable, 1, static_cast<int>(left)) : 0;
        if (ready <= 0) {
            wl_display_cancel_read(display_);
            if (ready < 0 && errno == EINTR) continue;
            break;  // no answer in time
        }
        if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0) lost_ = true;
    }
    // An answer arriving after this goes to no one.
    wl_callback_destroy(sync);
    return answered;
}

void WaylandSession::dispatch() {
    // The descriptor is readable, so reading does not block.
    if (wl_display_dispatch(display_) < 0) lost_ = true;
}

// True means that the connection still stands, not that all bytes have left.
bool WaylandSession::flush() {
    if (lost_) return false;
    // A full socket buffer (a compositor far behind) keeps the rest for the next flush.
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) lost_ = true;
    return !lost_;
}

WaylandSession::~WaylandSession() {
    // Goes first, so that the main loop cannot call into a session being torn down. The id is 0
    // when connect failed early or the watch has already ended itself.
    if (watch_ != 0) g_source_remove(watch_);
    for (auto& [handle, window] : windows_) zwlr_foreign_toplevel_handle_v1_destroy(handle);
    if (toplevels_) zwlr_foreign_toplevel_manager_v1_stop(toplevels_);
    // wl_proxy_destroy frees the client's object without sending a request. The finished event
    // that answers the stop is not waited for.
    if (toplevels_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(toplevels_));
    if (virtualKeyboards_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(virtualKeyboards_));
    if (dataControl_) zwlr_data_control_manager_v1_destroy(dataControl_);
    if (layerShell_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(layerShell_));
    if (shm_) wl_shm_destroy(shm_);
    for (auto& [output, scale] : outputScales_) wl_output_destroy(output);
    if (compositor_) wl_compositor_destroy(compositor_);
    if (seat_) wl_seat_destroy(seat_);
    // Sends the queued stop and destroy requests while the socket is open. The disconnect comes
    // last because every object above belongs to this display.
    wl_display_flush(display_);
    wl_display_disconnect(display_);
}

}  // namespace platform::events
