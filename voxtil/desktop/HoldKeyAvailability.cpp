#include "voxtil/desktop/HoldKeyAvailability.h"

#include "platform/events/KeyCodes.h"
#include "platform/events/KeyboardMap.h"

namespace voxtil {

bool holdKeyOnKeyboard(HoldKey key, const std::vector<unsigned long>& keysyms) {
    return platform::events::anyKeysymIn(keysyms, platform::events::keysymsForKeyCode(keyCode(key)));
}

std::vector<HoldKey> holdKeysOnThisKeyboard() {
    const auto keysyms = platform::events::keyboardKeysyms();
    std::vector<HoldKey> keys;
    for (HoldKey key : allHoldKeys) {
        if (!keysyms || holdKeyOnKeyboard(key, *keysyms)) keys.push_back(key);
    }
    return keys;
}

bool holdKeyOnThisKeyboard(HoldKey key) {
    const auto keysyms = platform::events::keyboardKeysyms();
    return !keysyms || holdKeyOnKeyboard(key, *keysyms);
}

}  // namespace voxtil
