#pragma once

#include <chrono>
#include <memory>

#include "platform/appkit/Pasteboard.h"

namespace platform::events {
class PortalRemoteDesktop;
}

namespace platform::appkit {

// The clipboard through the desktop portal, on a remote-desktop session (desktops without
// data-control, such as GNOME): owned by announcing MIME types and answering each reader's
// transfer, read through the portal's pipes. Entry types are MIME types. Until the session runs
// with its clipboard granted the pasteboard is empty and takes no writes. A snapshot waits on the
// portal for at most `readLimit` in all, then as long again for the owner's data, and keeps what it
// has. Main thread only.
class PortalPasteboard final : public Pasteboard {
public:
    PortalPasteboard(std::shared_ptr<platform::events::PortalRemoteDesktop> session,
                     std::chrono::milliseconds readLimit = std::chrono::milliseconds(2000));
    ~PortalPasteboard() override;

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
