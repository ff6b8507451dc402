#pragma once

#include <chrono>
#include <memory>

#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/SelectionPipes.h"

typedef struct _GtkClipboard GtkClipboard;

namespace platform::appkit {

// An X11 selection through GTK: the CLIPBOARD (the general pasteboard) or the PRIMARY selection
// (what the mouse selected last, pasted by middle click and, in xterm and its relatives, by
// Shift+Insert). Requires GTK to be initialised; main thread only.
class GtkPasteboard final : public Pasteboard {
public:
    enum class Selection { clipboard, primary };

    // A snapshot gives up on owners that do not answer within `readLimit` and keeps what it has. It
    // takes at most `sizes` into memory, as the other clipboards' snapshots do: only the first
    // `sizes.types` types offered are read, and a type with more data than `sizes.perType`, or more
    // than fits beside the types kept within `sizes.total`, is left out.
    explicit GtkPasteboard(std::chrono::milliseconds readLimit = std::chrono::milliseconds(2000),
                           Selection selection = Selection::clipboard,
                           selectionpipes::SnapshotSizes sizes = {});
    ~GtkPasteboard() override;

    void snapshot(std::function<void(std::vector<PasteboardItem>)> done) override;
    long changeCount() const override;
    void clearContents() override;
    void writeItems(const std::vector<PasteboardItem>& items) override;
    void writeLazyText(std::function<std::string()> provider, std::vector<PasteboardEntry> extras) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::appkit
