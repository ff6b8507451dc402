#pragma once

#include <vector>

#include "voxtil/dictation/Settings.h"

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

}  // namespace voxtil
