#include "platform/appkit/WaylandPasteboard.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <map>

#include "platform/events/WaylandSession.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace platform::appkit {
namespace {

// Past this a type's data is not taken into a snapshot (nor kept for the restore).
constexpr std::size_t dataLimit = 64u << 20;
// A reader that takes no more data for this long is given up on.
constexpr guint writeLimitMs = 5000;

// Data going to one reader through the pipe it handed over, written as the pipe drains so a slow
// reader never stalls the main loop. Owns itself until done.
struct Writer {
    std::string data;
    std::size_t at = 0;
    int fd = -1;
    guint watch = 0;
    guint limit = 0;

    static void start(int fd, std::string data) {
        auto* writer = new Writer{std::move(data), 0, fd, 0, 0};
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (writer->pump()) {
            writer->finish();
            return;
        }
        writer->watch = g_unix_fd_add(
            fd, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
            [](int, GIOCondition, gpointer data) -> gboolean {
                auto* self = static_cast<Writer*>(data);
                if (!self->pump()) return G_SOURCE_CONTINUE;
                self->watch = 0;
                self->finish();
                return G_SOURCE_REMOVE;
            },
            writer);
        writer->limit = g_timeout_add(
            writeLimitMs,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Writer*>(data);
                self->limit = 0;
                self->finish();
                return G_SOURCE_REMOVE;
            },
            writer);
    }

    // True when everything is written or the reader went away.
    bool pump() {
        while (at < data.size()) {
            const ssize_t n = write(fd, data.data() + at, data.size() - at);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return !(n < 0 && errno == EAGAIN);
        }
        return true;
    }

    void finish() {
        if (watch != 0) g_source_remove(watch);
        if (limit != 0) g_source_remove(limit);
        close(fd);
        delete this;
    }
};

// One snapshot in progress: a pipe per type, read as data comes, until every owner has closed its
// end or the time limit has passed.
struct Snapshot {
    struct Pipe {
        std::string type;
        int fd = -1;
        guint watch = 0;
        std::string data;
        bool complete = false;
        Snapshot* owner = nullptr;
    };
    std::vector<Pipe> pipes;
    guint limit = 0;
    std::function<void(std::vector<PasteboardItem>)> done;

    static gboolean readable(int, GIOCondition, gpointer data) {
        auto* pipe = static_cast<Pipe*>(data);
        char buffer[65536];
        while (true) {
            const ssize_t n = read(pipe->fd, buffer, sizeof buffer);
            if (n > 0) {
                if (pipe->data.size() + static_cast<std::size_t>(n) > dataLimit) break;  // too big: left out
                pipe->data.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
            pipe->complete = n == 0;
            break;
        }
        pipe->watch = 0;
        close(pipe->fd);
        pipe->fd = -1;
        Snapshot* owner = pipe->owner;
        if (std::all_of(owner->pipes.begin(), owner->pipes.end(), [](const Pipe& p) { return p.fd < 0; })) {
            owner->finish();
        }
        return G_SOURCE_REMOVE;
    }

    void finish() {
        if (limit != 0) g_source_remove(limit);
        PasteboardItem item;
        for (auto& pipe : pipes) {
            if (pipe.watch != 0) g_source_remove(pipe.watch);
            if (pipe.fd >= 0) close(pipe.fd);
            if (pipe.complete) item.push_back({pipe.type, "", 8, std::move(pipe.data)});
        }
        std::vector<PasteboardItem> items;
        if (!item.empty()) items.push_back(std::move(item));
        auto callback = std::move(done);
        delete this;
        callback(std::move(items));
    }
};

void later(std::function<void()> job) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(job)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

struct WaylandPasteboard::State {
    // What we offer: fixed data per type, and text made on request.
    struct Source {
        State* state = nullptr;
        zwlr_data_control_source_v1* proxy = nullptr;
        PasteboardItem fixed;
        std::function<std::string()> provider;
        // The proxy goes with the record; a source given up is never asked again.
        ~Source() {
            if (proxy) zwlr_data_control_source_v1_destroy(proxy);
        }
    };

