#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct wl_display;
struct wl_seat;
struct zwlr_data_control_manager_v1;
struct zwp_virtual_keyboard_manager_v1;

namespace platform::events {

// A connection to the Wayland compositor and the globals the clipboard and the synthetic keys use:
// the first seat, the data-control manager (wlroots and KDE compositors) and the virtual-keyboard
// manager. Its events are dispatched from the default GLib main context; main thread only.
class WaylandSession {
public:
    // Connects to the compositor named by `name` (empty: WAYLAND_DISPLAY) and learns its globals
    // in one round trip. Null when no compositor answers.
    static std::shared_ptr<WaylandSession> connect(const std::string& name = {});
    ~WaylandSession();
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    wl_display* display() const { return display_; }
    wl_seat* seat() const { return seat_; }
    zwlr_data_control_manager_v1* dataControl() const { return dataControl_; }
    std::uint32_t dataControlVersion() const { return dataControlVersion_; }
    zwp_virtual_keyboard_manager_v1* virtualKeyboards() const { return virtualKeyboards_; }

    // Sends what has been asked so far. False once the connection is lost (the compositor ended or
    // refused a request); nothing reaches it after that.
    bool flush();
    bool lost() const { return lost_; }

    struct Globals;

private:
    WaylandSession() = default;
    void dispatch();

    wl_display* display_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_data_control_manager_v1* dataControl_ = nullptr;
    std::uint32_t dataControlVersion_ = 0;
    zwp_virtual_keyboard_manager_v1* virtualKeyboards_ = nullptr;
    unsigned watch_ = 0;
    bool lost_ = false;
};

}  // namespace platform::events
