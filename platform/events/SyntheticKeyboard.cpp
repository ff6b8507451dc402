#include "platform/events/SyntheticKeyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "platform/events/X11Errors.h"

namespace platform::events {
namespace {

// X11 key code of the V position on a standard keyboard (evdev KEY_V + 8), for layouts that have
// no "v" anywhere.
constexpr KeyCode vPosition = 55;

// The keysym of a character: Latin-1 keysyms are the code points themselves; every other character
// has the Unicode keysym 0x1000000 + its code point.
KeySym keysymOf(std::uint32_t cp) {
    if (cp == '\n' || cp == '\r') return XK_Return;
    if (cp == '\t') return XK_Tab;
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
    return 0x1000000 | cp;
}

// The server's keyboard map with the layout in use (the effective group: desktops switch input
// sources by locking one). A key sends what its level says in that group, so looking keys up in the
// first layout alone would, with a second one in use, type other characters (on Dvorak the US "x"
// key types "q") and turn Control+V into Control+K.
class ActiveLayout {
public:
    explicit ActiveLayout(Display* display) {
        xkb_ = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        XkbStateRec state{};
        if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
            group_ = state.group;
            lockedModifiers_ = state.locked_mods;
        }
    }
    ~ActiveLayout() {
        if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    }
    ActiveLayout(const ActiveLayout&) = delete;
    ActiveLayout& operator=(const ActiveLayout&) = delete;

    // The key typing `sym` at its first level in the layout in use, else at its second (with Shift,
    // `shift` then set); 0 when no key does.
    KeyCode find(KeySym sym, bool& shift) const {
        if (!xkb_ || !xkb_->map) return 0;
        for (const int level : {0, 1}) {
            for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
                if (symAt(static_cast<KeyCode>(code), level) == sym) {
                    shift = level == 1;
                    return static_cast<KeyCode>(code);
                }
            }
        }
        return 0;
    }

    // The modifiers the user has locked (Caps Lock's among them).
    unsigned lockedModifiers() const { return lockedModifiers_; }

private:
    KeySym symAt(KeyCode code, int level) const {
        const int groups = XkbKeyNumGroups(xkb_, code);
        if (groups == 0) return NoSymbol;
        // A key with fewer groups than the one in use brings it into range the way its type says.
        int group = group_;
        if (group >= groups) {
            const unsigned char info = XkbKeyGroupInfo(xkb_, code);
            switch (XkbOutOfRangeGroupAction(info)) {
                case XkbClampIntoRange:
                    group = groups - 1;
                    break;
                case XkbRedirectIntoRange:
                    group = XkbOutOfRangeGroupNumber(info);
                    if (group >= groups) group = 0;
                    break;
                default:
                    group %= groups;
            }
        }
        if (level >= XkbKeyGroupWidth(xkb_, code, group)) return NoSymbol;
        return XkbKeySymEntry(xkb_, code, level, group);
    }

    XkbDescPtr xkb_ = nullptr;
    int group_ = 0;
    unsigned lockedModifiers_ = 0;
};

// The key code to send for `keysym`: the key of the layout in use, else one of another layout, as
// applications match shortcuts in the other layouts too when the one in use has no such letter
// (Control+V on a Cyrillic layout); 0 when there is none.
KeyCode keyFor(Display* display, const ActiveLayout& layout, KeySym keysym) {
    bool shift = false;
    KeyCode code = layout.find(keysym, shift);
    if (code == 0) code = XKeysymToKeycode(display, keysym);
    if (code == 0 && keysym == XK_v) code = vPosition;
    return code;
}

}  // namespace

std::vector<unsigned long> typedKeysyms(std::string_view text) {
    const auto characters = typedCharacters(text);
    std::vector<unsigned long> keysyms;
    keysyms.reserve(characters.size());
    for (const std::uint32_t cp : characters) keysyms.push_back(keysymOf(cp));
    return keysyms;
}

SyntheticKeyboard::SyntheticKeyboard(std::string display) : name_(std::move(display)) {}

SyntheticKeyboard::~SyntheticKeyboard() {
    std::lock_guard lock(mutex_);
    // The spare keys go back to sending nothing, so the keyboard map is as it was.
    if (display_ && !lost_.load() && !spareFor_.empty()) {
        for (const auto& [sym, code] : spareFor_) {
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(display_, code, 2, none, 1);
        }
        XSync(display_, False);
    }
    x11errors::close(display_, lost_.load());
}

Display* SyntheticKeyboard::connect() {
    if (display_ && lost_.load()) {
        // The server went away under us; try a fresh connection.
        x11errors::close(display_, true);
        display_ = nullptr;
        lost_.store(false);
    }
    if (display_) return display_;
    display_ = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
    if (!display_) return nullptr;
    x11errors::watch(display_, &lost_);
    int event = 0, error = 0, major = 0, minor = 0;
    hasXTest_ = XTestQueryExtension(display_, &event, &error, &major, &minor);
    return display_;
}

bool SyntheticKeyboard::postKeyLocked(unsigned long keysym, bool down) {
    const KeyCode code = keyFor(display_, ActiveLayout(display_), keysym);
    if (code == 0) return false;
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    return true;
}

