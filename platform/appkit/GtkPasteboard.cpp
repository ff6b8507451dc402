#include "platform/appkit/GtkPasteboard.h"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <optional>
#include <set>

namespace platform::appkit {

struct GtkPasteboard::State {
    GtkClipboard* clipboard = nullptr;
    GdkAtom selection = GDK_NONE;
    long changeCount = 0;
    // Set while we replace or clear our own contents, so that the old contents' release is not
    // mistaken for another program taking over.
    bool replacing = false;
    std::chrono::milliseconds readLimit{2000};
    selectionpipes::SnapshotSizes sizes;
};

namespace {

constexpr guint textInfo = UINT_MAX;

// What we put on the clipboard; GTK hands it back to the callbacks and frees it through clear().
struct Contents {
    std::weak_ptr<GtkPasteboard::State> state;
    std::vector<PasteboardEntry> entries;
    std::function<std::string()> provider;
    std::optional<std::string> text;  // made by the provider at the first request
};

void provide(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
    auto* contents = static_cast<Contents*>(data);
    if (info == textInfo) {
        if (!contents->text) contents->text = contents->provider ? contents->provider() : std::string();
        gtk_selection_data_set_text(selection, contents->text->c_str(),
                                    static_cast<gint>(contents->text->size()));
        return;
    }
    if (info >= contents->entries.size()) return;
    const auto& entry = contents->entries[info];
    const auto& type = entry.dataType.empty() ? entry.type : entry.dataType;
    // Lengths are in bytes both ways, whatever the unit size, as GTK reports them on reading.
    const int format = entry.format == 16 || entry.format == 32 ? entry.format : 8;
    gtk_selection_data_set(selection, gdk_atom_intern(type.c_str(), FALSE), format,
                           reinterpret_cast<const guchar*>(entry.data.data()),
                           static_cast<gint>(entry.data.size()));
}

void release(GtkClipboard*, gpointer data) {
    auto* contents = static_cast<Contents*>(data);
    if (auto state = contents->state.lock()) {
        if (!state->replacing) ++state->changeCount;
    }
    delete contents;
}

void own(GtkPasteboard::State& state, std::unique_ptr<Contents> contents, bool withText) {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    if (withText) gtk_target_list_add_text_targets(list, textInfo);
    for (guint i = 0; i < contents->entries.size(); ++i) {
        gtk_target_list_add(list, gdk_atom_intern(contents->entries[i].type.c_str(), FALSE), 0, i);
    }
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);

    state.replacing = true;
    Contents* raw = contents.release();
    // GTK wants a table even for no targets (an emptied clipboard); it reads none of it then.
    static GtkTargetEntry none{};
    // The server refuses the selection to a request older than its owner's (GTK asks at the time of
    // the event being handled); the contents, ours or another program's, are then as they were.
    const bool taken = gtk_clipboard_set_with_data(state.clipboard, targets ? targets : &none,
                                                   static_cast<guint>(count), provide, release, raw);
    if (!taken) delete raw;
    state.replacing = false;
    gtk_target_table_free(targets, count);
    if (taken) ++state.changeCount;
}

// Targets that describe the selection protocol rather than data.
constexpr const char* protocolTargets[] = {"TARGETS", "MULTIPLE",        "TIMESTAMP",       "SAVE_TARGETS",
                                           "DELETE",  "INSERT_PROPERTY", "INSERT_SELECTION"};

bool isProtocolTarget(const std::string& name) {
    static const std::set<std::string> names(std::begin(protocolTargets), std::end(protocolTargets));
    return names.count(name) != 0;
}

std::string atomName(GdkAtom atom) {
    gchar* name = gdk_atom_name(atom);
    std::string result = name ? name : "";
    g_free(name);
    return result;
}

GdkFilterReturn inspectAnswer(GdkXEvent* native, GdkEvent*, gpointer data);

struct Snapshot {
    GtkClipboard* clipboard = nullptr;
    GdkAtom selection = GDK_NONE;
    std::vector<std::string> targets;
    std::size_t next = 0;
    PasteboardItem item;
    bool sawTargets = false;
    bool retried = false;  // the current type was refused once already
    bool finished = false;
    guint timeout = 0;
    std::function<void(std::vector<PasteboardItem>)> done;

    selectionpipes::SnapshotSizes sizes;
    std::size_t total = 0;  // the bytes of the types kept so far
    bool tooBig = false;    // the type asked for now was found too big and is left out