    std::shared_ptr<platform::events::WaylandSession> session;
    Selection selection = Selection::clipboard;
    std::chrono::milliseconds readLimit{2000};
    zwlr_data_control_device_v1* device = nullptr;
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
    zwlr_data_control_offer_v1* current = nullptr;  // the selection's offer; null: empty
    std::unique_ptr<Source> source;                 // ours while we own the selection
    long count = 0;

    ~State() {
        source.reset();
        for (auto& [offer, types] : offers) zwlr_data_control_offer_v1_destroy(offer);
        if (device) zwlr_data_control_device_v1_destroy(device);
        session->flush();
    }

    void dropOffer(zwlr_data_control_offer_v1* offer) {
        if (!offer) return;
        offers.erase(offer);
        zwlr_data_control_offer_v1_destroy(offer);
    }

    // A new offer names our selection (or the other one, which is of no interest here).
    void selected(zwlr_data_control_offer_v1* offer, bool ours) {
        if (!ours) {
            dropOffer(offer);
            return;
        }
        if (current != offer) dropOffer(current);
        current = offer;
    }

    void setSelection(zwlr_data_control_source_v1* proxy) {
        if (!device) return;
        if (selection == Selection::clipboard) {
            zwlr_data_control_device_v1_set_selection(device, proxy);
        } else {
            zwlr_data_control_device_v1_set_primary_selection(device, proxy);
        }
    }

    void offer(std::unique_ptr<Source> next, const std::vector<std::string>& types) {
        next->state = this;
        next->proxy = zwlr_data_control_manager_v1_create_data_source(session->dataControl());
        static const zwlr_data_control_source_v1_listener listener = {
            [](void* data, zwlr_data_control_source_v1*, const char* type, int32_t fd) {
                auto* source = static_cast<Source*>(data);
                const std::string wanted = type;
                for (const auto& entry : source->fixed) {
                    if (entry.type == wanted) {
                        Writer::start(fd, entry.data);
                        return;
                    }
                }
                const auto& text = textTypes();
                if (source->provider && std::find(text.begin(), text.end(), wanted) != text.end()) {
                    Writer::start(fd, source->provider());
                    return;
                }
                close(fd);
            },
            [](void* data, zwlr_data_control_source_v1*) {
                // Another program took the selection over.
                auto* source = static_cast<Source*>(data);
                State* state = source->state;
                if (state->source.get() == source) {
                    ++state->count;
                    state->source.reset();
                }
            },
        };
        zwlr_data_control_source_v1_add_listener(next->proxy, &listener, next.get());
        for (const auto& type : types) zwlr_data_control_source_v1_offer(next->proxy, type.c_str());
        setSelection(next->proxy);
        source = std::move(next);
        ++count;
        session->flush();
    }
};

const std::vector<std::string>& WaylandPasteboard::textTypes() {
    static const std::vector<std::string> types = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING",
                                                   "TEXT"};
    return types;
}

