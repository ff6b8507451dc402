#include "platform/appkit/PortalPasteboard.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/appkit/SelectionPipes.h"
#include "platform/appkit/WaylandPasteboard.h"
#include "platform/events/DesktopPortal.h"

namespace platform::appkit {

struct PortalPasteboard::State {
    std::shared_ptr<platform::events::PortalRemoteDesktop> session;
    std::chrono::milliseconds readLimit{2000};
    // What we offer while we own the selection: fixed data per type, and text made on request.
    struct Source {
        PasteboardItem fixed;
        std::function<std::string()> provider;
    };
    std::optional<Source> source;
    long count = 0;

    // The data a reader of `type` gets from us; nothing when we do not offer it.
    std::optional<std::string> data(const std::string& type) const {
        if (!source) return std::nullopt;
        for (const auto& entry : source->fixed) {
            if (entry.type == type) return entry.data;
        }
        const auto& text = WaylandPasteboard::textTypes();
        if (source->provider && std::find(text.begin(), text.end(), type) != text.end())
            return source->provider();
        return std::nullopt;
    }

    void offer(Source next, const std::vector<std::string>& types) {
        if (!session->setSelection(types)) return;
        source = std::move(next);
        ++count;
    }
};

PortalPasteboard::PortalPasteboard(std::shared_ptr<platform::events::PortalRemoteDesktop> session,
                                   std::chrono::milliseconds readLimit)
    : state_(std::make_shared<State>()) {
    state_->session = std::move(session);
    state_->readLimit = readLimit;
    std::weak_ptr<State> weak = state_;
    state_->session->onTransfer([weak](const std::string& type, int fd, std::function<void(bool)> done) {
        auto state = weak.lock();
        const auto data = state ? state->data(type) : std::nullopt;
        if (!data) {
            close(fd);
            done(false);
            return;
        }
        selectionpipes::writeToReader(fd, *data, std::move(done));
    });
    state_->session->onSelectionOwnerChanged([weak](const std::vector<std::string>&, bool ours) {
        // Another program took the selection over.
        auto state = weak.lock();
        if (!state || ours || !state->source) return;
        state->source.reset();
        ++state->count;
    });
}

PortalPasteboard::~PortalPasteboard() {
    state_->session->onTransfer(nullptr);
    state_->session->onSelectionOwnerChanged(nullptr);
}

void PortalPasteboard::snapshot(std::function<void(std::vector<PasteboardItem>)> done) {
    auto& state = *state_;
    if (state.source) {
        // Our own item: what a reader would get.
        PasteboardItem item = state.source->fixed;
        if (state.source->provider) {
            const std::string text = state.source->provider();
            for (const auto& type : WaylandPasteboard::textTypes()) item.push_back({type, "", 8, text});
        }
        selectionpipes::later([done = std::move(done), item = std::move(item)] { done({item}); });
        return;
    }
    const selectionpipes::SnapshotSizes sizes;
    std::vector<std::pair<std::string, int>> pipes;
    if (state.session->hasClipboard()) {
        // Asking for each type's pipe blocks the main loop on the portal's reply: one deadline for
        // all of them, so a portal that does not answer costs the limit once, not once per type.
        const auto deadline = std::chrono::steady_clock::now() + state.readLimit;
        for (const auto& type : state.session->selectionTypes()) {
            if (pipes.size() == sizes.types) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const int fd = state.session->readSelection(type, left);
            if (fd >= 0) pipes.emplace_back(type, fd);
        }
    }
    selectionpipes::readTypes(std::move(pipes), state.readLimit, std::move(done), sizes);
}

long PortalPasteboard::changeCount() const {
    return state_->count;
}

void PortalPasteboard::clearContents() {
    // The contents change when ours go (readers no longer get them) or the portal takes the clear;
    // without a granted clipboard another program's stay as they were.
    const bool ours = state_->source.has_value();
    state_->source.reset();
    if (state_->session->setSelection({}) || ours) ++state_->count;
}

void PortalPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
    if (items.empty()) return;
    State::Source source{items.front(), nullptr};
    std::vector<std::string> types;
    for (const auto& entry : source.fixed) types.push_back(entry.type);
    state_->offer(std::move(source), types);
}

void PortalPasteboard::writeLazyText(std::function<std::string()> provider,
                                     std::vector<PasteboardEntry> extras) {
    State::Source source{std::move(extras), std::move(provider)};
    std::vector<std::string> types = WaylandPasteboard::textTypes();
    for (const auto& entry : source.fixed) types.push_back(entry.type);
    state_->offer(std::move(source), types);
}

}  // namespace platform::appkit
