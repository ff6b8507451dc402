/*
 * Collects the keysyms that a display's keys give at the first level of the first group, and
 * checks whether such a list holds a wanted one. The list is sorted and free of duplicates, and
 * the check depends on that order for its binary search.
 */
#include "platform/events/KeyboardMap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>

#include "platform/events/X11Errors.h"

namespace platform::events {

std::optional<std::vector<unsigned long>> keyboardKeysyms(const std::string& display) {
    Display* connection = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!connection) return std::nullopt;
    std::atomic<bool> lost{false};
    x11errors::watch(connection, &lost);
    std::optional<std::vector<unsigned long>> result;
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(connection, &opcode, &event, &error, &major, &minor)) {
        if (XkbDescPtr map = XkbGetMap(connection, XkbKeySymsMask, XkbUseCoreKbd)) {
            std::vector<unsigned long> keysyms;
            for (int code = map->min_key_code; code <= map->max_key_code; ++code) {
                // A key without symbols has no entry at level 0 to read.
                if (XkbKeyNumSyms(map, code) == 0) continue;
                const KeySym keysym = XkbKeySymEntry(map, code, 0, 0);
                if (keysym != NoSymbol) keysyms.push_back(keysym);
            }
            XkbFreeKeyboard(map, 0, True);
            std::sort(keysyms.begin(), keysyms.end());
            keysyms.erase(std::unique(keysyms.begin(), keysyms.end()), keysyms.end());
            // A map without keysyms gives an empty list, distinct from the nothing returned when
            // XKB or the map is unavailable.
            result = std::move(keysyms);
        }
    }
    x11errors::close(connection, lost.load());
    // Once the connection is marked lost, even a finished list is dropped.
    if (lost.load()) return std::nullopt;
    return result;
}

// `keysyms` must be in ascending order; `wanted` may be in any, and an empty one gives false.
bool anyKeysymIn(const std::vector<unsigned long>& keysyms, const std::vector<unsigned long>& wanted) {
    return std::any_of(wanted.begin(), wanted.end(), [&](unsigned long keysym) {
        return std::binary_search(keysyms.begin(), keysyms.end(), keysym);
    });
}

}  // namespace platform::events
