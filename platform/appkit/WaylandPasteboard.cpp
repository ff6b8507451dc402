/*
 * Reads and offers one Wayland selection through the wlr data-control protocol. Compositor events
 * fill a shared State: a new offer is recorded with its types, and a later selection event makes
 * it current or drops it. A snapshot is answered from our own Source while we hold one; otherwise
 * the current offer's owner writes each type into a pipe. Writing goes the other way: a Source
 * announces its types, and its bytes leave when a reader asks for them. The listeners get raw
 * pointers to State and Source, so those objects must destroy their proxies before they go.
 */
#include "platform/appkit/WaylandPasteboard.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <map>

#include "platform/appkit/SelectionPipes.h"
#include "platform/events/WaylandSession.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace platform::appkit {
namespace {

using selectionpipes::later;
using selectionpipes::writeToReader;

}  // namespace

struct WaylandPasteboard::State {
    // What we offer: fixed data per type, and text made on request.
    struct Source {
        // Set by offer(). The State owns the Source, so this raw pointer does not outlive its
        // target.
        State* state = nullptr;
        zwlr_data_control_source_v1* proxy = nullptr;
        PasteboardItem fixed;
        // Run anew for each text request; the result is not kept between readers.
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
    // Each live offer with its types in the order announced. A key is a proxy we must destroy, so
    // entry and proxy go together.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
    zwlr_data_control_offer_v1* current = nullptr;  // the selection's offer; null: empty
    std::unique_ptr<Source> source;                 // ours while we own the selection
    // Counts our writes and clears, and the loss of our source. A change from one other program to
    // another, while we own nothing, does not move it.
    long count = 0;

    // The proxies go while the session is still held, and the flush sends the queued destroy
    // requests, which otherwise wait for the next one.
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
        // The same offer may be named again, and dropping it then would leave current pointing at
        // a destroyed proxy. A null offer means the selection is now empty: the old one goes and
        // current becomes null.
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

