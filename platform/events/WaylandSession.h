#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

struct wl_display;
struct wl_seat;
struct wl_compositor;
struct wl_output;
struct wl_shm;
struct zwlr_layer_shell_v1;
struct zwlr_data_control_manager_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;

namespace platform::events {

// A connection to the Wayland compositor and the globals the clipboard and the synthetic keys use:
// the first seat, the data-control manager (wlroots and KDE compositors), the virtual-keyboard
// manager, the toplevel list (wlroots compositors) that names the focused window's application, and
// the layer shell the overlay is shown through. Its events are dispatched from the default GLib main
// context; main thread only.
class WaylandSession {
public:
    // Connects to the compositor named by `name` (empty: WAYLAND_DISPLAY) and learns its globals
    // in one round trip. Null when no compositor answers, or none within `answerLimit`, which also
    // bounds every later wait for an answer.
    static std::shared_ptr<WaylandSession> connect(
        const std::string& name = {}, std::chrono::milliseconds answerLimit = std::chrono::seconds(5));
    ~WaylandSession();
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    wl_display* display() const { return display_; }
    wl_seat* seat() const { return seat_; }
    zwlr_data_control_manager_v1* dataControl() const { return dataControl_; }
    std::uint32_t dataControlVersion() const { return dataControlVersion_; }
    zwp_virtual_keyboard_manager_v1* virtualKeyboards() const { return virtualKeyboards_; }
    // What a surface of our own needs: the compositor, shared memory for its buffers, and the layer
    // shell (wlroots and KDE compositors) that shows it above the windows without the keyboard.
    wl_compositor* compositor() const { return compositor_; }
    wl_shm* sharedMemory() const { return shm_; }
    zwlr_layer_shell_v1* layerShell() const { return layerShell_; }
    // The scale an output asks buffers to be drawn at (2 on a HiDPI screen); 1 for an output not known.
    int outputScale(wl_output* output) const;

    // Whether the compositor lists its toplevel windows, and the application id of the one that has
    // the focus now ("foot", "org.gnome.Terminal"); nothing when none has, or there is no list. Asks
    // the compositor for its latest state first.
    bool listsToplevels() const { return toplevels_ != nullptr; }
    std::optional<std::string> activeAppId();

    // Sends what has been asked so far. False once the connection is lost (the compositor ended or
    // refused a request); nothing reaches it after that.
    bool flush();
    bool lost() const { return lost_; }
    // Waits until the compositor has handled every request sent so far, dispatching the events it
    // sends meanwhile. False when it did not answer within the session's limit or is gone.
    bool roundtrip();

    struct Globals;

private:
    WaylandSession() = default;
    void dispatch();
    void watchToplevels();

    wl_display* display_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_data_control_manager_v1* dataControl_ = nullptr;
    std::uint32_t dataControlVersion_ = 0;
    zwp_virtual_keyboard_manager_v1* virtualKeyboards_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    zwlr_layer_shell_v1* layerShell_ = nullptr;
    std::map<wl_output*, int> outputScales_;
    zwlr_foreign_toplevel_manager_v1* toplevels_ = nullptr;
    struct Toplevel {
        std::string appId, pendingAppId;
        bool activated = false, pendingActivated = false;
    };
    std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> windows_;
    unsigned watch_ = 0;
    bool lost_ = false;
    std::chrono::milliseconds answerLimit_{5000};
};

}  // namespace platform::events
