#pragma once

#include <chrono>
#include <memory>

#include "platform/appkit/Pasteboard.h"

typedef struct _GtkClipboard GtkClipboard;

namespace platform::appkit {

// The CLIPBOARD selection through GTK. Requires GTK to be initialised; main thread only.
class GtkPasteboard final : public Pasteboard {
public:
    // A snapshot gives up on owners that do not answer within `readLimit` and keeps what it has.
    explicit GtkPasteboard(std::chrono::milliseconds readLimit = std::chrono::milliseconds(2000));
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