std::shared_ptr<WaylandPasteboard> WaylandPasteboard::create(std::shared_ptr<platform::events::WaylandSession> session,
                                                             Selection selection,
                                                             std::chrono::milliseconds readLimit) {
    if (!session || !session->dataControl() || !session->seat()) return nullptr;
    if (selection == Selection::primary && session->dataControlVersion() < 2) return nullptr;
    auto state = std::make_shared<State>();
    state->session = session;
    state->selection = selection;
    state->readLimit = readLimit;
    state->device = zwlr_data_control_manager_v1_get_data_device(session->dataControl(), session->seat());
    static const zwlr_data_control_offer_v1_listener offerListener = {
        [](void* data, zwlr_data_control_offer_v1* offer, const char* type) {
            static_cast<State*>(data)->offers[offer].emplace_back(type);
        },
    };
    static const zwlr_data_control_device_v1_listener deviceListener = {
        [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            auto* state = static_cast<State*>(data);
            state->offers[offer];
            zwlr_data_control_offer_v1_add_listener(offer, &offerListener, state);
        },
        [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            auto* state = static_cast<State*>(data);
            state->selected(offer, state->selection == Selection::clipboard);
        },
        [](void* data, zwlr_data_control_device_v1* device) {
            // The seat went away: nothing more can be read or written.
            auto* state = static_cast<State*>(data);
            zwlr_data_control_device_v1_destroy(device);
            state->device = nullptr;
        },
        [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            auto* state = static_cast<State*>(data);
            state->selected(offer, state->selection == Selection::primary);
        },
    };
    zwlr_data_control_device_v1_add_listener(state->device, &deviceListener, state.get());
    // The current selections arrive right away; after this round trip they are known.
    if (wl_display_roundtrip(session->display()) < 0) return nullptr;
    return std::shared_ptr<WaylandPasteboard>(new WaylandPasteboard(std::move(state)));
}

WaylandPasteboard::WaylandPasteboard(std::shared_ptr<State> state) : state_(std::move(state)) {}

WaylandPasteboard::~WaylandPasteboard() = default;

void WaylandPasteboard::snapshot(std::function<void(std::vector<PasteboardItem>)> done) {
    auto& state = *state_;
    if (state.source) {
        // Our own item: what a reader would get.
        PasteboardItem item = state.source->fixed;
        if (state.source->provider) {
            const std::string text = state.source->provider();
            for (const auto& type : textTypes()) item.push_back({type, "", 8, text});
        }
        later([done = std::move(done), item = std::move(item)] { done({item}); });
        return;
    }
    // An empty selection, or no compositor any more to ask.
    if (!state.current || !state.device || state.session->lost()) {
        later([done = std::move(done)] { done({}); });
        return;
    }
    auto* snapshot = new Snapshot;
    snapshot->done = std::move(done);
    for (const auto& type : state.offers[state.current]) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) continue;
        zwlr_data_control_offer_v1_receive(state.current, type.c_str(), ends[1]);
        close(ends[1]);
        fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
        snapshot->pipes.push_back({type, ends[0], 0, {}, false, snapshot});
    }
    state.session->flush();
    if (snapshot->pipes.empty()) {
        later([snapshot] { snapshot->finish(); });
        return;
    }
    // The pipes stay where they are from here on, so each watch may point at its own.
    for (auto& pipe : snapshot->pipes) {
        pipe.watch = g_unix_fd_add(pipe.fd, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
                                   &Snapshot::readable, &pipe);
    }
    snapshot->limit = g_timeout_add(
        static_cast<guint>(state.readLimit.count()),
        [](gpointer data) -> gboolean {
            auto* snapshot = static_cast<Snapshot*>(data);
            snapshot->limit = 0;
            snapshot->finish();
            return G_SOURCE_REMOVE;
        },
        snapshot);
}

long WaylandPasteboard::changeCount() const {
    return state_->count;
}

void WaylandPasteboard::clearContents() {
    auto& state = *state_;
    state.source.reset();
    state.setSelection(nullptr);
    ++state.count;
    state.session->flush();
}

void WaylandPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
    if (items.empty()) return;
    auto source = std::make_unique<State::Source>();
    source->fixed = items.front();
    std::vector<std::string> types;
    for (const auto& entry : source->fixed) types.push_back(entry.type);
    state_->offer(std::move(source), types);
}

void WaylandPasteboard::writeLazyText(std::function<std::string()> provider, std::vector<PasteboardEntry> extras) {
    auto source = std::make_unique<State::Source>();
    source->provider = std::move(provider);
    source->fixed = std::move(extras);
    std::vector<std::string> types = textTypes();
    for (const auto& entry : source->fixed) types.push_back(entry.type);
    state_->offer(std::move(source), types);
}

}  // namespace platform::appkit
