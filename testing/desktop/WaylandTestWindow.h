/*
 * Connects to a compositor, shows a small window and records what the seat sends to it. The
 * constructor binds the globals, sets up the listeners and commits a surface without content; the
 * rest happens in callbacks, which run only while the default main context is iterated. Key events
 * go through an xkb state built from the compositor's keymap and end up either in the typed text
 * or in a clipboard read. That read runs as a second GLib source on a pipe, so a paste finishes
 * some iterations after its key press. Both sources and the listeners hold a plain pointer to the
 * object.
 */
#pragma once

// Test support only (included by test files): a Wayland window of the test's own that takes the
// keyboard focus, turns the keys it gets into text through the keymap the compositor sends (as a
// toolkit would), and on Control+V reads the clipboard the way any window pastes it. Its events are
// dispatched from the default GLib main context, so a test waits on it with pumpUntil.

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "xdg-shell-client-protocol.h"

namespace testing::desktop {

class WaylandTestWindow {
public:
    // Each early return leaves `usable_` false and the members not reached yet null, which the
    // destructor copes with, so a test checks usable() before it waits for anything.
    explicit WaylandTestWindow(const std::string& display, const std::string& appId = "voxtil-test-window") {
        display_ = wl_display_connect(display.c_str());
        if (!display_) return;
        context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        registry_ = wl_display_get_registry(display_);
        // The listener tables are static because libwayland keeps the pointer to them, not a copy.
        static const wl_registry_listener registryListener = {
            [](void* data, wl_registry* registry, uint32_t id, const char* interface, uint32_t) {
                auto* self = static_cast<WaylandTestWindow*>(data);
                const std::string name = interface;
                // Everything is bound at version 1, so events added to these interfaces later are
                // not sent; that is why some listener slots may be null or left out.
                if (name == wl_compositor_interface.name) {
                    self->compositor_ = static_cast<wl_compositor*>(wl_registry_bind(registry, id, &wl_compositor_interface, 1));
                } else if (name == wl_shm_interface.name) {
                    self->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, id, &wl_shm_interface, 1));
                } else if (name == xdg_wm_base_interface.name) {
                    self->shell_ = static_cast<xdg_wm_base*>(wl_registry_bind(registry, id, &xdg_wm_base_interface, 1));
                } else if (name == wl_seat_interface.name && !self->seat_) {
                    // With several seats only the first one announced is used.
                    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, id, &wl_seat_interface, 1));
                } else if (name == wl_data_device_manager_interface.name) {
                    self->dataManager_ = static_cast<wl_data_device_manager*>(
                        wl_registry_bind(registry, id, &wl_data_device_manager_interface, 1));
                }
            },
            [](void*, wl_registry*, uint32_t) {},
        };
        wl_registry_add_listener(registry_, &registryListener, this);
        // The globals arrive as events; once the round trip is over, those the compositor
        // announced have been through the listener, so a member still null means that global is
        // absent.
        wl_display_roundtrip(display_);
        if (!compositor_ || !shm_ || !shell_ || !seat_ || !dataManager_) return;

        // A compositor pings its clients and may treat one that does not answer as hung.
        static const xdg_wm_base_listener shellListener = {
            [](void*, xdg_wm_base* shell, uint32_t serial) { xdg_wm_base_pong(shell, serial); },
        };
        xdg_wm_base_add_listener(shell_, &shellListener, this);
        static const wl_seat_listener seatListener = {
            [](void* data, wl_seat* seat, uint32_t capabilities) {
                auto* self = static_cast<WaylandTestWindow*>(data);
                // Capabilities can be announced more than once; the check keeps it to one keyboard
                // object.
                if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !self->keyboard_) {
                    self->keyboard_ = wl_seat_get_keyboard(seat);
                    wl_keyboard_add_listener(self->keyboard_, keyboardListener(), self);
                }
            },
            nullptr,
        };
        wl_seat_add_listener(seat_, &seatListener, this);
        // Made before the surface exists, so the clipboard offer announced as the window gains the
        // focus has a device to arrive on.
        dataDevice_ = wl_data_device_manager_get_data_device(dataManager_, seat_);
        static const wl_data_device_listener dataListener = {
            [](void* data, wl_data_device*, wl_data_offer* offer) {
                static const wl_data_offer_listener offerListener = {
                    [](void* data, wl_data_offer* offer, const char* type) {
                        static_cast<WaylandTestWindow*>(data)->offerTypes_[offer].emplace_back(type);
                    },
                    nullptr,
                    nullptr,
                };
                // An offer is introduced first, its types follow one by one, and only then is it
                // named as the selection. The entry is made here, even for an offer that will list
                // no types, because the destructor finds the offers to destroy through this map.
                static_cast<WaylandTestWindow*>(data)->offerTypes_[offer];
                wl_data_offer_add_listener(offer, &offerListener, data);
            },
            [](void*, wl_data_device*, uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t, wl_data_offer*) {},
            [](void*, wl_data_device*) {},
            [](void*, wl_data_device*, uint32_t, wl_fixed_t, wl_fixed_t) {},
            [](void*, wl_data_device*) {},
            [](void* data, wl_data_device*, wl_data_offer* offer) {
                auto* self = static_cast<WaylandTestWindow*>(data);
                // A new selection makes the old offer useless, so it goes from the map and from
                // libwayland together. `offer` is null when the clipboard becomes empty, and
                // `selection_` is then null too.
                if (self->selection_ && self->selection_ != offer) {
                    self->offerTypes_.erase(self->selection_);
                    wl_data_offer_destroy(self->selection_);
                }
                self->selection_ = offer;
            },
        };
        wl_data_device_add_listener(dataDevice_, &dataListener, this);

        surface_ = wl_compositor_create_surface(compositor_);
        xdgSurface_ = xdg_wm_base_get_xdg_surface(shell_, surface_);
        static const xdg_surface_listener surfaceListener = {
            [](void* data, xdg_surface* surface, uint32_t serial) {
                auto* self = static_cast<WaylandTestWindow*>(data);
                // A configure has to be acknowledged before the commit that answers it. The size
                // it suggests is ignored: one buffer is made at the first configure and attached
                // again at later ones.
                xdg_surface_ack_configure(surface, serial);
                if (!self->buffer_) self->buffer_ = self->makeBuffer();
                wl_surface_attach(self->surface_, self->buffer_, 0, 0);
                wl_surface_commit(self->surface_);
            },
        };
        xdg_surface_add_listener(xdgSurface_, &surfaceListener, this);
        toplevel_ = xdg_surface_get_toplevel(xdgSurface_);
        static const xdg_toplevel_listener toplevelListener = {
            [](void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {},
            [](void*, xdg_toplevel*) {},
        };
        xdg_toplevel_add_listener(toplevel_, &toplevelListener, this);
        xdg_toplevel_set_title(toplevel_, "voxtil test window");
        xdg_toplevel_set_app_id(toplevel_, appId.c_str());
        // This commit carries no buffer on purpose: xdg-shell wants the first configure before any
        // content, and this commit asks for it. The window appears once surfaceListener has
        // answered.
        wl_surface_commit(surface_);
        // The watch below fires only on incoming data, so the requests must leave now or no reply
        // would ever wake it.
        wl_display_flush(display_);
        watch_ = g_unix_fd_add(
            wl_display_get_fd(display_), static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
            [](int, GIOCondition, gpointer data) -> gboolean {
                auto* self = static_cast<WaylandTestWindow*>(data);
                if (wl_display_dispatch(self->display_) < 0) {
                    // Returning G_SOURCE_REMOVE destroys the source, so its id is cleared to keep
                    // the destructor from removing it a second time.
                    self->watch_ = 0;
                    return G_SOURCE_REMOVE;
                }
                // Sends what the handlers have just queued, such as a pong or an acknowledgement,
                // which could otherwise sit in the buffer until the next event.
                wl_display_flush(self->display_);
                return G_SOURCE_CONTINUE;
            },
            this);
        // Only the set-up is done at this point; the keyboard, the keymap and the focus come with
        // later iterations of the main context.
        usable_ = true;
    }

    ~WaylandTestWindow() {
        // The sources go first, since their callbacks use this object and the connection.
        if (watch_ != 0) g_source_remove(watch_);
        if (pasteWatch_ != 0) g_source_remove(pasteWatch_);
        if (pasteFd_ >= 0) close(pasteFd_);
        if (state_) xkb_state_unref(state_);
        if (keymap_) xkb_keymap_unref(keymap_);
        if (context_) xkb_context_unref(context_);
        if (!display_) return;
        // Every proxy goes before the connection: libwayland frees none of them itself.
        for (auto& [offer, types] : offerTypes_) wl_data_offer_destroy(offer);
        // Frees the client's side only and sends no request; the compositor drops its objects when
        // the connection closes. Null proxies, left by a constructor that returned early, are
        // passed over.
        auto destroy = [](auto* proxy) {
            if (proxy) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(proxy));
        };
        destroy(keyboard_);
        destroy(dataDevice_);
        destroy(dataManager_);
        destroy(toplevel_);
        destroy(xdgSurface_);
        destroy(buffer_);
        destroy(surface_);
        destroy(shell_);
        destroy(seat_);
        destroy(shm_);
        destroy(compositor_);
        destroy(registry_);
        wl_display_disconnect(display_);
    }

    // Listeners and GLib sources hold `this`, so a copy would leave them pointing at the first
    // object.
    WaylandTestWindow(const WaylandTestWindow&) = delete;
    WaylandTestWindow& operator=(const WaylandTestWindow&) = delete;

    // Connected, with every global a window needs.
    bool usable() const { return usable_; }
    // The keyboard focus is here.
    bool focused() const { return focused_; }
    // The text of the keys pressed without Control.
    const std::string& typed() const { return typed_; }
    // How many Control+V arrived, and the clipboard text each one read, once read to its end.
    int pastes() const { return pastes_; }
    const std::vector<std::string>& pasted() const { return pasted_; }