    // On X11 each answer is looked at before GTK reads it (GTK reads an answer whole, however big):
    // one too big is turned into a refusal, and an incremental transfer that grows past the bound is
    // ended there.
    Display* display = nullptr;
    bool filtering = false;
    bool asking = false;         // a request of ours is on its way
    bool askingTargets = false;  // for the list of types
    Atom xSelection = None, xTarget = None, xIncr = None, xTargets = None;
    Atom xGtkProperty = None;  // where GTK has answers put
    bool incremental = false;  // an incremental transfer of ours is coming in
    Window incrWindow = None;
    Atom incrProperty = None;
    std::size_t incrBytes = 0;

    ~Snapshot() {
        if (filtering) gdk_window_remove_filter(nullptr, inspectAnswer, this);
    }

    // How many bytes the current type may have.
    std::size_t room() const { return std::min(sizes.perType, sizes.total - std::min(sizes.total, total)); }
    // How many types of the list are looked at: enough for `sizes.types` besides the protocol's
    // own. GTK names each type of the list with a round trip to the server, which for a list of
    // thousands holds up the main loop for seconds.
    std::size_t listed() const { return sizes.types + std::size(protocolTargets); }
    // How many bytes the answer on its way may have.
    std::size_t allowed() const { return askingTargets ? listed() * 4 : room(); }

    void finish() {
        if (finished) return;
        finished = true;
        if (timeout) {
            g_source_remove(timeout);
            timeout = 0;
        }
        std::vector<PasteboardItem> items;
        if (sawTargets) items.push_back(std::move(item));
        auto callback = std::move(done);
        if (callback) callback(std::move(items));
    }
};

// The type and size in bytes of a window property; false when it cannot be read.
bool propertySize(Display* display, Window window, Atom property, Atom& type, int& format,
                  std::size_t& size) {
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &type, &format, &items,
                           &after, &value) != Success) {
        return false;
    }
    if (value) XFree(value);
    size = after;
    return true;
}

GdkFilterReturn inspectAnswer(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto& snapshot = *static_cast<Snapshot*>(data);
    auto* event = static_cast<XEvent*>(native);
    if (event->type == SelectionNotify) {
        auto& answer = event->xselection;
        if (!snapshot.asking || answer.selection != snapshot.xSelection || answer.target != snapshot.xTarget)
            return GDK_FILTER_CONTINUE;
        if (answer.property == None) {
            // GTK reads its property even for a refusal; what an owner given up on (below) put there
            // after the last read would pass for the refused type's data.
            XDeleteProperty(snapshot.display, answer.requestor, snapshot.xGtkProperty);
            return GDK_FILTER_CONTINUE;
        }
        Atom type = None;
        int format = 0;
        std::size_t size = 0;
        if (!propertySize(snapshot.display, answer.requestor, answer.property, type, format, size))
            return GDK_FILTER_CONTINUE;
        const bool incremental = type == snapshot.xIncr;
        if (snapshot.askingTargets && !incremental) {
            if (type == XA_ATOM && format == 32 && size > snapshot.allowed()) {
                // Only the head of a long list is handed on to GTK.
                unsigned long items = 0, after = 0;
                unsigned char* value = nullptr;
                if (XGetWindowProperty(snapshot.display, answer.requestor, answer.property, 0,
                                       static_cast<long>(snapshot.listed()), False, XA_ATOM, &type, &format,
                                       &items, &after, &value) == Success &&
                    value) {
                    XChangeProperty(snapshot.display, answer.requestor, answer.property, XA_ATOM, 32,
                                    PropModeReplace, value, static_cast<int>(items));
                    XFree(value);
                }
            }
            return GDK_FILTER_CONTINUE;
        }
        if (incremental && !snapshot.askingTargets) {
            // The owner sends the data in pieces and first names a lower bound of its size.
            unsigned long items = 0, after = 0;
            unsigned char* value = nullptr;
            size = 0;
            if (XGetWindowProperty(snapshot.display, answer.requestor, answer.property, 0, 1, False,
                                   AnyPropertyType, &type, &format, &items, &after, &value) == Success &&
                value) {
                if (format == 32 && items == 1) size = *reinterpret_cast<unsigned long*>(value) & 0xffffffffu;
                XFree(value);
            }
        }
        if (size > snapshot.allowed()) {
            // Turned into a refusal. GTK reads its property even then, so the answer goes first
            // (which, for one sent in pieces, asks its owner for a piece nobody reads).
            snapshot.tooBig = true;
            XDeleteProperty(snapshot.display, answer.requestor, answer.property);
            answer.property = None;
            return GDK_FILTER_CONTINUE;
        }
        if (incremental) {
            snapshot.incremental = true;
            snapshot.incrWindow = answer.requestor;
            snapshot.incrProperty = answer.property;
            snapshot.incrBytes = 0;
        }
        return GDK_FILTER_CONTINUE;
    }
    if (event->type == PropertyNotify) {
        const auto& change = event->xproperty;
        if (!snapshot.incremental || change.window != snapshot.incrWindow ||
            change.atom != snapshot.incrProperty || change.state != PropertyNewValue) {
            return GDK_FILTER_CONTINUE;
        }
        Atom type = None;
        int format = 0;
        std::size_t size = 0;
        if (!propertySize(snapshot.display, change.window, change.atom, type, format, size))
            return GDK_FILTER_CONTINUE;
        if (size == 0) {
            snapshot.incremental = false;  // the last piece
            return GDK_FILTER_CONTINUE;
        }
        snapshot.incrBytes += size;
        if (snapshot.incrBytes > snapshot.allowed()) {
            // One piece too many: the piece is emptied before GTK reads it, which ends the transfer
            // for GTK as the owner's own last piece would. What GTK gathered is then left out (of
            // the list of types, the head is kept).
            snapshot.tooBig = true;
            snapshot.incremental = false;
            static const unsigned char nothing = 0;
            XChangeProperty(snapshot.display, change.window, change.atom, type == None ? XA_STRING : type,
                            format == 16 || format == 32 ? format : 8, PropModeReplace, &nothing, 0);
        }
        return GDK_FILTER_CONTINUE;
    }
    return GDK_FILTER_CONTINUE;
}

