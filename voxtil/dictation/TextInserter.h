#pragma once

#include <functional>
#include <optional>
#include <string>

namespace voxtil {

// Types text into the focused field through the clipboard and a synthetic paste keystroke, then puts
// the previous clipboard contents back. Lives on the main thread.
class TextInserter {
public:
    virtual ~TextInserter() = default;
    // Inserts `text`; `done` runs on the main thread once the paste keystroke has been posted (not
    // when the target has pasted, nor when the clipboard is restored). Never fails. `remember` makes
    // the text the one "Paste Last Dictation" pastes again.
    virtual void insert(const std::string& text, bool remember, std::function<void()> done) = 0;
    virtual std::optional<std::string> lastText() const = 0;
};

}  // namespace voxtil
