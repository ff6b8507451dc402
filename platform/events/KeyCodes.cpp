#include "platform/events/KeyCodes.h"

#include <X11/keysym.h>

#include <algorithm>
#include <iterator>

namespace platform::events {
namespace {

namespace f = modifierflag;

// XF86XK_Fn: the header spells it with a helper macro it removes again at its end.
constexpr unsigned long fnKeysym = 0x10081000 + 0x1D0;

struct Entry {
    unsigned long keysym;
    ModifierKey key;
};

// The one place where X11 keysyms meet the key codes of the hold keys. Right Option is whatever
// the layout puts on the right Alt key: Alt_R on plain layouts, ISO_Level3_Shift (AltGr) on most
// European ones, Mode_switch or Meta_R on a few.
constexpr Entry table[] = {
    {XK_Shift_L, {keycode::shift, f::shift | f::leftShift, false}},
    {XK_Shift_R, {keycode::rightShift, f::shift | f::rightShift, false}},
    {XK_Control_L, {keycode::control, f::control | f::leftControl, false}},
    {XK_Control_R, {keycode::rightControl, f::control | f::rightControl, false}},
    {XK_Alt_L, {keycode::option, f::option | f::leftOption, false}},
    {XK_Meta_L, {keycode::option, f::option | f::leftOption, false}},
    {XK_Alt_R, {keycode::rightOption, f::option | f::rightOption, false}},
    {XK_Meta_R, {keycode::rightOption, f::option | f::rightOption, false}},
    {XK_ISO_Level3_Shift, {keycode::rightOption, f::option | f::rightOption, false}},
    {XK_Mode_switch, {keycode::rightOption, f::option | f::rightOption, false}},
    {XK_Super_L, {keycode::command, f::command | f::leftCommand, false}},
    {XK_Super_R, {keycode::rightCommand, f::command | f::rightCommand, false}},
    {XK_Caps_Lock, {keycode::capsLock, f::alphaShift, true}},
    {fnKeysym, {keycode::function, f::secondaryFn, false}},
};

}  // namespace

std::optional<ModifierKey> modifierForKeysym(unsigned long keysym) {
    const auto found = std::find_if(std::begin(table), std::end(table),
                                    [keysym](const Entry& entry) { return entry.keysym == keysym; });
    if (found == std::end(table)) return std::nullopt;
    return found->key;
}

std::vector<unsigned long> keysymsForKeyCode(std::uint16_t keyCode) {
    std::vector<unsigned long> keysyms;
    for (const auto& entry : table) {
        if (entry.key.keyCode == keyCode) keysyms.push_back(entry.keysym);
    }
    return keysyms;
}

std::optional<KeyEvent> KeyTranslator::translate(unsigned x11KeyCode, unsigned long keysym, bool pressed) {
    const auto modifier = modifierForKeysym(keysym);
    if (!modifier) {
        const auto code = static_cast<std::uint16_t>(keycode::unmappedBase + (x11KeyCode & 0xFFF));
        return KeyEvent{pressed ? KeyEventType::keyDown : KeyEventType::keyUp, code, flags()};
    }
    if (modifier->locks) {
        if (!pressed) return std::nullopt;
        capsLocked_ = !capsLocked_;
        return KeyEvent{KeyEventType::flagsChanged, modifier->keyCode, flags()};
    }
    const auto held = std::find_if(held_.begin(), held_.end(),
                                   [x11KeyCode](const Held& h) { return h.x11KeyCode == x11KeyCode; });
    if (pressed) {
        if (held != held_.end()) return std::nullopt;  // auto-repeat of a held modifier
        held_.push_back({x11KeyCode, *modifier});
    } else {
        if (held == held_.end()) return std::nullopt;  // went down before we were watching
        held_.erase(held);
    }
    return KeyEvent{KeyEventType::flagsChanged, modifier->keyCode, flags()};
}

std::uint64_t KeyTranslator::flags() const {
    std::uint64_t result = capsLocked_ ? modifierflag::alphaShift : 0;
    for (const auto& h : held_) result |= h.key.flags;
    return result;
}

void KeyTranslator::reset() {
    held_.clear();
    capsLocked_ = false;
}

}  // namespace platform::events