private:
    wl_buffer* makeBuffer() {
        // Four bytes a pixel: a stride of 256 and 16384 bytes in all. Fresh memfd pages are zero,
        // which shows as black.
        const int width = 64, height = 64, stride = width * 4, size = stride * height;
        const int fd = memfd_create("voxtil-test-window", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, size) != 0) return nullptr;
        wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, size);
        wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
        // The buffer keeps the pool's memory alive, and libwayland duplicates the descriptor it
        // sends, so both can go here.
        wl_shm_pool_destroy(pool);
        close(fd);
        return buffer;
    }

    void readClipboard() {
        // Counted before any check, so pastes() can exceed the size of pasted(): two quick
        // Control+V, the second while the first is still being read, give 2 pastes and 1 text.
        ++pastes_;
        if (!selection_ || pasteFd_ >= 0) return;
        const auto& types = offerTypes_[selection_];
        const char* wanted = "text/plain;charset=utf-8";
        if (std::find(types.begin(), types.end(), wanted) == types.end()) return;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        wl_data_offer_receive(selection_, wanted, ends[1]);
        // Our copy of the write end must be closed, or the read would never see the end of the
        // text.
        close(ends[1]);
        wl_display_flush(display_);
        pasteFd_ = ends[0];
        pasteText_.clear();
        // Reading from the main context instead of blocking lets a clipboard owner living in this
        // same process supply the text.
        pasteWatch_ = g_unix_fd_add(
            pasteFd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
            [](int fd, GIOCondition, gpointer data) -> gboolean {
                auto* self = static_cast<WaylandTestWindow*>(data);
                char buffer[4096];
                const ssize_t n = read(fd, buffer, sizeof buffer);
                // A long text comes in pieces: 10000 bytes take at least three reads of this
                // buffer.
                if (n > 0) {
                    self->pasteText_.append(buffer, static_cast<std::size_t>(n));
                    return G_SOURCE_CONTINUE;
                }
                close(fd);
                // Lets the next Control+V start a read of its own. An empty clipboard text still
                // adds an entry, an empty string.
                self->pasteFd_ = -1;
                self->pasteWatch_ = 0;
                self->pasted_.push_back(self->pasteText_);
                return G_SOURCE_REMOVE;
            },
            this);
    }

    static const wl_keyboard_listener* keyboardListener() {
    static const wl_keyboard_listener listener = {
        [](void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
            auto* self = static_cast<WaylandTestWindow*>(data);
            if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
                void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
                if (map != MAP_FAILED) {
                    // The mapped size counts the terminating null, so the length is taken up to
                    // it, and never past the mapping.
                    xkb_keymap* keymap = xkb_keymap_new_from_buffer(
                        self->context_, static_cast<const char*>(map), strnlen(static_cast<const char*>(map), size),
                        XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
                    // The compiled keymap does not refer to the mapped text any more.
                    munmap(map, size);
                    if (keymap) {
                        // The old pair is replaced only once the new keymap has compiled;
                        // otherwise the keys go on being read with the previous one.
                        if (self->state_) xkb_state_unref(self->state_);
                        if (self->keymap_) xkb_keymap_unref(self->keymap_);
                        self->keymap_ = keymap;
                        self->state_ = xkb_state_new(keymap);
                    }
                }
            }
            // The descriptor belongs to the receiver, whatever the format was.
            close(fd);
        },
        [](void* data, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {
            static_cast<WaylandTestWindow*>(data)->focused_ = true;
        },
        [](void* data, wl_keyboard*, uint32_t, wl_surface*) { static_cast<WaylandTestWindow*>(data)->focused_ = false; },
        [](void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
            auto* self = static_cast<WaylandTestWindow*>(data);
            // Releases add nothing, and before a keymap has come a key cannot be turned into text.
            if (!self->state_ || state != WL_KEYBOARD_KEY_STATE_PRESSED) return;
            // The protocol sends evdev codes and XKB codes are 8 higher: the V key, 47, becomes
            // 55.
            const xkb_keycode_t code = key + 8;
            const xkb_keysym_t sym = xkb_state_key_get_one_sym(self->state_, code);
            // The call gives 1 for active, 0 for not and -1 for a keymap without that modifier,
            // hence the comparison. Other keys held with Control leave no trace in the typed text.
            if (xkb_state_mod_name_is_active(self->state_, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0) {
                if (sym == XKB_KEY_v || sym == XKB_KEY_V) self->readClipboard();
                return;
            }
            // xkb would give a carriage return here; tests see a newline.
            if (sym == XKB_KEY_Return) {
                self->typed_ += '\n';
                return;
            }
            char text[64];
            const int length = xkb_state_key_get_utf8(self->state_, code, text, sizeof text);
            // The length returned is that of the whole text even when it was cut to fit, so it is
            // capped at the 63 bytes that can be in the buffer. Shift and the like give 0.
            // BackSpace appends its control character and erases nothing.
            if (length > 0) self->typed_.append(text, static_cast<std::size_t>(std::min<int>(length, sizeof text - 1)));
        },
        [](void* data, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group) {
            auto* self = static_cast<WaylandTestWindow*>(data);
            // Key events are not fed to the state, so this is the only way Shift, Control or a
            // layout switch reaches it. `group` goes in as the locked layout: 1 selects the
            // keymap's second.
            if (self->state_) xkb_state_update_mask(self->state_, depressed, latched, locked, 0, 0, group);
        },
        nullptr,
    };
    return &listener;
    }

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    xdg_wm_base* shell_ = nullptr;
    wl_seat* seat_ = nullptr;
    wl_keyboard* keyboard_ = nullptr;
    wl_data_device_manager* dataManager_ = nullptr;
    wl_data_device* dataDevice_ = nullptr;
    wl_data_offer* selection_ = nullptr;
    // Holds every live offer, the current selection among them, with its MIME types; `selection_`
    // points at one of its keys or is null.
    std::map<wl_data_offer*, std::vector<std::string>> offerTypes_;
    wl_surface* surface_ = nullptr;
    xdg_surface* xdgSurface_ = nullptr;
    xdg_toplevel* toplevel_ = nullptr;
    wl_buffer* buffer_ = nullptr;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    guint watch_ = 0;
    // -1 when no clipboard read is under way; otherwise the pipe's read end, which `pasteWatch_`
    // watches.
    int pasteFd_ = -1;
    guint pasteWatch_ = 0;
    std::string pasteText_;
    bool focused_ = false;
    bool usable_ = false;
    std::string typed_;
    int pastes_ = 0;
    std::vector<std::string> pasted_;
};

}  // namespace testing::desktop
