#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Pasteboard.h"
#include "platform/dispatch/MainLoop.h"
#include "voxtil/dictation/TextInserter.h"

namespace voxtil {

// Types text into the focused field of the frontmost application: the text goes on the clipboard as
// an item that makes its text only when a reader asks, the paste keystroke follows after a short
// pause, and once the target has taken the text (or after a time limit) the user's previous
// clipboard contents go back, unless someone else has written to the clipboard in the meantime.
// Insertions run one after another: the next one touches the clipboard only after the previous
// restore. Main thread only.
class PasteboardInserter final : public TextInserter {
public:
    // The marker types by which clipboard-history tools recognise a short-lived entry written by a
    // program, in this order; each is offered with empty data.
    static const std::vector<std::string>& transientTypes();
    // Offered as well when the text goes into a password field (an insertion not to be remembered):
    // the concealed marker with empty data and the KDE hint "x-kde-passwordManagerHint" = "secret".
    static const std::vector<platform::appkit::PasteboardEntry>& concealedEntries();

    static constexpr std::chrono::milliseconds keystrokeDelay{20};
    static constexpr std::chrono::milliseconds restoreStep{25};
    static constexpr double restoreAfterReadMs = 250;
    static constexpr double restoreLimitMs = 1500;

    // `postPaste` posts the paste keystroke (Control+V on X11, Control+Shift+V into terminals).
    PasteboardInserter(platform::dispatch::MainLoop& loop,
                       std::shared_ptr<platform::appkit::Pasteboard> pasteboard,
                       std::function<void()> postPaste);
    ~PasteboardInserter() override;

    void insert(const std::string& text, bool remember, std::function<void()> done) override;
    std::optional<std::string> lastText() const override;

    // Whether a reader has asked the current item for its text.
    bool wasRead() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace voxtil
