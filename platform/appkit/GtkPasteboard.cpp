#include "platform/appkit/GtkPasteboard.h"

#include <gtk/gtk.h>

#include <climits>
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
    if (!gtk_clipboard_set_with_data(state.clipboard, targets ? targets : &none, static_cast<guint>(count),
                                     provide, release, raw)) {
        delete raw;
    }
    state.replacing = false;
    gtk_target_table_free(targets, count);
    ++state.changeCount;
}

// Targets that describe the selection protocol rather than data.
bool isProtocolTarget(const std::string& name) {
    static const std::set<std::string> names = {
        "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_PROPERTY", "INSERT_SELECTION"};
    return names.count(name) != 0;
}

std::string atomName(GdkAtom atom) {
    gchar* name = gdk_atom_name(atom);
    std::string result = name ? name : "";
    g_free(name);
    return result;
}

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

using SnapshotRef = std::shared_ptr<Snapshot>;

void requestNext(const SnapshotRef& snapshot);

void contentsReceived(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
    std::unique_ptr<SnapshotRef> ref(static_cast<SnapshotRef*>(data));
    auto& snapshot = **ref;
    if (snapshot.finished) return;
    const auto& target = snapshot.targets[snapshot.next];
    const gint length = selection ? gtk_selection_data_get_length(selection) : -1;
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
    gtk_clipboard_request_contents(snapshot->clipboard,
                                   gdk_atom_intern(snapshot->targets[snapshot->next].c_str(), FALSE),
                                   contentsReceived, new SnapshotRef(snapshot));
}

void targetsReceived(GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
    std::unique_ptr<SnapshotRef> ref(static_cast<SnapshotRef*>(data));
    auto& snapshot = **ref;
    if (snapshot.finished) return;
    if (!atoms || count <= 0) {
        snapshot.finish();
        return;
    }
    for (gint i = 0; i < count; ++i) {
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

GtkPasteboard::GtkPasteboard(std::chrono::milliseconds readLimit, Selection selection)
    : state_(std::make_shared<State>()) {
    state_->selection = selection == Selection::primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
    state_->clipboard = gtk_clipboard_get(state_->selection);
    state_->readLimit = readLimit;
}

// Contents we own stay on the clipboard after we go; their callbacks only hold a weak reference.
GtkPasteboard::~GtkPasteboard() = default;

void GtkPasteboard::snapshot(std::function<void(std::vector<PasteboardItem>)> done) {
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->clipboard = state_->clipboard;
    snapshot->done = std::move(done);
    snapshot->timeout = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(state_->readLimit.count()),
                                           snapshotTimedOut, new SnapshotRef(snapshot), deleteSnapshotRef);
    // Another program may have taken the clipboard a moment ago, its notice to us still on the way;
    // GTK would then answer from contents it no longer owns. A round trip brings the notice in, and
    // the request waits until the events before it (that notice among them) have been handled.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            const auto& ref = *static_cast<SnapshotRef*>(data);
            if (!ref->finished)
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
