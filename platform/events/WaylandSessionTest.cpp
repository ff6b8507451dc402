#include "platform/events/WaylandSession.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server-core.h>
#include <wayland-server-protocol.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"

namespace platform::events {
namespace {

// A compositor of a few globals only, each advertised as often as asked, that counts how often a
// client binds each interface. It serves from a thread of its own on a socket in a fresh folder.
class FakeCompositor {
public:
    explicit FakeCompositor(const std::vector<std::pair<const wl_interface*, int>>& globals) {
        char directory[] = "/tmp/voxtil-fake-wayland-XXXXXX";
        if (!mkdtemp(directory)) return;
        directory_ = directory;
        path_ = directory_ + "/wayland-fake";
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 4) != 0) {
            if (listener >= 0) close(listener);
            return;
        }
        display_ = wl_display_create();
        // The display owns the socket from here on.
        if (wl_display_add_socket_fd(display_, listener) != 0) {
            close(listener);
            return;
        }
        for (const auto& [interface, copies] : globals) {
            for (int i = 0; i < copies; ++i) {
                globals_.push_back(std::make_unique<Global>(Global{this, interface}));
                wl_global_create(display_, interface, interface->version, globals_.back().get(), &bound);
            }
        }
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        wakeSource_ = wl_event_loop_add_fd(
            wl_display_get_event_loop(display_), wake_, WL_EVENT_READABLE,
            [](int, std::uint32_t, void* data) {
                static_cast<FakeCompositor*>(data)->stopping_ = true;
                return 0;
            },
            this);
        server_ = std::thread([this] {
            wl_event_loop* loop = wl_display_get_event_loop(display_);
            while (!stopping_) {
                wl_display_flush_clients(display_);
                wl_event_loop_dispatch(loop, -1);
            }
        });
    }

    ~FakeCompositor() {
        if (server_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
            server_.join();
        }
        if (wakeSource_) wl_event_source_remove(wakeSource_);
        if (display_) wl_display_destroy(display_);
        if (wake_ >= 0) close(wake_);
        if (!path_.empty()) unlink(path_.c_str());
        if (!directory_.empty()) rmdir(directory_.c_str());
    }

    bool serving() const { return server_.joinable(); }
    const std::string& path() const { return path_; }

    int binds(const wl_interface* interface) {
        std::lock_guard<std::mutex> lock(mutex_);
        return binds_[interface->name];
    }

private:
    // Requests of the managers the session sends on its own: the toplevel list's stop and the
    // data-control manager's destroy. Nothing else is asked of these globals here.
    struct ToplevelManagerRequests {
        void (*stop)(wl_client*, wl_resource*);
    };
    struct DataControlManagerRequests {
        void (*createDataSource)(wl_client*, wl_resource*, std::uint32_t);
        void (*getDataDevice)(wl_client*, wl_resource*, std::uint32_t, wl_resource*);
        void (*destroy)(wl_client*, wl_resource*);
    };

    struct Global {
        FakeCompositor* owner;
        const wl_interface* interface;
    };

    static void bound(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
        const auto& global = *static_cast<const Global*>(data);
        {
            std::lock_guard<std::mutex> lock(global.owner->mutex_);
            ++global.owner->binds_[global.interface->name];
        }
        wl_resource* resource = wl_resource_create(client, global.interface, static_cast<int>(version), id);
        if (!resource) {
            wl_client_post_no_memory(client);
            return;
        }
        static const ToplevelManagerRequests toplevelManager = {
            [](wl_client*, wl_resource* manager) {
                sendFinished(manager);
                wl_resource_destroy(manager);
            },
        };
        static const DataControlManagerRequests dataControlManager = {
            [](wl_client* client, wl_resource*, std::uint32_t) { wl_client_post_no_memory(client); },
            [](wl_client* client, wl_resource*, std::uint32_t, wl_resource*) {
                wl_client_post_no_memory(client);
            },
            [](wl_client*, wl_resource* manager) { wl_resource_destroy(manager); },
        };
        if (global.interface == &zwlr_foreign_toplevel_manager_v1_interface) {
            wl_resource_set_implementation(resource, &toplevelManager, nullptr, nullptr);
        } else if (global.interface == &zwlr_data_control_manager_v1_interface) {
            wl_resource_set_implementation(resource, &dataControlManager, nullptr, nullptr);
        }
    }

    // The toplevel list's "finished" event, the only event any of these globals sends.
    static void sendFinished(wl_resource* manager) { wl_resource_post_event(manager, 1); }

    std::string directory_, path_;
    wl_display* display_ = nullptr;
    int wake_ = -1;
    wl_event_source* wakeSource_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread server_;
    std::mutex mutex_;
    std::map<std::string, int> binds_;
    std::vector<std::unique_ptr<Global>> globals_;
};

// A compositor may list the same global more than once (a manager per output or per backend, or
// one still going while its replacement starts). The session binds each interface once: a second
// bind would leak the first manager's proxy, and a second toplevel list would report every window
// twice, its first manager never stopped.
TEST(WaylandSessionTest, AGlobalListedTwiceIsBoundOnce) {
    const wl_interface* const interfaces[] = {
        &zwlr_data_control_manager_v1_interface,
        &zwlr_foreign_toplevel_manager_v1_interface,
        &zwp_virtual_keyboard_manager_v1_interface,
        &zwlr_layer_shell_v1_interface,
        &wl_seat_interface,
        &wl_compositor_interface,
        &wl_shm_interface,
    };
    std::vector<std::pair<const wl_interface*, int>> globals;
    for (const auto* interface : interfaces) globals.emplace_back(interface, 2);
    FakeCompositor compositor(globals);
    ASSERT_TRUE(compositor.serving());
    {
        auto session = WaylandSession::connect(compositor.path());
        ASSERT_TRUE(session);
        EXPECT_TRUE(session->dataControl() && session->listsToplevels() && session->virtualKeyboards() &&
                    session->layerShell() && session->seat() && session->compositor() &&
                    session->sharedMemory());
        // The binds are sent with the next request; once it is answered, they are all counted.
        ASSERT_TRUE(session->roundtrip());
        for (const auto* interface : interfaces) EXPECT_EQ(compositor.binds(interface), 1) << interface->name;
    }
}

}  // namespace
}  // namespace platform::events