using SnapshotRef = std::shared_ptr<Snapshot>;

void requestNext(const SnapshotRef& snapshot);

void contentsReceived(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
    std::unique_ptr<SnapshotRef> ref(static_cast<SnapshotRef*>(data));
    auto& snapshot = **ref;
    snapshot.asking = false;
    snapshot.incremental = false;
    if (snapshot.finished) return;
    const auto& target = snapshot.targets[snapshot.next];
    const gint length = selection ? gtk_selection_data_get_length(selection) : -1;
    if (snapshot.tooBig || (length >= 0 && static_cast<std::size_t>(length) > snapshot.room())) {
        // Too big, alone or beside the types kept so far: left out, and not asked for again.
        snapshot.tooBig = false;
        snapshot.retried = false;
        ++snapshot.next;
        requestNext(*ref);
        return;
    }
    if (length < 0 && !snapshot.retried) {
        // The owner listed this type a moment ago; one that refuses it now is most likely busy with
        // another reader or still taking over. Asking once more costs a round trip; giving up would
        // drop the type from what is put back.
        snapshot.retried = true;
        requestNext(*ref);
        return;
    }
    snapshot.retried = false;
    if (length >= 0) {
        PasteboardEntry entry;
        entry.type = target;
        entry.dataType = atomName(gtk_selection_data_get_data_type(selection));
        if (entry.dataType == entry.type) entry.dataType.clear();
        entry.format = gtk_selection_data_get_format(selection);
        const guchar* bytes = gtk_selection_data_get_data(selection);
        if (bytes) entry.data.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
        snapshot.total += entry.data.size();
        snapshot.item.push_back(std::move(entry));
    }
    ++snapshot.next;
    requestNext(*ref);
}

void requestNext(const SnapshotRef& snapshot) {
    if (snapshot->next >= snapshot->targets.size()) {
        snapshot->finish();
        return;
    }
    const GdkAtom target = gdk_atom_intern(snapshot->targets[snapshot->next].c_str(), FALSE);
    if (snapshot->filtering) {
        snapshot->asking = true;
        snapshot->xTarget = gdk_x11_atom_to_xatom_for_display(gdk_display_get_default(), target);
    }
    gtk_clipboard_request_contents(snapshot->clipboard, target, contentsReceived, new SnapshotRef(snapshot));
}

void targetsReceived(GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
    std::unique_ptr<SnapshotRef> ref(static_cast<SnapshotRef*>(data));
    auto& snapshot = **ref;
    snapshot.asking = false;
    snapshot.askingTargets = false;
    snapshot.incremental = false;
    snapshot.tooBig = false;
    if (snapshot.finished) return;
    if (!atoms || count <= 0) {
        snapshot.finish();
        return;
    }
    for (gint i = 0; i < count && snapshot.targets.size() < snapshot.sizes.types; ++i) {
        auto name = atomName(atoms[i]);
        if (!name.empty() && !isProtocolTarget(name)) snapshot.targets.push_back(std::move(name));
    }
    // An owner that offers nothing but the protocol is an empty clipboard.
    snapshot.sawTargets = !snapshot.targets.empty();
    requestNext(*ref);
}

