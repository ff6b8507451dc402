/*
 * Decides which hold keys to offer by matching the keysyms of each key's code against those on the
 * keyboard. The X functions read the map again on every call, and holdKeyListFor() returns a
 * function rather than a list, so the keyboard is examined when the list is asked for.
 */
#include "voxtil/desktop/HoldKeyAvailability.h"

#include "platform/events/KeyCodes.h"
#include "platform/events/EvdevKeyboards.h"
#include "platform/events/KeyboardMap.h"
#include "voxtil/desktop/EvdevHotkeyTap.h"

namespace voxtil {

bool holdKeyOnKeyboard(HoldKey key, const std::vector<unsigned long>& keysyms) {
    return platform::events::anyKeysymIn(keysyms, platform::events::keysymsForKeyCode(keyCode(key)));
}

std::vector<HoldKey> holdKeysOnThisKeyboard() {
    const auto keysyms = platform::events::keyboardKeysyms();
    std::vector<HoldKey> keys;
    for (HoldKey key : allHoldKeys) {
        // The null test comes first, so an unreadable map is not dereferenced and lets the key
        // through.
        if (!keysyms || holdKeyOnKeyboard(key, *keysyms)) keys.push_back(key);
    }
    return keys;
}

bool holdKeyOnThisKeyboard(HoldKey key) {
    const auto keysyms = platform::events::keyboardKeysyms();
    return !keysyms || holdKeyOnKeyboard(key, *keysyms);
}

std::function<std::vector<HoldKey>()> holdKeyListFor(HoldKeyRoute route,
                                                     std::function<platform::events::EvdevOpening()> openEvdev,
                                                     std::function<std::vector<HoldKey>()> xKeyboard) {
    // The evdev route without an opener falls through to the X keyboard's list.
    if (route == HoldKeyRoute::evdev && openEvdev) {
        return [openEvdev = std::move(openEvdev)] { return holdKeysOnEvdevKeyboards(openEvdev); };
    }
    if (xKeyboard) return xKeyboard;
    return &holdKeysOnThisKeyboard;
}

}  // namespace voxtil
