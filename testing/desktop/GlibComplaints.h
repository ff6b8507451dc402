#pragma once

// Test support only (included by test files).

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

namespace testing::desktop {

// GLib's complaints (criticals, warnings) while alive: a caller misusing GLib on a peer's word.
class GlibComplaints {
public:
    GlibComplaints() {
        previous_ = g_log_set_default_handler(
            [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
                if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
                    auto* self = static_cast<GlibComplaints*>(data);
                    std::lock_guard lock(self->mutex_);
                    self->messages_.push_back(std::string(domain ? domain : "") + ": " + message);
                }
            },
            this);
    }
    ~GlibComplaints() { g_log_set_default_handler(previous_, nullptr); }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    GLogFunc previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

}  // namespace testing::desktop