    // The new source replaces the old one only after the flush succeeded. On failure next destroys
    // its own proxy on return, while the old source and the count stay as they were.
    void offer(std::unique_ptr<Source> next, const std::vector<std::string>& types) {
        // Without the device (the seat went) or the compositor nothing can be offered; the count
        // stays, so a caller does not paste contents that were never set.
        if (!device || session->lost()) return;
        next->state = this;
        next->proxy = zwlr_data_control_manager_v1_create_data_source(session->dataControl());
        static const zwlr_data_control_source_v1_listener listener = {
            [](void* data, zwlr_data_control_source_v1*, const char* type, int32_t fd) {
                auto* source = static_cast<Source*>(data);
                const std::string wanted = type;
                // Fixed entries are searched first, so an extra of type "text/plain" wins over the
                // provider's text for that type.
                for (const auto& entry : source->fixed) {
                    if (entry.type == wanted) {
                        writeToReader(fd, entry.data);
                        return;
                    }
                }
                const auto& text = textTypes();
                if (source->provider && std::find(text.begin(), text.end(), wanted) != text.end()) {
                    writeToReader(fd, source->provider());
                    return;
                }
                // A type we do not have: closing the descriptor gives the reader an end of file
                // instead of a wait.
                close(fd);
            },
            [](void* data, zwlr_data_control_source_v1*) {
                // Another program took the selection over.
                auto* source = static_cast<Source*>(data);
                State* state = source->state;
                // Only the source still held counts as a loss. The reset frees the object behind
                // data, so nothing may touch source after it.
                if (state->source.get() == source) {
                    ++state->count;
                    state->source.reset();
                }
            },
        };
        zwlr_data_control_source_v1_add_listener(next->proxy, &listener, next.get());
        // The protocol wants every type announced before the source is set as a selection; a later
        // one is a protocol error, which ends the connection.
        for (const auto& type : types) zwlr_data_control_source_v1_offer(next->proxy, type.c_str());
        setSelection(next->proxy);
        if (!session->flush()) return;
        // This destroys our previous source and its proxy, so its cancelled event reaches no
        // listener and replacing our own contents counts once, not twice.
        source = std::move(next);
        ++count;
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
    // The primary selection requests exist from protocol version 2 on; sending one to an older
    // compositor would be a protocol error.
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
    // The slots follow the protocol's order: new offer, clipboard selection, device finished,
    // primary selection. A new offer's types arrive right after it and before the selection event
    // naming it, so its listener is attached inside the first handler.
    static const zwlr_data_control_device_v1_listener deviceListener = {
        [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            auto* state = static_cast<State*>(data);
            // Makes the entry even if no type follows, so that the offer is still found and
            // destroyed with the State.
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
            // Null is what offer(), clearContents() and snapshot() check, and it keeps ~State from
            // destroying the device twice.
            state->device = nullptr;
        },
        [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            auto* state = static_cast<State*>(data);
            state->selected(offer, state->selection == Selection::primary);
        },
    };
    zwlr_data_control_device_v1_add_listener(state->device, &deviceListener, state.get());
    // The current selections arrive right away; after this round trip they are known.
    if (!session->roundtrip()) return nullptr;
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
            // Made once and copied under each text type. With one extra the item has 1 + 5 = 6
            // entries, the extra first.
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
    const selectionpipes::SnapshotSizes sizes;
    std::vector<std::pair<std::string, int>> pipes;
    for (const auto& type : state.offers[state.current]) {
        // Bounds the descriptors held at once: the first types announced are read and the rest
        // left out. A type whose pipe cannot be made is skipped without using up a place.
        if (pipes.size() == sizes.types) break;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) continue;
        zwlr_data_control_offer_v1_receive(state.current, type.c_str(), ends[1]);
        // libwayland duplicates the descriptor when it queues the request, so our copy can go now.
        // It has to: while we hold a write end, the read end never reaches end of file.
        close(ends[1]);
        pipes.emplace_back(type, ends[0]);
    }
    // The owner learns of the requests only once they are sent; unsent, the reads would just run
    // into the limit.
    state.session->flush();
    selectionpipes::readTypes(std::move(pipes), state.readLimit, std::move(done), sizes);
}

long WaylandPasteboard::changeCount() const {
    return state_->count;
}

void WaylandPasteboard::clearContents() {
    auto& state = *state_;
    // The contents change when ours go (readers no longer get them) or the compositor takes the
    // clear; one that cannot reach it leaves another program's as they were.
    const bool ours = state.source != nullptr;
    // Going before the clear is sent, our source gets no cancelled event that would count the same
    // change again.
    state.source.reset();
    bool sent = false;
    if (state.device && !state.session->lost()) {
        state.setSelection(nullptr);
        sent = state.session->flush();
    }
    // One step at most: owning the selection on a live connection adds 1, not 2; owning it on a
    // lost one still adds 1; neither adds 0.
    if (ours || sent) ++state.count;
}

void WaylandPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
    // Nothing to write leaves the selection alone; emptying it is clearContents()'s job.
    if (items.empty()) return;
    auto source = std::make_unique<State::Source>();
    // Only the first item is offered, since a selection is one set of types; further items are
    // ignored.
    source->fixed = items.front();
    std::vector<std::string> types;
    for (const auto& entry : source->fixed) types.push_back(entry.type);
    state_->offer(std::move(source), types);
}

void WaylandPasteboard::writeLazyText(std::function<std::string()> provider, std::vector<PasteboardEntry> extras) {
    auto source = std::make_unique<State::Source>();
    source->provider = std::move(provider);
    source->fixed = std::move(extras);
    // The text types are announced ahead of the extras. The provider is not called here, only when
    // a reader asks or snapshot() runs.
    std::vector<std::string> types = textTypes();
    for (const auto& entry : source->fixed) types.push_back(entry.type);
    state_->offer(std::move(source), types);
}

}  // namespace platform::appkit
