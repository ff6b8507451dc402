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
// On X11 the text is offered on the PRIMARY selection as well, which xterm and its relatives paste
// with Shift+Insert; that selection is snapshot and put back the same way, each by its own change
// count. Insertions run one after another: the next one touches the clipboard only after the
// previous restore. A clipboard that does not take the text gets no paste key: the text is typed
// instead where a keyboard can type. Main thread only.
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

    // Posts the paste keystroke that the active window reads (Control+V, Control+Shift+V or
    // Shift+Insert), or types `text` into a window that has no paste key; true when it typed, so
    // that nobody will read the offered text and the restore need not wait for a reader.
    using PostPaste = std::function<bool(const std::string& text)>;
    // Types `text` into the focused window key by key; true when it did. Used when the clipboard did
    // not take the text (a desktop portal that has not granted it, another program holding on to
    // it): the paste key would paste what the clipboard held before, and no paste would lose the
    // dictation. Only text of one line is typed so: a terminal's paste keeps a line break in the
    // command line, while a typed one is a Return, which would run it.
    using TypeText = std::function<bool(const std::string& text)>;

    // `primary`, when given, is the PRIMARY selection, offered the text beside the clipboard.
    // `typeText`: nothing where no keyboard can type (the text is then not inserted).
    PasteboardInserter(platform::dispatch::MainLoop& loop,
                       std::shared_ptr<platform::appkit::Pasteboard> pasteboard, PostPaste postPaste,
                       std::shared_ptr<platform::appkit::Pasteboard> primary = nullptr,
                       TypeText typeText = nullptr);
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
