#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/events/KeyEvent.h"

namespace platform::events {

// Virtual key codes and modifier flags in the form the hold-key logic uses (the Apple keyboard's
// codes). X11 reports key codes of its own and keysyms; the one table in KeyCodes.cpp maps the
// keysyms of modifier keys onto these codes, so the rest of the program never sees X11 numbers.
namespace keycode {
inline constexpr std::uint16_t rightCommand = 54;  // 0x36
inline constexpr std::uint16_t command = 55;
inline constexpr std::uint16_t shift = 56;
inline constexpr std::uint16_t capsLock = 57;
inline constexpr std::uint16_t option = 58;
inline constexpr std::uint16_t control = 59;
inline constexpr std::uint16_t rightShift = 60;
inline constexpr std::uint16_t rightOption = 61;  // 0x3D
inline constexpr std::uint16_t rightControl = 62;
inline constexpr std::uint16_t function = 63;  // 0x3F
inline constexpr std::uint16_t ansiV = 9;
// Key events of the Fn (Globe) key itself on keyboards that send them as ordinary keys.
inline constexpr std::uint16_t functionKeyEvent = 179;
// Keys outside the table report this base plus their X11 key code, a range no table entry uses.
inline constexpr std::uint16_t unmappedBase = 0x1000;
}  // namespace keycode

namespace modifierflag {
inline constexpr std::uint64_t alphaShift = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t secondaryFn = 0x800000;
// Device bits: which of the two keys of a pair is down.
inline constexpr std::uint64_t leftControl = 0x1;
inline constexpr std::uint64_t leftShift = 0x2;
inline constexpr std::uint64_t rightShift = 0x4;
inline constexpr std::uint64_t leftCommand = 0x8;
inline constexpr std::uint64_t rightCommand = 0x10;
inline constexpr std::uint64_t leftOption = 0x20;
inline constexpr std::uint64_t rightOption = 0x40;
inline constexpr std::uint64_t rightControl = 0x2000;
}  // namespace modifierflag

// A modifier key: its virtual key code and the flags that are set while it is down.
struct ModifierKey {
    std::uint16_t keyCode = 0;
    std::uint64_t flags = 0;
    // Caps Lock locks on one press and unlocks on the next instead of following the key.
    bool locks = false;
    bool operator==(const ModifierKey&) const = default;
};

// The modifier key an X11 keysym stands for (Alt_R and ISO_Level3_Shift are Right Option, Super_R
// is Right Command, XF86Fn is Fn, ...); nothing for other keys.
std::optional<ModifierKey> modifierForKeysym(unsigned long keysym);

// The X11 keysyms that stand for the modifier key with virtual key code `keyCode` (Right Option:
// Alt_R, Meta_R, ISO_Level3_Shift, Mode_switch); empty for a code the table does not know.
std::vector<unsigned long> keysymsForKeyCode(std::uint16_t keyCode);

// Turns X11 key presses and releases into key events: modifier keys become flag changes carrying
// the flags of every modifier held, other keys become key downs and ups. Used on one thread.
class KeyTranslator {
public:
    // `x11KeyCode` and the keysym it produces at level 0 of group 0. Nothing when the event changes
    // nothing (a repeated press of a held modifier, the release of a locking key).
    std::optional<KeyEvent> translate(unsigned x11KeyCode, unsigned long keysym, bool pressed);
    std::uint64_t flags() const;
    // Forgets every held key (after the connection was re-established, say).
    void reset();

private:
    struct Held {
        unsigned x11KeyCode;
        ModifierKey key;
    };
    std::vector<Held> held_;
    bool capsLocked_ = false;
};

}  // namespace platform::events
