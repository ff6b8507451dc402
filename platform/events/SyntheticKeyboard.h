#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/events/TypedText.h"

typedef struct _XDisplay Display;

namespace platform::events {

// The keysyms SyntheticKeyboard::typeText types for UTF-8 text: those of typedCharacters(), a line
// end as Return and a tab as Tab.
std::vector<unsigned long> typedKeysyms(std::string_view text);

// Posts keystrokes to the X11 session as if typed (XTest), over a connection of its own. Safe from
// any thread; calls are serialised.
class SyntheticKeyboard {
public:
    // `display` names the X display; empty means $DISPLAY.
    explicit SyntheticKeyboard(std::string display = {});
    ~SyntheticKeyboard();
    SyntheticKeyboard(const SyntheticKeyboard&) = delete;
    SyntheticKeyboard& operator=(const SyntheticKeyboard&) = delete;

    // The paste keystroke: Control+V, the paste key of most X11 applications, or Control+Shift+V,
    // the one of terminal emulators (where Control+V is a character of its own). Control (and Shift)
    // down, V down, V up, then the modifiers up, with no pause in between. False when no display or
    // XTest is at hand (nothing was posted).
    bool postPaste(bool withShift = false);
    // Shift+Insert: the paste key of xterm, urxvt and the other X11 classics, which paste the
    // PRIMARY selection with it (and most other terminals too).
    bool postShiftInsert();
    // Types UTF-8 text key by key, for windows that have no paste key. A character that no key of
    // the layout makes (at the first level, or the second with Shift) is typed on a spare key code
    // (one no key of the keyboard sends) mapped to it, as on-screen keyboards do; the spare keeps
    // that character until the spares run out, because an application looks the mapping up only
    // when it reads the key. Keys as typedKeysyms() gives them. False when nothing could be posted,
    // and (with nothing typed) when the text has more characters off the layout than there are
    // spare key codes.
    bool typeText(std::string_view text);
    // Presses or releases the key that produces `keysym` in the current layout. False when no key
    // does, or there is no display.
    bool postKey(unsigned long keysym, bool down);
    // Waits until the server has processed everything posted so far.
    void sync();

private:
    Display* connect();  // with mutex_ held
    bool postKeyLocked(unsigned long keysym, bool down);
    // The key codes no key of the keyboard map uses. With mutex_ held.
    std::vector<unsigned char> spareKeycodesLocked();

    std::string name_;
    std::mutex mutex_;
    Display* display_ = nullptr;
    std::atomic<bool> lost_{false};
    bool hasXTest_ = false;
    bool spareSearched_ = false;
    std::vector<unsigned char> spare_;
    std::size_t nextSpare_ = 0;
    std::map<unsigned long, unsigned char> spareFor_;  // keysym -> the spare code typing it
};

}  // namespace platform::events
