#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include <glib.h>

#include "platform/ui/Geometry.h"

namespace testing::ui {

// Runs the default GLib main context until `done` holds or `seconds` pass; answers whether it held.
// The main context blocks until something happens, so no test time is spent sleeping.
inline bool pumpUntil(const std::function<bool()>& done, unsigned seconds = 10) {
    bool expired = false;
    const guint guard = g_timeout_add_seconds(
        seconds,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(guard);
    return done();
}

// Moves the desktop's pointer to a screen position and clicks there, as a person would (through
// the X server, with xdotool).
inline bool clickOnScreen(platform::ui::Point p) {
    char command[128];
    std::snprintf(command, sizeof command, "xdotool mousemove --sync %d %d click 1", static_cast<int>(p.x),
                  static_cast<int>(p.y));
    return std::system(command) == 0;
}

// Types text into the focused window through the X server.
inline bool typeOnScreen(const std::string& text) {
    const std::string command = "xdotool type --delay 20 '" + text + "'";
    return std::system(command.c_str()) == 0;
}

// Presses a key chord in the focused window through the X server ("ctrl+v", say).
inline bool pressOnScreen(const std::string& chord) {
    const std::string command = "xdotool key --clearmodifiers " + chord;
    return std::system(command.c_str()) == 0;
}

}  // namespace testing::ui