bool SyntheticKeyboard::postPaste(bool withShift) {
    std::lock_guard lock(mutex_);
    if (!connect() || !hasXTest_) return false;
    // When a key cannot be found the rest still goes out, as with any event that cannot be made.
    const ActiveLayout layout(display_);
    const auto key = [&](KeySym keysym, bool down) {
        if (const KeyCode code = keyFor(display_, layout, keysym))
            XTestFakeKeyEvent(display_, code, down, CurrentTime);
    };
    key(XK_Control_L, true);
    if (withShift) key(XK_Shift_L, true);
    key(XK_v, true);
    key(XK_v, false);
    if (withShift) key(XK_Shift_L, false);
    key(XK_Control_L, false);
    XFlush(display_);
    return !lost_.load();
}

bool SyntheticKeyboard::postShiftInsert() {
    std::lock_guard lock(mutex_);
    if (!connect() || !hasXTest_) return false;
    const ActiveLayout layout(display_);
    const auto key = [&](KeySym keysym, bool down) {
        if (const KeyCode code = keyFor(display_, layout, keysym))
            XTestFakeKeyEvent(display_, code, down, CurrentTime);
    };
    key(XK_Shift_L, true);
    key(XK_Insert, true);
    key(XK_Insert, false);
    key(XK_Shift_L, false);
    XFlush(display_);
    return !lost_.load();
}

std::vector<unsigned char> SyntheticKeyboard::spareKeycodesLocked() {
    std::vector<unsigned char> spare;
    int low = 0, high = 0;
    XDisplayKeycodes(display_, &low, &high);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(low), high - low + 1, &perCode);
    if (!map) return spare;
    // From the top, away from the keys a keyboard really has.
    for (int code = high; code >= low; --code) {
        bool empty = true;
        for (int i = 0; i < perCode; ++i) {
            if (map[(code - low) * perCode + i] != NoSymbol) empty = false;
        }
        if (empty) spare.push_back(static_cast<unsigned char>(code));
    }
    XFree(map);
    return spare;
}

bool SyntheticKeyboard::typeText(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!connect() || !hasXTest_) return false;
    struct Stroke {
        KeyCode code;
        bool shift;
    };
    std::vector<Stroke> strokes;
    // The spare codes this text types on. The keys all go out after the mappings, so a spare this
    // text already uses must not be given another character: its earlier keys would type that one.
    std::vector<KeyCode> sparesHere;
    bool remapped = false;
    const ActiveLayout layout(display_);
    for (const KeySym sym : typedKeysyms(text)) {
        bool shift = false;
        KeyCode code = layout.find(sym, shift);
        // A spare key types what spareFor_ says: the map read above misses what this text remapped.
        if (code != 0 && std::find(spare_.begin(), spare_.end(), code) != spare_.end()) {
            code = 0;
            shift = false;
        }
        if (code == 0) {
            if (auto mapped = spareFor_.find(sym); mapped != spareFor_.end()) {
                code = mapped->second;
            } else {
                if (!spareSearched_) {
                    spare_ = spareKeycodesLocked();
                    spareSearched_ = true;
                }
                if (spare_.empty()) continue;
                // Applications look the mapping up when they read the key, which may be long after
                // it was sent; so a spare key keeps its character (no key of the keyboard sends its
                // code) until every other spare has been used.
                std::size_t tried = 0;
                do {
                    code = spare_[nextSpare_ % spare_.size()];
                    ++nextSpare_;
                } while (std::find(sparesHere.begin(), sparesHere.end(), code) != sparesHere.end() &&
                         ++tried < spare_.size());
                // More characters off the layout than there are spares: typing them would type some
                // as others, so nothing is typed.
                if (tried == spare_.size()) return false;
                for (auto it = spareFor_.begin(); it != spareFor_.end();) {
                    it = it->second == code ? spareFor_.erase(it) : std::next(it);
                }
                KeySym both[2] = {sym, sym};
                XChangeKeyboardMapping(display_, code, 2, both, 1);
                spareFor_[sym] = code;
                remapped = true;
            }
        }
        if (std::find(spare_.begin(), spare_.end(), code) != spare_.end() &&
            std::find(sparesHere.begin(), sparesHere.end(), code) == sparesHere.end()) {
            sparesHere.push_back(code);
        }
        strokes.push_back({code, shift});
    }
    // Applications learn of the new mappings before the keys that use them.
    if (remapped) XSync(display_, False);
    const KeyCode shiftKey = keyFor(display_, layout, XK_Shift_L);
    // The keys are those of the characters as given: a Caps Lock the user has on would turn the case
    // of every letter around. It is let go of for the text and locked again after it, in the same
    // stream as the keys, so all of them meet it off and the user's own typing after them meets it on.
    const bool capsLocked = (layout.lockedModifiers() & LockMask) != 0;
    if (capsLocked) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
    for (const auto& stroke : strokes) {
        if (stroke.shift && shiftKey) XTestFakeKeyEvent(display_, shiftKey, True, CurrentTime);
        XTestFakeKeyEvent(display_, stroke.code, True, CurrentTime);
        XTestFakeKeyEvent(display_, stroke.code, False, CurrentTime);
        if (stroke.shift && shiftKey) XTestFakeKeyEvent(display_, shiftKey, False, CurrentTime);
    }
    if (capsLocked) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
    XFlush(display_);
    return !strokes.empty() && !lost_.load();
}

bool SyntheticKeyboard::postKey(unsigned long keysym, bool down) {
    std::lock_guard lock(mutex_);
    if (!connect() || !hasXTest_) return false;
    const bool posted = postKeyLocked(keysym, down);
    XFlush(display_);
    return posted && !lost_.load();
}

void SyntheticKeyboard::sync() {
    std::lock_guard lock(mutex_);
    if (display_ && !lost_.load()) XSync(display_, False);
}

}  // namespace platform::events
