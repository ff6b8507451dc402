#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::events {

// The keysyms that the keys of the X display's keyboard map (XKB) produce at the first level of the
// first group, sorted: the keysyms the key tap recognises keys by. Nothing when there is no display or it
// lacks XKB. Any thread: a connection of its own.
std::optional<std::vector<unsigned long>> keyboardKeysyms(const std::string& display = {});

// Whether one of `wanted` is among `keysyms` (as keyboardKeysyms() gives them).
bool anyKeysymIn(const std::vector<unsigned long>& keysyms, const std::vector<unsigned long>& wanted);

}  // namespace platform::events
