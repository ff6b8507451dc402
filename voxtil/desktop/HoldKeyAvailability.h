#pragma once

#include <functional>
#include <vector>

#include "voxtil/desktop/DesktopSession.h"
#include "voxtil/dictation/Settings.h"

namespace platform::events {
struct EvdevOpening;
}

namespace voxtil {

// Whether some key of a keyboard map whose first-level keysyms are `keysyms` (sorted) sends the
// hold key: Fn, say, is on few keyboards' maps, while most have a right Alt or AltGr.
bool holdKeyOnKeyboard(HoldKey key, const std::vector<unsigned long>& keysyms);

// The hold keys that the X session's keyboard sends, read now; every one when the map cannot be
// read.
std::vector<HoldKey> holdKeysOnThisKeyboard();

// The same for one key of the X session's keyboard, read now. True when the map cannot be read (no display):
// nothing is known to be missing then.
bool holdKeyOnThisKeyboard(HoldKey key);

// The hold keys to offer (the menu's and the dashboard's lists) for the route that watches the key:
// where the keyboards' evdev devices are read (a Wayland session), the keys those devices report,
// by their evdev codes, opened through `openEvdev` when the list is shown; elsewhere the X
// keyboard map's (`xKeyboard`, holdKeysOnThisKeyboard by default).
std::function<std::vector<HoldKey>()> holdKeyListFor(HoldKeyRoute route,
                                                     std::function<platform::events::EvdevOpening()> openEvdev,
                                                     std::function<std::vector<HoldKey>()> xKeyboard = {});

}  // namespace voxtil