gboolean snapshotTimedOut(gpointer data) {
    auto& snapshot = **static_cast<SnapshotRef*>(data);
    snapshot.timeout = 0;  // the source ends with this call
    snapshot.finish();
    return G_SOURCE_REMOVE;
}

void deleteSnapshotRef(gpointer data) {
    delete static_cast<SnapshotRef*>(data);
}

}  // namespace

GtkPasteboard::GtkPasteboard(std::chrono::milliseconds readLimit, Selection selection,
                             selectionpipes::SnapshotSizes sizes)
    : state_(std::make_shared<State>()) {
    state_->selection = selection == Selection::primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
    state_->clipboard = gtk_clipboard_get(state_->selection);
    state_->readLimit = readLimit;
    state_->sizes = sizes;
}

// Contents we own stay on the clipboard after we go; their callbacks only hold a weak reference.
GtkPasteboard::~GtkPasteboard() = default;

void GtkPasteboard::snapshot(std::function<void(std::vector<PasteboardItem>)> done) {
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->clipboard = state_->clipboard;
    snapshot->selection = state_->selection;
    snapshot->sizes = state_->sizes;
    snapshot->done = std::move(done);
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    if (gdkDisplay && GDK_IS_X11_DISPLAY(gdkDisplay)) {
        snapshot->display = GDK_DISPLAY_XDISPLAY(gdkDisplay);
        snapshot->xSelection = gdk_x11_atom_to_xatom_for_display(gdkDisplay, state_->selection);
        snapshot->xIncr = gdk_x11_get_xatom_by_name_for_display(gdkDisplay, "INCR");
        snapshot->xGtkProperty = gdk_x11_get_xatom_by_name_for_display(gdkDisplay, "GDK_SELECTION");
        snapshot->xTargets = gdk_x11_get_xatom_by_name_for_display(gdkDisplay, "TARGETS");
        gdk_window_add_filter(nullptr, inspectAnswer, snapshot.get());
        snapshot->filtering = true;
    }
    snapshot->timeout = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(state_->readLimit.count()),
                                           snapshotTimedOut, new SnapshotRef(snapshot), deleteSnapshotRef);
    // Another program may have taken the clipboard a moment ago, its notice to us still on the way;
    // GTK would then answer from contents it no longer owns. A round trip brings the notice in, and
    // the request waits until the events before it (that notice among them) have been handled.
    if (gdkDisplay) gdk_display_sync(gdkDisplay);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            const auto& ref = *static_cast<SnapshotRef*>(data);
            if (ref->finished) return G_SOURCE_REMOVE;
            if (ref->filtering) {
                ref->asking = true;
                ref->askingTargets = true;
                ref->xTarget = ref->xTargets;
            }
            gtk_clipboard_request_targets(ref->clipboard, targetsReceived, new SnapshotRef(ref));
            return G_SOURCE_REMOVE;
        },
        new SnapshotRef(snapshot), deleteSnapshotRef);
}

long GtkPasteboard::changeCount() const {
    return state_->changeCount;
}

void GtkPasteboard::clearContents() {
    // X11 has no empty clipboard, only one whose owner offers nothing: taking the selection with no
    // target empties it, whoever owned it. It is taken by the same window as any contents of ours,
    // so a reader asking just before the next write is answered from that write, not dropped by a
    // window that no longer owns the selection.
    auto contents = std::make_unique<Contents>();
    contents->state = state_;
    own(*state_, std::move(contents), false);
}

void GtkPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
    if (items.empty() || items.front().empty()) {
        clearContents();
        return;
    }
    auto contents = std::make_unique<Contents>();
    contents->state = state_;
    if (!items.empty()) contents->entries = items.front();
    own(*state_, std::move(contents), false);
}

void GtkPasteboard::writeLazyText(std::function<std::string()> provider,
                                  std::vector<PasteboardEntry> extras) {
    auto contents = std::make_unique<Contents>();
    contents->state = state_;
    contents->provider = std::move(provider);
    contents->entries = std::move(extras);
    own(*state_, std::move(contents), true);
}

}  // namespace platform::appkit
