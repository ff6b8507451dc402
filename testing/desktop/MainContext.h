#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace testing::desktop {

// Runs the default GLib main context until `done()` holds. Desktop tests wait on what the desktop
// does (a window gets the focus, a paste arrives) this way; `limit` is only a safety net for a
// desktop that never answers. A light periodic wake-up makes sure the condition is looked at even
// when the awaited change comes from another thread.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

// Runs everything the main context has ready, without waiting.
inline void drainMainContext() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace testing::desktop
