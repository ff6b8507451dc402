#pragma once

#include <chrono>
#include <memory>

#include "platform/appkit/Pasteboard.h"

namespace platform::events {
class WaylandSession;
}

namespace platform::appkit {

// A Wayland selection through the compositor's data-control protocol (wlroots and KDE
// compositors): the clipboard or the primary selection, read and written without the keyboard
// focus a window's own clipboard needs. Entry types are MIME types. Main thread only; the session's
// events are dispatched from the default GLib main context.
class WaylandPasteboard final : public Pasteboard {
public:
    enum class Selection { clipboard, primary };

    // Null when the compositor has no data-control (or, for the primary selection, an older one
    // without it).
    static std::shared_ptr<WaylandPasteboard> create(std::shared_ptr<platform::events::WaylandSession> session,
                                                     Selection selection = Selection::clipboard,
                                                     std::chrono::milliseconds readLimit = std::chrono::milliseconds(2000));
    ~WaylandPasteboard() override;

    void snapshot(std::function<void(std::vector<PasteboardItem>)> done) override;
    long changeCount() const override;
    void clearContents() override;
    void writeItems(const std::vector<PasteboardItem>& items) override;
    void writeLazyText(std::function<std::string()> provider, std::vector<PasteboardEntry> extras) override;

    // The text types a lazy text item offers, in this order.
    static const std::vector<std::string>& textTypes();

    struct State;

private:
    explicit WaylandPasteboard(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace platform::appkit
